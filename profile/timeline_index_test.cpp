/*
 * Checks TimelineIndex against the reference TimelineModel, which is built from the same report
 * and step table. On random profiles, every index query must equal the model's answer, and memory
 * must stay under a bound that grows with the number of tiles and samples. Two hand-built profiles
 * test the memory layout. Fully ordered tiles must cost only a fixed amount, and tiles whose
 * samples alternate long and short may cost about a bit per sample. Each test builds the report
 * and step table first, then the index and the model from them.
 */
#include "profile/timeline_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tests/support/timeline_model.h"

namespace zor::profile {
namespace {

using testing::kTimelineCases;
using testing::random_timeline_report;
using testing::TimelineCase;
using testing::TimelineModel;

using package::CycleSample;
using package::ProfileReport;
using package::TileProfile;
using testing::shuffled_steps;

// Every report slot on page step 0, a compute step.
const TimelineSteps kOneComputeStep{{0, 0}, {package::ProfileStepKind::Compute}};

TEST(TimelineIndex, AnswersAsTheirDefinitionsOnRandomProfiles) {
    // A fixed seed makes every round reproducible, and the SCOPED_TRACE below names the case and
    // round to rerun when one fails.
    std::mt19937 rng(21);
    for (const TimelineCase& c : kTimelineCases) {
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            const ProfileReport report = random_timeline_report(c, rng);
            const TimelineSteps steps = shuffled_steps(report);
            const TimelineIndex index(report, steps);
            const TimelineModel model(report, steps);

            ASSERT_EQ(index.rows(), model.rows.size());
            for (std::size_t r = 0; r < index.rows(); ++r)
                EXPECT_EQ(index.physical_tile(r), model.tiles[r]);
            EXPECT_EQ(index.full_end(), model.full_end);
            EXPECT_EQ(index.step_totals(), model.step_totals());
            // The bound is 4096 fixed bytes plus 64 per tile and 4 per sample; for example, 4
            // tiles with 1000 samples allow 4096 + 256 + 4000 = 8352 bytes.
            EXPECT_LE(index.memory_bytes(),
                      4096 + 64 * report.tiles.size() + 4 * report.sample_count());

            const std::uint64_t f = model.full_end;
            // The whole profile, random windows, a one-cycle window, and windows past the end.
            std::vector<std::pair<std::uint64_t, std::uint64_t>> windows = {
                {0, f}, {0, 1}, {f, f + 10}, {f + 5, f + 100}};
            // Each random window runs from the smaller draw to one past the larger, so it is never
            // empty; a = 40, b = 12 gives the window 12..41.
            for (int w = 0; w < 6; ++w) {
                const std::uint64_t a = rng() % f, b = rng() % f;
                windows.push_back({std::min(a, b), std::max(a, b) + 1});
            }
            for (auto [start, end] : windows) {
                SCOPED_TRACE("window " + std::to_string(start) + ".." + std::to_string(end));
                std::uint64_t total = 0;
                for (std::size_t r = 0; r < index.rows(); ++r) {
                    std::vector<RowSample> got;
                    // touching reports through a callback; collecting into a vector lets the
                    // result be compared with the model's list element by element, in order.
                    index.touching(r, start, end, [&](const RowSample& s) { got.push_back(s); });
                    EXPECT_EQ(got, model.touching(r, start, end)) << "row " << r;
                    total += got.size();
                    // Widths 1, 5 and 33 cover a single column, a few columns and a count past 32.
                    for (std::uint32_t width : {1u, 5u, 33u}) {
                        // Columns start at 99 so that a column painted_steps leaves unwritten
                        // cannot pass by matching a zero.
                        std::vector<std::uint32_t> columns(width, 99);
                        index.painted_steps(r, start, end, columns);
                        EXPECT_EQ(columns,
                                  model.painted_steps(r, static_cast<std::int64_t>(start),
                                                      static_cast<std::int64_t>(end), width))
                            << "row " << r << " width " << width;
                    }
                }
                // The count over all rows must equal the sum of the per-row lists, so counting and
                // enumerating agree for the same window.
                EXPECT_EQ(index.touching_count(start, end), total);
            }
        }
    }
}

// Ordered tiles hold one run each; the index adds only a few words per row for them.
TEST(TimelineIndex, OrderedTilesCostNoMemoryPerSample) {
    ProfileReport report;
    report.steps.resize(1);
    for (std::uint32_t t = 0; t < 4; ++t) {
        TileProfile tile{t, {}};
        // Sample i spans cycles 10i to 10i+7, so samples start in order and never overlap; there
        // are 10000 per tile and 40000 in all.
        for (std::uint32_t i = 0; i < 10000; ++i) tile.samples.push_back({0, i * 10, i * 10 + 7});
        report.tiles.push_back(std::move(tile));
    }
    const TimelineIndex index(report, kOneComputeStep);
    // Staying under 1024 bytes for 40000 samples leaves no room for any per-sample storage.
    EXPECT_LT(index.memory_bytes(), 1024u);
    EXPECT_EQ(index.touching_count(0, 10), 4u * 2);  // [0, 7] and [10, 17] on each tile
}

// Long and short samples in turn: every short one ends before the long one ahead of it, so a
// tile is a run per two samples. The index keeps a bit a sample for it, not an index a run,
// and answers as for any tile.
TEST(TimelineIndex, TilesOfManyShortRunsCostABitASample) {
    ProfileReport report;
    report.steps.resize(1);
    constexpr std::uint32_t kSamples = 10000;
    for (std::uint32_t t = 0; t < 4; ++t) {
        TileProfile tile{t, {}};
        // Even samples last 1000 cycles and odd ones 5: sample 0 spans 0..1000, sample 1 spans
        // 10..15 inside it, and sample 2 starts at 20, still inside sample 0.
        for (std::uint32_t i = 0; i < kSamples; ++i)
            tile.samples.push_back({0, 10 * i, 10 * i + (i % 2 == 0 ? 1000 : 5)});
        report.tiles.push_back(std::move(tile));
    }
    const TimelineIndex index(report, kOneComputeStep);
    // With 10000 samples a bit each, that is 1250 bytes a tile: 1024 + 4 * (64 + 1250) = 6280
    // bytes in all.
    EXPECT_LE(index.memory_bytes(), 1024 + 4 * (64 + kSamples / 8));
    const TimelineModel model(report, kOneComputeStep);
    // Every sample lies within the whole-profile window, so all 4 * 10000 are counted.
    EXPECT_EQ(index.touching_count(0, model.full_end), 4u * kSamples);
    // In the second window, the long sample starting at 32340 runs to 33340, so a sample that
    // began before the window start of 33333 must still be reported.
    for (auto [start, end] :
         {std::pair<std::uint64_t, std::uint64_t>{0, model.full_end}, {33333, 34567}}) {
        std::vector<RowSample> got;
        index.touching(2, start, end, [&](const RowSample& s) { got.push_back(s); });
        EXPECT_EQ(got, model.touching(2, start, end));
        // Width 7 packs many samples into each column, while 1000 columns over the second window's
        // 1234 cycles give just over a cycle per column.
        for (std::uint32_t width : {7u, 1000u}) {
            std::vector<std::uint32_t> columns(width);
            index.painted_steps(2, start, end, columns);
            EXPECT_EQ(columns, model.painted_steps(2, static_cast<std::int64_t>(start),
                                                   static_cast<std::int64_t>(end), width))
                << "window " << start << ".." << end << " width " << width;
        }
    }
}

}  // namespace
}  // namespace zor::profile
