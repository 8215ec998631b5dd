#include "cli/profile/export_tracks.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <numeric>
#include <queue>
#include <utility>

#include "profile/query.h"

namespace zor::cli {

namespace te = trace_export;

ExportSelection export_selection(const package::ProfileReport& report,
                                 const profile::Query& query) {
    // The step's own filters: the same test profile-query makes, with the tile and the time
    // taken out of it.
    profile::Query by_step = query;
    by_step.tiles.clear();
    by_step.at_offset.reset();
    ExportSelection selection;
    selection.steps.resize(report.step_slots());
    for (std::size_t slot = 0; slot < report.step_slots(); ++slot) {
        selection.steps[slot] = profile::matches_query(by_step, 0, report.step_in_slot(slot), 0, 0);
    }
    selection.tiles = query.tiles;
    return selection;
}

TraceOutput::TraceOutput(Flush flush, std::size_t capacity)
    : flush_(std::move(flush)), capacity_(capacity) {
    text.reserve(capacity + capacity / 4);
}

bool TraceOutput::flush_now() {
    if (!error_ && !text.empty()) {
        if (auto done = flush_(text); !done) error_ = done.error();
    }
    text.clear();
    return ok();
}

std::expected<void, OsError> TraceOutput::finish() {
    flush_now();
    if (error_) return std::unexpected(*error_);
    return {};
}

std::expected<ExportSummary, OsError> write_trace(TraceFormat format,
                                                  package::ProfileReport& report,
                                                  const ExportSelection& selection,
                                                  TraceOutput& output) {
    auto written = format == TraceFormat::TraceEvent
                       ? te::write_trace_event(report, selection, output)
                       : te::write_perfetto(report, selection, output);
    auto finished = output.finish();
    if (!finished) return std::unexpected(finished.error());
    if (!written) return std::unexpected(OsError(EIO));  // stopped without an output error
    return *written;
}

}  // namespace zor::cli

namespace zor::cli::trace_export {

namespace {

__extension__ using Wide = unsigned __int128;

// The time-order key of a sample on its tile's time line: offset, then duration, then step,
// so that equal samples are the only ones whose order is left to the sort.
struct SampleKey {
    std::uint32_t offset;
    std::uint32_t duration;
    std::uint32_t step;
    auto operator<=>(const SampleKey&) const = default;
};

SampleKey key_of(const package::CycleSample& sample, std::uint32_t first_start) {
    return {static_cast<std::uint32_t>(sample.start_cycle - first_start),
            static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle), sample.step};
}

// Hands out the lowest free lane; a lane is free again from the end of its last slice. An empty
// slice shares its time with nothing else on its lane: it takes a lane that was free before it
// and keeps it until just after it. A viewer that tells events at one time apart by their names
// cannot misplace it then (an empty slice where another ends, or two of them, can be closed in
// the wrong order).
class LaneAssigner {
  public:
    std::uint32_t take(std::uint64_t start, std::uint64_t end) {
        // Times doubled, an empty slice's end one more: it holds its lane through its instant,
        // and takes only a lane whose last slice ended before it.
        const bool empty = start == end;
        const Wide limit = Wide(start) * 2 + (empty ? 0 : 1);
        while (!busy_.empty() && busy_.top().first < limit) {
            free_.push(busy_.top().second);
            busy_.pop();
        }
        std::uint32_t lane;
        if (free_.empty()) {
            lane = lanes_++;
        } else {
            lane = free_.top();
            free_.pop();
        }
        busy_.emplace(Wide(end) * 2 + (empty ? 1 : 0), lane);
        return lane;
    }
    std::uint32_t lanes() const { return lanes_; }

  private:
    using Busy = std::pair<Wide, std::uint32_t>;  // (doubled end, lane)
    std::priority_queue<Busy, std::vector<Busy>, std::greater<>> busy_;
    std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> free_;
    std::uint32_t lanes_ = 0;
};

}  // namespace

