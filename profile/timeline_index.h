#pragma once
// What the served viewer asks about samples in time, answered at a cost of about the pixels
// drawn instead of the samples in the window.
//
// Rows are the report's tiles sorted by physical tile (stable). A sample's offset and duration
// are those of the query engine (32-bit differences); its end is offset + duration in 64 bits.
// Each row is cut, in file order, into runs in which offsets and ends both never decrease. In a
// run the samples that touch a window, that are active at a time or that reach a pixel column
// form one index range found by binary search; most tiles are one run, a counter wrap adds one.
// Beyond the report the index holds where each run starts (a 32-bit index a run, or a bit a
// sample where that takes less: at most 1/8 byte a sample) and a few words per row and step.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "package/profile_report.h"

namespace zor::profile {

// The viewer's own numbering of a report's steps, which the page's tables make: `of_slot` gives
// the page step of each of the report's step slots (ProfileReport::step_slot), `kind` the kind
// the viewer shows for each page step (an inactive compute step shows as idle).
struct TimelineSteps {
    std::vector<std::uint32_t> of_slot;
    std::vector<package::ProfileStepKind> kind;
};

// The totals of one page step over all its samples.
struct StepTotals {
    std::uint64_t count = 0;
    std::uint64_t total = 0;  // sum of durations
    // The longest sample: largest duration, ties to the smallest row, then the smallest index.
    std::uint32_t longest_duration = 0;
    std::uint32_t longest_row = 0;
    std::uint32_t longest_index = 0;
    std::uint32_t longest_offset = 0;

    bool operator==(const StepTotals&) const = default;
};

// One sample as the viewer draws it.
struct RowSample {
    std::uint32_t index = 0;  // in the row, file order
    std::uint32_t step = 0;   // page step
    std::uint32_t offset = 0;
    std::uint32_t duration = 0;

    bool operator==(const RowSample&) const = default;
};

// The pixel columns of a window [start, end] W columns wide (W at most 2^14), in cycles: a
// sample clipped to the window as [a, b] begins its pixel run at or before column x when
// 2(a−start)·W < (2x+1)·span, that is a < first_past(x), the first cycle past column x's
// centre; its run reaches column x when b ≥ first_past(x). Worked out once per request,
// shared by every row.
class WindowColumns {
  public:
    WindowColumns(std::uint64_t start, std::uint64_t end, std::uint32_t width);

    std::uint64_t start() const { return start_; }
    std::uint64_t end() const { return end_; }
    std::uint32_t width() const { return static_cast<std::uint32_t>(first_past_.size()); }
    // start + ⌈(2x+1)·span ÷ 2W⌉: above start, at most end.
    std::uint64_t first_past(std::uint32_t x) const { return first_past_[x]; }

  private:
    std::uint64_t start_;
    std::uint64_t end_;
    std::vector<std::uint64_t> first_past_;
};

class TimelineIndex {
  public:
    // The report must outlive the index and stay unchanged.
    TimelineIndex(const package::ProfileReport& report, TimelineSteps steps);

    std::size_t rows() const { return rows_.size(); }
    std::uint32_t physical_tile(std::size_t row) const { return rows_[row].tile->physical_tile; }
    const package::TileProfile& tile(std::size_t row) const { return *rows_[row].tile; }
    std::uint64_t sample_count() const { return sample_count_; }
    // The largest sample end, at least 1.
    std::uint64_t full_end() const { return full_end_; }
    // One entry per page step.
    const std::vector<StepTotals>& step_totals() const { return totals_; }

    RowSample sample(std::size_t row, std::uint32_t index) const;

    // The kind the viewer shows for a page step; none for a step past the table (the step of a
    // slot the table does not know).
    std::optional<package::ProfileStepKind> kind_of(std::uint32_t step) const {
        if (step >= steps_.kind.size()) return std::nullopt;
        return steps_.kind[step];
    }

    // Number of samples over all rows with offset ≤ end and end ≥ start.
    std::uint64_t touching_count(std::uint64_t start, std::uint64_t end) const;
    // Those samples of one row, in file order.
    void touching(std::size_t row, std::uint64_t start, std::uint64_t end,
                  const std::function<void(const RowSample&)>& visit) const;

