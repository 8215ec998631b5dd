#pragma once
// The served timeline's answers computed the slow way, straight from their definitions, and the
// random profiles they are checked on: for the index's tests and the server's.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "package/profile_report.h"
#include "profile/timeline_index.h"

namespace zor::testing {

using package::CycleSample;
using package::ProfileReport;
using package::TileProfile;
using profile::RowSample;
using profile::StepTotals;
using profile::TimelineSteps;

// The answers computed the slow way, straight from their definitions.
struct TimelineModel {
    struct Sample {
        std::uint32_t index, step, offset, duration;
        std::uint64_t end() const { return std::uint64_t{offset} + duration; }
    };
    std::vector<std::uint32_t> tiles;
    std::vector<std::vector<Sample>> rows;
    std::vector<package::ProfileStepKind> kinds;
    std::uint64_t full_end = 1;

    TimelineModel(const ProfileReport& report, const TimelineSteps& steps) : kinds(steps.kind) {
        std::vector<std::size_t> order(report.tiles.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return report.tiles[a].physical_tile < report.tiles[b].physical_tile;
        });
        for (std::size_t t : order) {
            const auto& tile = report.tiles[t];
            tiles.push_back(tile.physical_tile);
            rows.emplace_back();
            for (std::uint32_t i = 0; i < tile.samples.size(); ++i) {
                const auto& s = tile.samples[i];
                Sample m{i, steps.of_slot[report.step_slot(s)],
                         s.start_cycle - tile.samples.front().start_cycle,
                         s.end_cycle - s.start_cycle};
                full_end = std::max(full_end, m.end());
                rows.back().push_back(m);
            }
        }
    }

    std::vector<StepTotals> step_totals() const {
        std::vector<StepTotals> out(kinds.size());
        std::vector<bool> seen(kinds.size(), false);
        for (std::uint32_t r = 0; r < rows.size(); ++r) {
            for (const auto& s : rows[r]) {
                auto& f = out[s.step];
                ++f.count;
                f.total += s.duration;
                // Strictly longer only: the first in row and index order keeps a tie.
                if (!seen[s.step] || s.duration > f.longest_duration) {
                    seen[s.step] = true;
                    f.longest_duration = s.duration;
                    f.longest_row = r;
                    f.longest_index = s.index;
                    f.longest_offset = s.offset;
                }
            }
        }
        return out;
    }

    std::vector<double> overview(std::uint32_t width) const {
        std::vector<double> out(4 * width, 0.0);
        const long double column = static_cast<long double>(full_end) / width;
        for (std::uint32_t x = 0; x < width; ++x) {
            const long double lo = x * column, hi = (x + 1) * column;
            long double busy[4] = {0, 0, 0, 0};
            for (const auto& row : rows) {
                for (const auto& s : row) {
                    const long double a = std::max<long double>(lo, s.offset);
                    const long double b = std::min<long double>(hi, s.end());
                    if (b > a) busy[static_cast<int>(kinds[s.step])] += (b - a) / column;
                }
            }
            for (int k = 0; k < 4; ++k) out[k * width + x] = static_cast<double>(busy[k]);
        }
        return out;
    }

    std::vector<RowSample> touching(std::size_t r, std::uint64_t start, std::uint64_t end) const {
        std::vector<RowSample> out;
        for (const auto& s : rows[r]) {
            if (s.offset <= end && s.end() >= start)
                out.push_back({s.index, s.step, s.offset, s.duration});
        }
        return out;
    }

    // The viewer's own drawing of the window: each touching sample in file order paints the
    // columns from its clipped start rounded (halves up) to its clipped end rounded, at least
    // one, within the canvas; what is painted last stays.
    std::vector<std::uint32_t> painted_steps(std::size_t r, std::int64_t start, std::int64_t end,
                                             std::int64_t width) const {
        std::vector<std::uint32_t> out(width, 0);
        const long double span = static_cast<long double>(end - start);
        for (const auto& s : rows[r]) {
            if (static_cast<std::int64_t>(s.offset) > end ||
                static_cast<std::int64_t>(s.end()) < start)
                continue;
            const long double a = std::max<long double>(s.offset, start);
            const long double b = std::min<long double>(s.end(), end);
            const long double xa = (a - start) * width / span;
            const long double w = (b - a) * width / span;
            auto c0 = static_cast<std::int64_t>(std::floor(xa + 0.5L));
            auto c1 = std::max(
                c0 + 1, static_cast<std::int64_t>(std::floor(xa + std::max(1.0L, w) + 0.5L)));
            c0 = std::min(c0, width - 1);
            c1 = std::min(c1, width);
            for (std::int64_t x = c0; x < c1; ++x) out[x] = s.step + 1;
        }
        return out;
    }

