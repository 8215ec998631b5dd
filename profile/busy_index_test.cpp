/*
 * Checks BusyIndex::overview against the TimelineModel reference on seeded random profiles and on
 * hand-built edge cases, checks one case against figures worked by hand, and bounds memory_bytes
 * per sample. Each test builds a ProfileReport, a TimelineIndex over it and a BusyIndex from that
 * index, then compares the per-column values, which are laid out kind-major.
 */
#include "profile/busy_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/timeline_model.h"

namespace zor::profile {
namespace {

using package::CycleSample;
using package::ProfileReport;
using package::TileProfile;
using testing::TimelineModel;

// The tolerance is relative to the wanted value plus one, so columns near zero get an absolute
// 1e-9. The trace recovers kind and column from the kind-major index i = kind·width + column.
void expect_overview(const BusyIndex& busy, const TimelineModel& model, std::uint32_t width) {
    const auto got = busy.overview(width);
    const auto want = model.overview(width);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-9 * (1 + want[i]))
            << "width " << width << " kind " << i / width << " column " << i % width;
}

TEST(BusyIndex, OverviewAsItsDefinitionOnRandomProfiles) {
    // A fixed seed gives every run the same profiles, so a failure repeats.
    std::mt19937 rng(2112);
    for (const auto& c : testing::kTimelineCases) {
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            const ProfileReport report = testing::random_timeline_report(c, rng);
            const TimelineSteps steps = testing::shuffled_steps(report);
            const TimelineIndex index(report, steps);
            const BusyIndex busy(index);
            const TimelineModel model(report, steps);
            for (std::uint32_t width : {1u, 7u, 64u, 1000u}) expect_overview(busy, model, width);
            // The header puts the cost at about 8.25 bytes a sample. Nine bytes a sample plus 1024
            // leaves room for the fixed part that memory_bytes counts with sizeof.
            EXPECT_LE(busy.memory_bytes(), 1024 + 9 * report.sample_count());
        }
    }
}

// One tile's samples as (start, end, report step); steps 0..3 are the kinds of that number.
TileProfile busy_tile(std::uint32_t number, std::vector<CycleSample> samples) {
    return {number, std::move(samples)};
}

TEST(BusyIndex, OverviewEdgeCases) {
    struct Case {
        const char* name;
        std::vector<TileProfile> tiles;
        std::vector<std::uint32_t> widths;
    };
    // kTop + 0x20000u wraps in 32-bit arithmetic to 0x10000, giving that sample an end below its
    // start.
    constexpr std::uint32_t kTop = 0xffff0000u;
    const Case cases[] = {
        {"one sample over everything", {busy_tile(0, {{1, 0, 10}})}, {1, 3, 4, 10, 11, 64}},
        {"samples of no length", {busy_tile(0, {{0, 5, 5}, {1, 0, 8}, {2, 8, 8}})}, {1, 2, 8, 9}},
        {"edges on sample bounds and between them",
         {busy_tile(0, {{0, 0, 3}, {1, 3, 6}, {2, 6, 9}, {3, 9, 12}}),
          busy_tile(1, {{3, 100, 106}})},
         {1, 2, 3, 4, 5, 12, 13}},
        {"overlapping samples of one kind",
         {busy_tile(0, {{1, 0, 100}, {1, 10, 20}, {1, 15, 95}}), busy_tile(1, {{1, 50, 60}})},
         {1, 6, 7, 100}},
        // Offsets near 2^32 and ends past it; 65537 columns put an edge on 2^32 itself.
        {"ends past 2^32",
         {busy_tile(0, {{1, 0, 1}, {1, kTop, kTop + 0x20000u}}),
          busy_tile(1, {{2, 7, 0xfffffff0u}}), busy_tile(2, {{0, 0xfffffff0u, 0xffffffffu}})},
         {1, 2, 3, 65537, 65536}},
        {"a counter wrap in a tile",
         {busy_tile(4, {{0, 0xfffff000u, 0xfffff800u}, {1, 16, 4000}})},
         {1, 2, 5}},
    };
    // Each case is checked at each of its widths, so a column edge falls on, inside or between the
    // sample bounds.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileReport report;
        report.steps.resize(4);
        for (std::uint32_t s = 0; s < 4; ++s)
            report.steps[s].kind = static_cast<package::ProfileStepKind>(s);
        report.tiles = c.tiles;
        using enum package::ProfileStepKind;
        const TimelineSteps steps{{0, 1, 2, 3, 0}, {Exchange, Compute, Synchronization, Idle}};
        const TimelineIndex index(report, steps);
        const BusyIndex busy(index);
        const TimelineModel model(report, steps);
        for (std::uint32_t width : c.widths) expect_overview(busy, model, width);
    }
}

// Figures worked out by hand: one tile busy over [0, 10) is one busy tile in every column, one
// busy over [6, 10) (its first sample, of no length, sets its time base at 0) adds 0.6 and 1; a
// step the page's table does not know adds nothing.
TEST(BusyIndex, OverviewInTiles) {
    ProfileReport report;
    report.steps.resize(2);
    report.tiles = {busy_tile(0, {{0, 0, 10}}), busy_tile(1, {{1, 0, 10}}),
                    busy_tile(2, {{0, 0, 0}, {0, 6, 10}})};
    // Report step 1 has no page step.
    const TimelineIndex index(report, {{0, 7, 0}, {package::ProfileStepKind::Compute}});
    const BusyIndex busy(index);
    // There are four kinds × width 4, kind-major, and only the second block is nonzero. With F =
    // 10 each column spans 2.5 cycles. In [5, 7.5), tile 0 is busy 2.5 and tile 2 is busy 1.5, so
    // 4 ÷ 2.5 gives 1.6.
    const std::vector<double> want = {0, 0, 0, 0, 1, 1, 1.6, 2, 0, 0, 0, 0, 0, 0, 0, 0};
    // Exact equality holds because each column is one integer divided by F: here W × 4 busy cycles
    // = 16, and 16 ÷ 10 is the same double as 1.6.
    EXPECT_EQ(busy.overview(4), want);
}

}  // namespace
}  // namespace zor::profile
