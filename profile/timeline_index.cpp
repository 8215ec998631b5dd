#include "profile/timeline_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

namespace zor::profile {

namespace {

constexpr std::size_t kKinds = 4;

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

}  // namespace

TimelineIndex::TimelineIndex(const package::ProfileReport& report,
                             std::vector<std::uint32_t> page_step,
                             std::vector<std::uint8_t> page_kind)
    : report_(&report), page_step_(std::move(page_step)), page_kind_(std::move(page_kind)) {
    std::vector<std::size_t> order(report.tiles.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return report.tiles[a].physical_tile < report.tiles[b].physical_tile;
    });
    figures_.resize(page_kind_.size());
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
            if (s >= figures_.size()) continue;
            StepFigures& f = figures_[s];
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
        sample_count_ += samples.size();
    }
    full_end_ = std::max<std::uint64_t>(full_end, 1);
}

std::uint32_t TimelineIndex::offset(const Row& row, std::uint32_t i) const {
    return row.tile->samples[i].start_cycle - row.base;
}

std::uint64_t TimelineIndex::end(const Row& row, std::uint32_t i) const {
    const auto& s = row.tile->samples[i];
    return std::uint64_t{s.start_cycle - row.base} + std::uint32_t(s.end_cycle - s.start_cycle);
}

std::uint32_t TimelineIndex::step(const Row& row, std::uint32_t i) const {
    const std::size_t slot = report_->step_slot(row.tile->samples[i]);
    // A slot the table does not know (a report built in memory) gets a step past every page
    // step, which the figures skip and the page never selects.
    return slot < page_step_.size() ? page_step_[slot]
                                    : static_cast<std::uint32_t>(page_kind_.size());
}

std::uint32_t TimelineIndex::run_end(const Row& row, std::size_t run) const {
    return run + 1 < row.runs.size() ? row.runs[run + 1]
                                     : static_cast<std::uint32_t>(row.tile->samples.size());
}

RowSample TimelineIndex::sample(std::size_t row, std::uint32_t index) const {
    const Row& r = rows_[row];
    const std::uint32_t o = offset(r, index);
    return {index, step(r, index), o, static_cast<std::uint32_t>(end(r, index) - o)};
}

std::vector<double> TimelineIndex::overview(std::uint32_t width) const {
    // In cycles × width, column x is [x·F, (x+1)·F) and a sample [o·W, e·W): the overlaps are
    // whole numbers, summed exactly and divided by F once. Columns a sample covers whole are
    // counted in a difference array.
    const std::uint64_t f = full_end_;
    const std::uint64_t w = width;
    std::vector<std::uint64_t> part(kKinds * w, 0);
    std::vector<std::int64_t> whole(kKinds * w, 0);
    const double inverse = 1.0 / static_cast<double>(f);
    // The column of a scaled position: estimated in floating point, then made exact.
    auto column = [&](std::uint64_t at) {
        auto c = static_cast<std::uint64_t>(static_cast<double>(at) * inverse);
        while (c > 0 && c * f > at) --c;
        while ((c + 1) * f <= at) ++c;
        return c;
    };
    for (const Row& row : rows_) {
        const auto n = static_cast<std::uint32_t>(row.tile->samples.size());
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint64_t a = offset(row, i) * w;
            const std::uint64_t b = end(row, i) * w;
            if (a == b) continue;
            const std::uint32_t s = step(row, i);
            if (s >= page_kind_.size()) continue;
            const std::size_t k = page_kind_[s] % kKinds;
            const std::uint64_t ca = column(a);
            const std::uint64_t cb = column(b);
            std::uint64_t* p = part.data() + k * w;
            if (ca == cb) {
                p[ca] += b - a;
                continue;
            }
            p[ca] += (ca + 1) * f - a;
            if (ca + 1 < cb) {
                whole[k * w + ca + 1] += 1;
                // A sample that ends at the full end covers every column up to the last.
                if (cb < w) whole[k * w + cb] -= 1;
            }
            if (cb < w) p[cb] += b - cb * f;
        }
    }
    std::vector<double> busy(kKinds * w);
    for (std::size_t k = 0; k < kKinds; ++k) {
        std::int64_t covering = 0;
        for (std::size_t x = 0; x < w; ++x) {
            covering += whole[k * w + x];
            busy[k * w + x] = static_cast<double>(covering) +
                              static_cast<double>(part[k * w + x]) / static_cast<double>(f);
        }
    }
    return busy;
}

