#pragma once
// The binary answer of /api/timeline, written here and read by the page's
// timelineFromAnswer. Every word is an unsigned 32-bit little-endian number:
//
//   header   mode, rows, width, samples   (TimelineHeader; `samples` touch the window,
//                                          saturated at 2^32 - 1)
//   Samples  rows counts, one per row; then each row's samples in turn, in file order, as
//            step, offset, duration (3 words each)
//   Summary  rows x width words, row by row: per pixel column the page step + 1 of the sample
//            on top, 0 where none is
//
// Rows follow /api/profile's "tiles"; steps index its "steps".

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zor::cli {

enum class TimelineMode : std::uint32_t { Samples = 0, Summary = 1 };

struct TimelineHeader {
    TimelineMode mode = TimelineMode::Samples;
    std::uint32_t rows = 0;
    std::uint32_t width = 0;
    std::uint32_t samples = 0;

    bool operator==(const TimelineHeader&) const = default;
};

inline constexpr std::size_t kTimelineHeaderBytes = 16;

// The samples of every row, one row after the other, each row's count written when it ends.
class TimelineSamplesWriter {
  public:
    // `reserve_samples` only sizes the buffer.
    TimelineSamplesWriter(std::uint32_t rows, std::uint32_t width, std::uint32_t samples,
                          std::size_t reserve_samples);

    void add(std::uint32_t step, std::uint32_t offset, std::uint32_t duration);
    // Ends the current row; call once per row, `rows` times in all.
    void end_row();
    std::string finish() &&;

  private:
    std::string out_;
    std::uint32_t row_ = 0;
    std::uint32_t count_ = 0;
};

// A summary answer with its header written and room for rows x width words, left unwritten
// (the caller writes every one of them: clearing megabytes first would cost a pass).
std::string timeline_summary(std::uint32_t rows, std::uint32_t width, std::uint32_t samples);
// Row `row` of a summary made by timeline_summary: `tops` holds width words.
void put_summary_row(std::string& summary, std::uint32_t width, std::size_t row,
                     std::span<const std::uint32_t> tops);

// A whole answer read back, for tests and tools.
struct DecodedTimeline {
    TimelineHeader header;
    // Samples: one vector per row of (step, offset, duration) triples flattened; Summary: one
    // vector per row of width words.
    std::vector<std::vector<std::uint32_t>> rows;
};
std::expected<DecodedTimeline, std::string> decode_timeline(std::string_view answer);

}  // namespace zor::cli
