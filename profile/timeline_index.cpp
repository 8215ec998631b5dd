#include "profile/timeline_index.h"

#include <algorithm>
#include <numeric>

namespace zor::profile {

namespace {

// The first index in [first, last) for which `holds` is false; `holds` must be true on a prefix
// of the range and false after it.
template <class Holds>
std::uint32_t partition_point(std::uint32_t first, std::uint32_t last, Holds holds) {
    while (first < last) {
        const std::uint32_t mid = first + (last - first) / 2;
        if (holds(mid)) {
            first = mid + 1;
        } else {
            last = mid;
        }
    }
    return first;
}

// As partition_point, for a search that starts at `first` and usually ends near it: the step
// doubles until it passes the boundary, then the last stretch is halved.
template <class Holds>
std::uint32_t gallop(std::uint32_t first, std::uint32_t last, Holds holds) {
    std::uint32_t step = 1;
    std::uint32_t low = first;
    while (low < last && holds(low)) {
        first = low + 1;
        low = last - low > step ? low + step : last;
        step *= 2;
    }
    return partition_point(first, std::min(low, last), holds);
}

// As gallop, for boundaries usually a few places past `first`: the first 16 places are counted
// without a branch (the predicate holds on a prefix), and only a boundary beyond them is
// galloped to. Wrongly guessed branches, not the reads, are what a gallop over a few places
// costs.
template <class Holds>
std::uint32_t scan_then_gallop(std::uint32_t first, std::uint32_t last, Holds holds) {
    constexpr std::uint32_t kScan = 16;
    if (last - first < kScan) return gallop(first, last, holds);
    std::uint32_t held = 0;
    for (std::uint32_t j = 0; j < kScan; ++j) held += holds(first + j) ? 1 : 0;
    return held < kScan ? first + held : gallop(first + kScan, last, holds);
}

}  // namespace

TimelineIndex::TimelineIndex(const package::ProfileReport& report, TimelineSteps steps)
    : report_(&report), steps_(std::move(steps)) {
    std::vector<std::size_t> order(report.tiles.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return report.tiles[a].physical_tile < report.tiles[b].physical_tile;
    });
    totals_.resize(steps_.kind.size());
    std::uint64_t full_end = 0;
    rows_.reserve(order.size());
    for (std::size_t t : order) {
        Row row;
        row.tile = &report.tiles[t];
        const auto& samples = row.tile->samples;
        if (!samples.empty()) row.base = samples.front().start_cycle;
        row.runs.push_back(0);
        rows_.push_back(std::move(row));
        Row& r = rows_.back();
        const auto row_number = static_cast<std::uint32_t>(rows_.size() - 1);
        std::uint32_t last_offset = 0;
        std::uint64_t last_end = 0;
        for (std::uint32_t i = 0; i < samples.size(); ++i) {
            const std::uint32_t o = offset(r, i);
            const std::uint64_t e = end(r, i);
            if (i > 0 && (o < last_offset || e < last_end)) r.runs.push_back(i);
            last_offset = o;
            last_end = e;
            full_end = std::max(full_end, e);
            const std::uint32_t s = step(r, i);
            if (s >= totals_.size()) continue;
            StepTotals& f = totals_[s];
            const auto d = static_cast<std::uint32_t>(e - o);
            if (f.count == 0 || d > f.longest_duration) {
                f.longest_duration = d;
                f.longest_row = row_number;
                f.longest_index = i;
                f.longest_offset = o;
            }
            ++f.count;
            f.total += d;
        }
        if (!samples.empty() && 32 * r.runs.size() > samples.size()) {
            // Runs of a few samples each: a bit a sample takes less than an index a run.
            r.run_marks.assign((samples.size() + 63) / 64, 0);
            for (std::uint32_t i : r.runs) r.run_marks[i / 64] |= std::uint64_t{1} << (i % 64);
            r.runs.clear();
            r.runs.shrink_to_fit();
        }
        sample_count_ += samples.size();
    }
    full_end_ = std::max<std::uint64_t>(full_end, 1);
}

RowSample TimelineIndex::sample(std::size_t row, std::uint32_t index) const {
    const Row& r = rows_[row];
    const std::uint32_t o = offset(r, index);
    return {index, step(r, index), o, static_cast<std::uint32_t>(end(r, index) - o)};
}