    std::vector<std::pair<std::size_t, RowSample>> active(std::uint64_t time) const {
        std::vector<std::pair<std::size_t, RowSample>> out;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            for (const auto& s : rows[r]) {
                if (s.offset <= time && time < s.end())
                    out.push_back({r, {s.index, s.step, s.offset, s.duration}});
            }
        }
        return out;
    }
};

// How one tile's samples follow each other.
enum class TimelineShape {
    Sequential,   // back to back, with gaps now and then
    Overlapping,  // each may start before the previous one ended
    Wrapping,     // sequential, the counter starting just below 2^32
    Random,       // anywhere, any length, zero and huge durations included
};

struct TimelineCase {
    const char* name;
    std::size_t tiles;
    std::size_t max_samples;
    TimelineShape shape;
};

inline constexpr std::uint32_t kTimelineSteps = 7;

// Steps of every kind, an inactive compute step among them, each told apart by its operation.
inline ProfileReport random_timeline_report(const TimelineCase& c, std::mt19937& rng) {
    ProfileReport report;
    report.steps.resize(kTimelineSteps);
    for (std::uint32_t s = 0; s < kTimelineSteps; ++s) {
        auto& step = report.steps[s];
        step.phase = s % 3;
        step.operation = "op" + std::to_string(s);
        step.kind = static_cast<package::ProfileStepKind>(s % 4);
        if (s % 2 == 1) step.kernel = "k" + std::to_string(s);
        if (s == 5) step.metadata = {{"active", "false"}};
    }
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    for (std::size_t t = 0; t < c.tiles; ++t) {
        TileProfile tile;
        // Few distinct numbers, so equal physical tiles keep their report order.
        tile.physical_tile = pick(static_cast<std::uint32_t>(c.tiles) + 1);
        const std::size_t n = c.max_samples == 0 ? 0 : pick(c.max_samples + 1);
        std::uint32_t cycle =
            c.shape == TimelineShape::Wrapping ? 0xffffffffu - pick(3000) : pick(5000);
        for (std::size_t i = 0; i < n; ++i) {
            CycleSample s;
            s.step = pick(kTimelineSteps);
            std::uint32_t length = pick(200);
            switch (c.shape) {
                case TimelineShape::Sequential:
                case TimelineShape::Wrapping:
                    if (pick(4) == 0) cycle += pick(300);
                    break;
                case TimelineShape::Overlapping:
                    if (pick(3) == 0) cycle -= std::min(cycle, pick(150));
                    break;
                case TimelineShape::Random:
                    cycle = pick(8) == 0 ? static_cast<std::uint32_t>(rng()) : pick(4000);
                    if (pick(6) == 0) length = 0;
                    if (pick(10) == 0) length = static_cast<std::uint32_t>(rng());
                    break;
            }
            s.start_cycle = cycle;
            s.end_cycle = cycle + length;
            cycle += length;
            tile.samples.push_back(s);
        }
        report.tiles.push_back(std::move(tile));
    }
    return report;
}

// Page steps in another order than the report's slots (eight of them, whatever the report
// holds), the kinds of every one in turn.
inline TimelineSteps shuffled_steps(const ProfileReport& report) {
    using enum package::ProfileStepKind;
    TimelineSteps steps;
    steps.of_slot.resize(report.step_slots());
    for (std::uint32_t s = 0; s < steps.of_slot.size(); ++s) steps.of_slot[s] = (s * 3) % 8;
    steps.kind = {Exchange, Compute, Synchronization, Idle, Compute,
                  Exchange, Idle,    Synchronization};
    return steps;
}

inline const TimelineCase kTimelineCases[] = {
    {"sequential", 6, 60, TimelineShape::Sequential},
    {"overlapping", 5, 40, TimelineShape::Overlapping},
    {"wrapping", 4, 50, TimelineShape::Wrapping},
    {"random", 5, 30, TimelineShape::Random},
    {"one sample per tile", 5, 1, TimelineShape::Random},
    {"no samples", 3, 0, TimelineShape::Sequential},
};

}  // namespace zor::testing
