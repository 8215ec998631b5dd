/*
 * Builds and reads the binary /api/timeline answer. TimelineSamplesWriter lays out the header and
 * a zeroed block of per-row counts up front, then appends sample triples. end_row fills each
 * count, so rows must be ended in order. timeline_summary allocates a whole summary at once, and
 * put_summary_row copies rows into it in any order. decode_timeline checks sizes and reads either
 * layout back into vectors.
 */
#include "cli/profile/serve/timeline_encoding.h"

#include <bit>
#include <cstring>

#include "common/little_endian.h"

namespace zor::cli {

namespace {

void put_u32(char* at, std::uint32_t value) {
    le::store(at, value);
}

void append_u32(std::string& out, std::uint32_t value) {
    le::append(out, value);
}

std::uint32_t get_u32(const char* at) {
    return le::load<std::uint32_t>(at);
}

// Writes the four header words at byte offsets 0, 4, 8 and 12, which is exactly the 16 bytes of
// kTimelineHeaderBytes.
void put_header(char* at, const TimelineHeader& h) {
    put_u32(at, static_cast<std::uint32_t>(h.mode));
    put_u32(at + 4, h.rows);
    put_u32(at + 8, h.width);
    put_u32(at + 12, h.samples);
}

}  // namespace

TimelineSamplesWriter::TimelineSamplesWriter(std::uint32_t rows, std::uint32_t width,
                                             std::uint32_t samples, std::size_t reserve_samples) {
    // reserve leaves room for 12 bytes per expected sample. resize zero-fills the header and
    // counts, so counts sit at fixed offsets while samples append after them. With 3 rows, samples
    // start at byte 28.
    out_.reserve(kTimelineHeaderBytes + 4 * std::size_t{rows} + 12 * reserve_samples);
    out_.resize(kTimelineHeaderBytes + 4 * std::size_t{rows});
    put_header(out_.data(), {TimelineMode::Samples, rows, width, samples});
}

void TimelineSamplesWriter::add(std::uint32_t step, std::uint32_t offset, std::uint32_t duration) {
    append_u32(out_, step);
    append_u32(out_, offset);
    append_u32(out_, duration);
    ++count_;
}

void TimelineSamplesWriter::end_row() {
    // The count of row r sits at byte 16 + 4·r. count_ restarts at zero for the next row.
    put_u32(out_.data() + kTimelineHeaderBytes + 4 * std::size_t{row_}, count_);
    ++row_;
    count_ = 0;
}

std::string TimelineSamplesWriter::finish() && {
    return std::move(out_);
}

std::string timeline_summary(std::uint32_t rows, std::uint32_t width, std::uint32_t samples) {
    std::string out;
    // For example, 2 rows of width 3 give 16 + 24 = 40 bytes.
    const std::size_t size = kTimelineHeaderBytes + 4 * std::size_t{rows} * width;
    // The size asked for, not the one handed to the callback: GCC 12's library hands it the
    // grown capacity when the string grows from short, and would keep that many bytes.
    out.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
    put_header(out.data(), {TimelineMode::Summary, rows, width, samples});
    return out;
}

void put_summary_row(std::string& summary, std::uint32_t width, std::size_t row,
                     std::span<const std::uint32_t> tops) {
    // Row r starts at byte 16 + 4·r·width. Exactly width words are copied from tops.
    char* at = summary.data() + kTimelineHeaderBytes + 4 * row * width;
    // The host is little-endian: the words go as they are.
    static_assert(std::endian::native == std::endian::little);
    std::memcpy(at, tops.data(), 4 * std::size_t{width});
}

std::expected<DecodedTimeline, std::string> decode_timeline(std::string_view answer) {
    // A text shorter than the header, or not a whole number of words, is refused before any word
    // is read.
    if (answer.size() < kTimelineHeaderBytes || answer.size() % 4 != 0)
        return std::unexpected("not a whole header and words");
    const char* words = answer.data();
    const std::size_t total = answer.size() / 4;
    DecodedTimeline out;
    const std::uint32_t mode = get_u32(words);
    // Only 0 (Samples) and 1 (Summary) are known.
    if (mode > 1) return std::unexpected("unknown mode");
    out.header = {static_cast<TimelineMode>(mode), get_u32(words + 4), get_u32(words + 8),
                  get_u32(words + 12)};
    const std::size_t rows = out.header.rows;
    const std::size_t width = out.header.width;
    if (out.header.mode == TimelineMode::Summary) {
        // The summary must fill the answer exactly: 4 header words plus rows·width words.
        if (total != 4 + rows * width) return std::unexpected("summary does not fit");
        for (std::size_t r = 0; r < rows; ++r) {
            auto& row = out.rows.emplace_back(width);
            for (std::size_t x = 0; x < width; ++x)
                row[x] = get_u32(words + 4 * (4 + r * width + x));
        }
        return out;
    }
    // All row counts must be present before any sample is read.
    if (total < 4 + rows) return std::unexpected("row counts do not fit");
    std::size_t at = 4 + rows;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t count = get_u32(words + 4 * (4 + r));
        // Dividing the words left by 3, instead of multiplying the count, keeps a count near 2^32
        // from overflowing the check. Count 0xffffffff with 3 words left fails.
        if (count > (total - at) / 3) return std::unexpected("samples do not fit");
        auto& row = out.rows.emplace_back(3 * count);
        for (std::size_t i = 0; i < 3 * count; ++i) row[i] = get_u32(words + 4 * at++);
    }
    // Words after the last row make the answer invalid.
    if (at != total) return std::unexpected("words past the last row");
    return out;
}

}  // namespace zor::cli