std::pair<std::uint32_t, std::uint32_t> TimelineIndex::touching_in_run(const Row& row,
                                                                       std::uint32_t first,
                                                                       std::uint32_t last,
                                                                       std::uint64_t start,
                                                                       std::uint64_t stop) const {
    // Within a run starts and ends never decrease: both bounds are binary searches. A window
    // reaching past either end of the run (the whole profile, for one) needs no search on that
    // side: every probe of one in a large profile is a read from memory.
    if (first == last) return {first, last};
    const std::uint32_t lo =
        end(row, first) >= start
            ? first
            : partition_point(first, last, [&](std::uint32_t i) { return end(row, i) < start; });
    if (lo == last) return {lo, last};
    const std::uint32_t hi =
        offset(row, last - 1) <= stop
            ? last
            : partition_point(lo, last, [&](std::uint32_t i) { return offset(row, i) <= stop; });
    return {lo, hi};
}

std::uint64_t TimelineIndex::touching_count(std::uint64_t start, std::uint64_t stop) const {
    std::uint64_t count = 0;
    for (const Row& row : rows_) {
        for_each_run(row, [&](std::uint32_t first, std::uint32_t last) {
            const auto [lo, hi] = touching_in_run(row, first, last, start, stop);
            count += hi - lo;
        });
    }
    return count;
}

void TimelineIndex::touching(std::size_t row_number, std::uint64_t start, std::uint64_t stop,
                             const std::function<void(const RowSample&)>& visit) const {
    const Row& row = rows_[row_number];
    for_each_run(row, [&](std::uint32_t first, std::uint32_t last) {
        const auto [lo, hi] = touching_in_run(row, first, last, start, stop);
        for (std::uint32_t i = lo; i < hi; ++i) visit(sample(row_number, i));
    });
}

WindowColumns::WindowColumns(std::uint64_t start, std::uint64_t end, std::uint32_t width)
    : start_(start), end_(end), first_past_(width) {
    if (end <= start) return;
    const std::uint64_t span = end - start;
    const std::uint64_t w = width;
    for (std::uint64_t x = 0; x < w; ++x)
        first_past_[x] = start + ((2 * x + 1) * span + 2 * w - 1) / (2 * w);
}

void TimelineIndex::painted_steps(std::size_t row, std::uint64_t start, std::uint64_t stop,
                                  std::span<std::uint32_t> columns) const {
    painted_steps(row, WindowColumns(start, stop, static_cast<std::uint32_t>(columns.size())),
                  columns);
}

void TimelineIndex::painted_steps(std::size_t row_number, const WindowColumns& window,
                                  std::span<std::uint32_t> columns) const {
    std::fill(columns.begin(), columns.end(), 0);
    const std::uint32_t w = window.width();
    if (columns.size() != w || w == 0 || window.end() <= window.start()) return;
    const Row& row = rows_[row_number];
    // Runs in file order: a later run's covering sample is drawn over an earlier one's.
    for_each_run(row, [&](std::uint32_t first, std::uint32_t last) {
        const auto [lo, hi] = touching_in_run(row, first, last, window.start(), window.end());
        if (lo == hi) return;
        // Within a run clipped starts and ends never decrease: for each column the last sample
        // whose pixel run begins at or before it reaches furthest; if it does not reach the
        // column, none does. Every threshold is above the window's start, so an unclipped
        // offset compares as the clipped one.
        // Several samples a column: most boundaries lie within a counted stretch. Fewer: a
        // gallop's first probe or two find them.
        const bool dense = hi - lo >= 4 * std::uint64_t{w};
        std::uint32_t p = lo;
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint64_t centre = window.first_past(x);
            auto before_centre = [&](std::uint32_t i) { return offset(row, i) < centre; };
            p = dense ? scan_then_gallop(p, hi, before_centre) : gallop(p, hi, before_centre);
            if (x + 1 == w && p < hi) {
                // A sample that starts in the last half column is drawn in the last column.
                columns[x] = step(row, hi - 1) + 1;
                break;
            }
            if (p == lo) continue;
            const std::uint32_t k = p - 1;
            // Begins in this column, or its end reaches the column's centre.
            if ((x == 0 || offset(row, k) >= window.first_past(x - 1)) || end(row, k) >= centre) {
                columns[x] = step(row, k) + 1;
            } else if (p == hi) {
                // The run's last sample ends before this column: nothing more in this run.
                break;
            }
        }
    });
}

std::size_t TimelineIndex::memory_bytes() const {
    std::size_t bytes = sizeof(*this) + steps_.of_slot.capacity() * sizeof(std::uint32_t) +
                        steps_.kind.capacity() * sizeof(package::ProfileStepKind) +
                        totals_.capacity() * sizeof(StepTotals) + rows_.capacity() * sizeof(Row);
    for (const Row& row : rows_) {
        bytes += row.runs.capacity() * sizeof(std::uint32_t) +
                 row.run_marks.capacity() * sizeof(std::uint64_t);
    }
    return bytes;
}

}  // namespace zor::profile