std::pair<std::uint32_t, std::uint32_t> TimelineIndex::touching_in_run(const Row& row,
                                                                       std::size_t run,
                                                                       std::uint64_t start,
                                                                       std::uint64_t stop) const {
    // Within a run starts and ends never decrease: both bounds are binary searches.
    const std::uint32_t last = run_end(row, run);
    const std::uint32_t lo =
        partition_point(row.runs[run], last, [&](std::uint32_t i) { return end(row, i) < start; });
    const std::uint32_t hi =
        partition_point(lo, last, [&](std::uint32_t i) { return offset(row, i) <= stop; });
    return {lo, hi};
}

std::uint64_t TimelineIndex::touching_count(std::uint64_t start, std::uint64_t stop) const {
    std::uint64_t count = 0;
    for (const Row& row : rows_) {
        for (std::size_t run = 0; run < row.runs.size(); ++run) {
            const auto [lo, hi] = touching_in_run(row, run, start, stop);
            count += hi - lo;
        }
    }
    return count;
}

void TimelineIndex::touching(std::size_t row_number, std::uint64_t start, std::uint64_t stop,
                             const std::function<void(const RowSample&)>& visit) const {
    const Row& row = rows_[row_number];
    for (std::size_t run = 0; run < row.runs.size(); ++run) {
        const auto [lo, hi] = touching_in_run(row, run, start, stop);
        for (std::uint32_t i = lo; i < hi; ++i) visit(sample(row_number, i));
    }
}

void TimelineIndex::top(std::size_t row_number, std::uint64_t start, std::uint64_t stop,
                        std::span<std::uint32_t> columns) const {
    std::fill(columns.begin(), columns.end(), 0);
    if (columns.empty() || stop <= start) return;
    const Row& row = rows_[row_number];
    const std::uint64_t w = columns.size();
    const std::uint64_t span = stop - start;
    // Twice the pixel position of a sample's clipped start and end, times span: whole numbers.
    auto left = [&](std::uint32_t i) {
        return 2 * (std::max<std::uint64_t>(offset(row, i), start) - start) * w;
    };
    auto right = [&](std::uint32_t i) { return 2 * (std::min(end(row, i), stop) - start) * w; };
    // Runs in file order: a later run's covering sample is drawn over an earlier one's.
    for (std::size_t run = 0; run < row.runs.size(); ++run) {
        const auto [lo, hi] = touching_in_run(row, run, start, stop);
        if (lo == hi) continue;
        // Clipped starts and ends never decrease within a run: for each column the last
        // sample whose run of pixels begins at or before it reaches furthest; if it does not
        // reach the column, none does.
        std::uint32_t p = lo;
        for (std::uint64_t x = 0; x < w; ++x) {
            const std::uint64_t centre = (2 * x + 1) * span;
            p = gallop(p, hi, [&](std::uint32_t i) { return left(i) < centre; });
            if (x + 1 == w && p < hi) {
                // A sample that starts in the last half column is drawn in the last column.
                columns[x] = step(row, hi - 1) + 1;
                continue;
            }
            if (p == lo) continue;
            const std::uint32_t k = p - 1;
            if (left(k) + 2 * span >= centre || right(k) >= centre) columns[x] = step(row, k) + 1;
        }
    }
}

std::size_t TimelineIndex::memory_bytes() const {
    std::size_t bytes = sizeof(*this) + page_step_.capacity() * sizeof(std::uint32_t) +
                        page_kind_.capacity() + figures_.capacity() * sizeof(StepFigures) +
                        rows_.capacity() * sizeof(Row);
    for (const Row& row : rows_) bytes += row.runs.capacity() * sizeof(std::uint32_t);
    return bytes;
}

}  // namespace zor::profile