    // For each of `columns.size()` = W columns of [start, end]: the page step + 1 of the last
    // sample in file order, among those touching the window, whose pixel run covers the
    // column; 0 when none does. With span = end − start and the sample clipped to the window
    // as [a, b], it covers column x when 2(a−start)·W < (2x+1)·span and (2(a−start)·W ≥
    // (2x−1)·span or 2(b−start)·W ≥ (2x+1)·span), and the last column also when 2(a−start)·W
    // ≥ (2W−1)·span: the run the viewer paints, from its start rounded to a column to its end
    // rounded, at least one column. W at most 2^14 keeps every product below 2^64.
    void painted_steps(std::size_t row, std::uint64_t start, std::uint64_t end,
                       std::span<std::uint32_t> columns) const;
    // The same for a window's columns worked out beforehand; `columns` holds window.width().
    void painted_steps(std::size_t row, const WindowColumns& window,
                       std::span<std::uint32_t> columns) const;

    // Bytes the index holds beyond the report.
    std::size_t memory_bytes() const;

  private:
    // Where the runs start is kept as a list of indexes, or, for a tile of many short runs
    // where the list would take more, as one bit per sample: at most 1/8 byte a sample.
    struct Row {
        const package::TileProfile* tile = nullptr;
        std::uint32_t base = 0;                // the first sample's start cycle
        std::vector<std::uint32_t> runs;       // start index of each run; the first is 0
        std::vector<std::uint64_t> run_marks;  // or: bit i set where a run starts at sample i
    };

    // Calls visit(first, last) for each run of the row, in file order: samples [first, last).
    template <class Visit>
    void for_each_run(const Row& row, Visit&& visit) const {
        const auto n = static_cast<std::uint32_t>(row.tile->samples.size());
        if (row.run_marks.empty()) {
            for (std::size_t r = 0; r < row.runs.size(); ++r)
                visit(row.runs[r], r + 1 < row.runs.size() ? row.runs[r + 1] : n);
            return;
        }
        std::uint32_t first = 0;
        for (std::size_t w = 0; w < row.run_marks.size(); ++w) {
            // The first run's own mark ends nothing.
            std::uint64_t bits =
                row.run_marks[w] & (w == 0 ? ~std::uint64_t{1} : ~std::uint64_t{0});
            for (; bits != 0; bits &= bits - 1) {
                const auto i = static_cast<std::uint32_t>(64 * w + std::countr_zero(bits));
                visit(first, i);
                first = i;
            }
        }
        visit(first, n);
    }

    // Inline: the summary's loop reads them for every pixel column.
    std::uint32_t offset(const Row& row, std::uint32_t i) const {
        return row.tile->samples[i].start_cycle - row.base;
    }
    std::uint64_t end(const Row& row, std::uint32_t i) const {
        const auto& s = row.tile->samples[i];
        return std::uint64_t{s.start_cycle - row.base} + std::uint32_t(s.end_cycle - s.start_cycle);
    }
    std::uint32_t step(const Row& row, std::uint32_t i) const {
        const std::size_t slot = report_->step_slot(row.tile->samples[i]);
        // A slot the table does not know (a report built in memory) gets a step past every
        // page step, which the totals skip and the page never selects.
        return slot < steps_.of_slot.size() ? steps_.of_slot[slot]
                                            : static_cast<std::uint32_t>(steps_.kind.size());
    }
    // The samples of the run [first, last) that touch [start, stop]: [lo, hi) in index order.
    std::pair<std::uint32_t, std::uint32_t> touching_in_run(const Row& row, std::uint32_t first,
                                                            std::uint32_t last, std::uint64_t start,
                                                            std::uint64_t stop) const;

    const package::ProfileReport* report_;
    TimelineSteps steps_;
    std::vector<Row> rows_;
    std::vector<StepTotals> totals_;
    std::uint64_t sample_count_ = 0;
    std::uint64_t full_end_ = 1;
};

}  // namespace zor::profile