std::uint64_t cycles_to_ns(std::uint64_t cycles, std::uint64_t clock_hz) {
    if (clock_hz == 0) return cycles;
    Wide scaled = Wide(cycles) * 1'000'000'000u + clock_hz / 2;
    Wide ns = scaled / clock_hz;
    // Only a clock below 1 Hz could leave 64 bits; no time beyond the last is written.
    return ns > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ns);
}

void append_microseconds(std::string& out, std::uint64_t ns) {
    char buf[32];
    char* end = std::to_chars(buf, buf + sizeof buf, ns / 1000).ptr;
    if (std::uint64_t fraction = ns % 1000; fraction != 0) {
        *end++ = '.';
        *end++ = static_cast<char>('0' + fraction / 100);
        *end++ = static_cast<char>('0' + fraction / 10 % 10);
        *end++ = static_cast<char>('0' + fraction % 10);
        while (end[-1] == '0') --end;
    }
    out.append(buf, end);
}

std::vector<std::string> device_labels(const package::ProfileReport& report) {
    std::vector<std::string> labels;
    if (report.clock_hz == 0) {
        labels.emplace_back(kUnknownClockNote);
    } else {
        labels.push_back(fmt::format("clock {} Hz", report.clock_hz));
    }
    labels.push_back(fmt::format("{} tiles", report.tiles.size()));
    return labels;
}

std::vector<std::string> metadata_keys(const package::ProfileStep& step) {
    std::vector<std::string> keys;
    keys.reserve(step.metadata.size());
    for (std::size_t i = 0; i < step.metadata.size(); ++i) {
        const std::string& name = step.metadata[i].name;
        std::size_t seen = 0;
        for (std::size_t j = 0; j < i; ++j) seen += step.metadata[j].name == name;
        keys.push_back(seen == 0 ? name : fmt::format("{}#{}", name, seen + 1));
    }
    return keys;
}

std::optional<ExportSummary> visit_slices(package::ProfileReport& report,
                                          const ExportSelection& selection, SliceVisitor& visitor) {
    std::vector<std::size_t> order(report.tiles.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return report.tiles[a].physical_tile < report.tiles[b].physical_tile;
    });

    ExportSummary summary;
    std::vector<LaneTrack> lanes;  // the current tile's, by lane
    for (std::size_t index : order) {
        package::TileProfile& tile = report.tiles[index];
        if (tile.samples.empty()) continue;
        if (!selection.tiles.empty() && !selection.tiles.contains(tile.physical_tile)) continue;

        // Offsets count from the tile's first sample in file order, as everywhere else.
        const std::uint32_t first_start = tile.samples.front().start_cycle;
        auto before = [first_start](const package::CycleSample& a, const package::CycleSample& b) {
            return key_of(a, first_start) < key_of(b, first_start);
        };
        if (!std::is_sorted(tile.samples.begin(), tile.samples.end(), before)) {
            std::sort(tile.samples.begin(), tile.samples.end(), before);
        }

        LaneAssigner assigner;
        lanes.clear();
        for (const package::CycleSample& sample : tile.samples) {
            const std::size_t slot = report.step_slot(sample);
            if (slot >= selection.steps.size() || !selection.steps[slot]) continue;
            const SampleKey key = key_of(sample, first_start);
            const std::uint64_t start = cycles_to_ns(key.offset, report.clock_hz);
            const std::uint64_t end =
                cycles_to_ns(std::uint64_t{key.offset} + key.duration, report.clock_hz);
            const std::uint32_t lane = assigner.take(start, end);
            if (lane == lanes.size()) {
                lanes.push_back(
                    {tile.physical_tile, lane, static_cast<std::uint32_t>(summary.tracks + lane)});
                if (!visitor.track(lanes.back())) return std::nullopt;
            }
            if (!visitor.slice(lanes[lane], start, end, slot)) return std::nullopt;
            ++summary.samples;
        }
        summary.tracks += lanes.size();
        if (!visitor.end_tile()) return std::nullopt;
    }
    return summary;
}

}  // namespace zor::cli::trace_export
