/*
 * Tests the profile query engine, from its small helpers up to query() itself. Each case builds a
 * ProfileReport from per-tile lists of raw 32-bit start and end counters. Offsets are measured
 * from each tile's first sample, modulo 2^32. The early cases pin down one helper each: durations,
 * kind names, millisecond conversion, interval unions, percentiles, group keys, filters, group
 * ordering and sample records. Later cases run query() on hand-built reports with worked totals.
 * plain_query restates the whole query without shortcuts, and a randomized test requires query()
 * to equal it on every field.
 */
#include "profile/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// Fixtures name only the fields a case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zor::profile {
namespace {

using package::ProfileMetadata;
using package::ProfileStepKind;
using package::TileProfile;

// The modulus of the 32-bit cycle counters; results that wrap are written relative to it, and
// 64-bit results that pass it show no truncation.
constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;

// The ProfileStep fields a case may set by designated initializer; anything left out stays at
// phase 0, epoch 0, Compute kind and empty strings.
struct StepFields {
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    std::string operation;
    ProfileStepKind kind = ProfileStepKind::Compute;
    std::string kernel;
    std::vector<ProfileMetadata> metadata;
};

// Copies each listed field into a default ProfileStep, so a step member not named here keeps its
// default.
ProfileStep make_step(const StepFields& fields) {
    ProfileStep step;
    step.phase = fields.phase;
    step.epoch = fields.epoch;
    step.operation = fields.operation;
    step.kind = fields.kind;
    step.kernel = fields.kernel;
    step.metadata = fields.metadata;
    return step;
}

// A sample as a case writes it, with a step of its own; report() numbers the steps.
struct SampleCase {
    // Raw counter values; an end below its start is allowed and makes a sample whose duration
    // wraps.
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    ProfileStep step;
};

struct TileCase {
    std::uint32_t physical_tile = 0;
    std::vector<SampleCase> samples;
};

// With default fields the step is a Compute step with an empty kernel, which the kernel grouping
// names "(no kernel)".
SampleCase sample(std::uint32_t start, std::uint32_t end, const StepFields& fields = {}) {
    return SampleCase{start, end, make_step(fields)};
}

TileCase tile(std::uint32_t physical_tile, std::vector<SampleCase> samples) {
    return TileCase{physical_tile, std::move(samples)};
}

// Every sample gets a step index of its own, even where the steps are equal: the engine must
// not rely on the reader having merged them.
ProfileReport report(std::vector<TileCase> tiles, std::uint64_t clock_hz = 1'000'000) {
    // The index is read from steps.size() before the step is pushed, so it equals that step's
    // position. Tiles {A: s0, s1} and {B: s2} give indices 0, 1, 2.
    ProfileReport r;
    // The default 1 MHz clock makes 1000 cycles exactly 1 ms, which keeps the expected millisecond
    // values exact.
    r.clock_hz = clock_hz;
    for (auto& t : tiles) {
        TileProfile out{t.physical_tile, {}};
        for (auto& s : t.samples) {
            out.samples.push_back(
                CycleSample{static_cast<std::uint32_t>(r.steps.size()), s.start, s.end});
            r.steps.push_back(std::move(s.step));
        }
        r.tiles.push_back(std::move(out));
    }
    return r;
}

Query group_by(GroupBy by) {
    Query q;
    q.group_by = by;
    return q;
}

// Throws rather than dereferencing end(), so a missing group fails the test with its name.
const GroupSummary& group_named(const QueryReport& r, const std::string& name) {
    auto it = std::ranges::find(r.groups, name, &GroupSummary::name);
    if (it == r.groups.end()) throw std::runtime_error("no group " + name);
    return *it;
}

// Group names in the order query() returns them, which is how the sort-order cases are checked.
std::vector<std::string> names(const QueryReport& r) {
    std::vector<std::string> out;
    for (const auto& g : r.groups) out.push_back(g.name);
    return out;
}

TEST(QueryDefaults, DefaultQueryGroupsByKernelAndSortsByPhaseCycles) {
    Query q;
    EXPECT_EQ(q.group_by, GroupBy::Kernel);
    EXPECT_EQ(q.sort_by, SortBy::PhaseCycles);
    EXPECT_FALSE(q.kind || q.kernel || q.operation_contains || q.metadata_key || q.at_offset ||
                 q.limit);
    EXPECT_TRUE(q.tiles.empty() && q.phases.empty() && q.metadata.empty());
    EXPECT_EQ(q.sample_limit, 0u);
}

// A duration is end minus start modulo 2^32. From 20 to 10 gives 2^32 - 10, and from 0xffffff00 to
// 0x10 gives 0x100 + 0x10 = 0x110.
TEST(Duration, WrapsModulo2To32) {
    EXPECT_EQ(duration(CycleSample{0, 100, 250}), 150u);
    EXPECT_EQ(duration(CycleSample{0, 20, 10}), kTwo32 - 10);
    EXPECT_EQ(duration(CycleSample{0, 0xffffff00u, 0x10}), 0x110u);
}

TEST(Kind, NamesEveryKindAndKeepsItsValue) {
    struct Case {
        ProfileStepKind kind;
        StepKind expected;
        const char* name;
    } cases[] = {
        {ProfileStepKind::Exchange, StepKind::Exchange, "exchange"},
        {ProfileStepKind::Compute, StepKind::Compute, "compute"},
        {ProfileStepKind::Synchronization, StepKind::Synchronization, "synchronization"},
        {ProfileStepKind::Idle, StepKind::Idle, "idle"},
    };
    for (const auto& c : cases) {
        auto step = make_step({.kind = c.kind});
        EXPECT_EQ(kind_of(step), c.expected);
        // StepKind must keep the numeric value of the ProfileStepKind it came from, not just the
        // same name.
        EXPECT_EQ(static_cast<int>(kind_of(step)), static_cast<int>(c.kind));
        EXPECT_EQ(kind_name(step), c.name);
    }
}

// The cases fit cycles * 1000 / clock_hz: 1000 cycles at 1 MHz is 1 ms, and 1 cycle at 3 Hz is
// 1000/3 ms. A zero clock yields 0 instead of dividing by zero.
TEST(CyclesToMs, ZeroClockGivesZero) {
    EXPECT_EQ(cycles_to_ms(123456, 0), 0.0);
    EXPECT_EQ(cycles_to_ms(1000, 1'000'000), 1.0);
    EXPECT_EQ(cycles_to_ms(1, 3), 1000.0 / 3.0);
}

// Intervals are half-open [start, end). Touching ones join (200), a gap of one loses a cycle (100
// + 99 = 199), and empty ones add nothing. The last case works past 2^32: [0, 2·2^32) ∪ [2^32,
// 3·2^32) = 3·2^32.
TEST(UnionLength, CoversEachPointOnce) {
    struct Case {
        std::vector<Interval> intervals;
        std::uint64_t expected;
    } cases[] = {
        {{}, 0},
        {{{5, 5}}, 0},
        {{{0, 100}}, 100},
        {{{0, 100}, {50, 150}}, 150},             // overlapping
        {{{0, 100}, {100, 200}}, 200},            // touching
        {{{0, 100}, {101, 200}}, 199},            // a gap of one
        {{{300, 400}, {0, 100}, {50, 60}}, 200},  // unsorted, nested
        {{{0, 10}, {0, 30}, {5, 20}}, 30},        // same start, longer one second
        {{{10, 10}, {0, 5}, {20, 25}}, 10},       // an empty interval inside a gap
        {{{0, kTwo32 * 2}, {kTwo32, kTwo32 * 3}}, kTwo32 * 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(union_length(c.intervals), c.expected);
    }
}

// Every expected value fits taking index floor(p·(n−1)/100) of already sorted values. For example,
// p95 of four values gives floor(2.85) = 2, which is 30, and p95 of 0..100 gives 95. An empty list
// gives 0.
TEST(Percentile, TakesIndexWithoutInterpolation) {
    std::vector<std::uint32_t> four{10, 20, 30, 40};
    EXPECT_EQ(percentile(four, 50), 20u);
    EXPECT_EQ(percentile(four, 95), 30u);
    EXPECT_EQ(percentile(four, 100), 40u);
    EXPECT_EQ(percentile(four, 0), 10u);
    std::vector<std::uint32_t> two{7, 9};
    EXPECT_EQ(percentile(two, 50), 7u);
    EXPECT_EQ(percentile(two, 95), 7u);
    std::vector<std::uint32_t> one{5};
    EXPECT_EQ(percentile(one, 95), 5u);
    EXPECT_EQ(percentile({}, 50), 0u);
    std::vector<std::uint32_t> hundred_and_one(101);
    for (std::uint32_t i = 0; i < 101; ++i) hundred_and_one[i] = i;
    EXPECT_EQ(percentile(hundred_and_one, 95), 95u);
}

// All cases pass the same tile, 4294967295, to show that full 32-bit numbers print in decimal.
// Dimensions list "epoch" before "phase". With the metadata key "layer" given twice, the first
// entry, "enc.0", wins.
TEST(GroupKey, NamesAndDimensionsForEveryGrouping) {
    auto step = make_step({.phase = 3,
                           .epoch = 12,
                           .operation = "matmul/add",
                           .kind = ProfileStepKind::Synchronization,
                           .kernel = "gemm",
                           .metadata = {{"layer", "enc.0"}, {"layer", "second"}}});
    // An empty operation groups under an empty name, whereas an empty kernel is named "(no
    // kernel)".
    auto bare = make_step({});
    Query meta = group_by(GroupBy::Metadata);
    meta.metadata_key = "layer";
    Query meta_other = meta;
    meta_other.metadata_key = "shape";
    // With no metadata_key the grouping looks for an entry named by the empty string; blank_named
    // has one, and its value becomes the group name.
    Query meta_no_key = group_by(GroupBy::Metadata);
    auto blank_named = make_step({.metadata = {{"", "unnamed"}}});

    struct Case {
        Query query;
        const ProfileStep& step;
        GroupKey expected;
    } cases[] = {
        {group_by(GroupBy::Kind), step, {"synchronization", {}}},
        {group_by(GroupBy::Kernel), step, {"gemm", {}}},
        {group_by(GroupBy::Kernel), bare, {"(no kernel)", {}}},
        {group_by(GroupBy::Operation), step, {"matmul/add", {}}},
        {group_by(GroupBy::Operation), bare, {"", {}}},
        {group_by(GroupBy::Phase), step, {"phase 3/12", {{"epoch", "12"}, {"phase", "3"}}}},
        {group_by(GroupBy::Phase),
         make_step({.phase = 4294967295u, .epoch = 4294967295u}),
         {"phase 4294967295/4294967295", {{"epoch", "4294967295"}, {"phase", "4294967295"}}}},
        {group_by(GroupBy::Tile), step, {"tile 4294967295", {{"physicalTile", "4294967295"}}}},
        {meta, step, {"enc.0", {{"metadataKey", "layer"}, {"metadataValue", "enc.0"}}}},
        {meta_other,
         step,
         {"(missing)", {{"metadataKey", "shape"}, {"metadataValue", "(missing)"}}}},
        {meta_no_key, step, {"(missing)", {{"metadataKey", ""}, {"metadataValue", "(missing)"}}}},
        {meta_no_key,
         blank_named,
         {"unnamed", {{"metadataKey", ""}, {"metadataValue", "unnamed"}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(group_key(c.query, 4294967295u, c.step), c.expected) << c.expected.name;
    }
}

// The sample is checked at tile 7, offset 50 and duration 100, so it covers offsets [50, 150).
TEST(MatchesQuery, EachFilterOnItsOwn) {
    auto s = sample(0, 100,
                    {.phase = 2,
                     .operation = "conv2d_fwd",
                     .kind = ProfileStepKind::Compute,
                     .kernel = "conv",
                     .metadata = {{"layer", "enc.1"}, {"dtype", "f16"}}});
    struct Case {
        const char* what;
        Query query;
        bool expected;
    };
    std::vector<Case> cases;
    // Each case starts from a default Query and lets its setter change only the filter under test.
    auto with = [&](const char* what, auto set, bool expected) {
        Query q;
        set(q);
        cases.push_back({what, q, expected});
    };
    with(
        "default", [](Query&) {}, true);
    with(
        "kind equal", [](Query& q) { q.kind = StepKind::Compute; }, true);
    with(
        "kind other", [](Query& q) { q.kind = StepKind::Exchange; }, false);
    with(
        "kernel equal", [](Query& q) { q.kernel = "conv"; }, true);
    with(
        "kernel prefix", [](Query& q) { q.kernel = "con"; }, false);
    // A kernel filter that is set but empty is still compared exactly, so it rejects "conv".
    with(
        "kernel empty", [](Query& q) { q.kernel = ""; }, false);
    with(
        "operation inside", [](Query& q) { q.operation_contains = "2d_f"; }, true);
    // An empty substring is inside every operation, so this filter passes anything; matching is
    // case-sensitive, as the "Conv" case shows.
    with(
        "operation empty", [](Query& q) { q.operation_contains = ""; }, true);
    with(
        "operation case", [](Query& q) { q.operation_contains = "Conv"; }, false);
    with(
        "tile in set",
        [](Query& q) {
            q.tiles = {1, 7};
        },
        true);
    with(
        "tile not in set",
        [](Query& q) {
            q.tiles = {1, 8};
        },
        false);
    with(
        "phase in set", [](Query& q) { q.phases = {2}; }, true);
    with(
        "phase not in set",
        [](Query& q) {
            q.phases = {0, 3};
        },
        false);
    with(
        "metadata name",
        [](Query& q) {
            q.metadata = {{"dtype", std::nullopt}};
        },
        true);
    with(
        "metadata value",
        [](Query& q) {
            q.metadata = {{"layer", "enc.1"}};
        },
        true);
    with(
        "metadata other value",
        [](Query& q) {
            q.metadata = {{"layer", "enc.2"}};
        },
        false);
    with(
        "metadata missing",
        [](Query& q) {
            q.metadata = {{"shape", std::nullopt}};
        },
        false);
    // Every listed metadata requirement must hold; one missing key rejects the sample.
    with(
        "metadata all needed",
        [](Query& q) {
            q.metadata = {{"layer", std::nullopt}, {"shape", std::nullopt}};
        },
        false);
    // "layer" exists and "f16" is a value, but on different entries, so a name and value must come
    // from one entry.
    with(
        "metadata name and value from different entries",
        [](Query& q) {
            q.metadata = {{"layer", "f16"}};
        },
        false);
    with(
        "at start", [](Query& q) { q.at_offset = 50; }, true);
    with(
        "at offset", [](Query& q) { q.at_offset = 50 + 99; }, true);
    // 150 is the exclusive end, 50 + 100, so it falls outside the sample.
    with(
        "at end", [](Query& q) { q.at_offset = 150; }, false);
    with(
        "before start", [](Query& q) { q.at_offset = 49; }, false);
    for (const auto& c : cases) {
        EXPECT_EQ(matches_query(c.query, 7, s.step, 50, 100), c.expected) << c.what;
    }
}

TEST(MatchesQuery, AtOffsetAtBothEnds) {
    Query q;
    auto s = sample(0, 0);
    q.at_offset = 10;
    // Offset 10 with duration 5 covers [10, 15), which contains 10.
    EXPECT_TRUE(matches_query(q, 0, s.step, 10, 5));
    EXPECT_FALSE(matches_query(q, 0, s.step, 5, 5));   // ends at 10
    EXPECT_FALSE(matches_query(q, 0, s.step, 10, 0));  // a sample of no length runs nowhere
    // The end saturates instead of wrapping to a small value.
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // kMax − 5 + 10 would wrap to 4; saturated, the end is kMax, so kMax − 1 lies inside and kMax
    // itself lies outside.
    q.at_offset = kMax - 1;
    EXPECT_TRUE(matches_query(q, 0, s.step, kMax - 5, 10));
    q.at_offset = kMax;
    EXPECT_FALSE(matches_query(q, 0, s.step, kMax - 5, 10));
}

// The two groups tie on every numeric key, so each numeric order falls back to the smaller
// first_offset and then to the name in ascending order.
TEST(CompareGroups, TiesGoToEarlierFirstOffsetThenName) {
    for (SortBy by :
         {SortBy::PhaseCycles, SortBy::WorkCycles, SortBy::MaximumCycles, SortBy::Samples}) {
        GroupSummary a{.name = "b",
                       .sample_count = 3,
                       .phase_cycles = 10,
                       .work_cycles = 10,
                       .maximum_cycles = 10,
                       .first_offset = 5};
        GroupSummary b = a;
        // Moved in: GCC 12 at -O2 takes assigning a literal into a copied string for an
        // overlapping copy (a -Wrestrict false positive).
        b.name = std::string("a");
        // a has name "b" but offset 5, b has name "a" but offset 6: the offset decides first, so a
        // sorts first.
        b.first_offset = 6;
        EXPECT_TRUE(compare_groups(by, a, b)) << static_cast<int>(by);
        EXPECT_FALSE(compare_groups(by, b, a)) << static_cast<int>(by);
        // With the offsets equal, the name decides: "a" sorts before "b".
        b.first_offset = 5;
        EXPECT_TRUE(compare_groups(by, b, a)) << static_cast<int>(by);
        EXPECT_FALSE(compare_groups(by, a, b)) << static_cast<int>(by);
        // A strict ordering: a group never sorts before itself.
        EXPECT_FALSE(compare_groups(by, a, a));
    }
    // By name the name decides before the offset.
    GroupSummary x{.name = "x", .first_offset = 0};
    GroupSummary w{.name = "w", .first_offset = 9};
    EXPECT_TRUE(compare_groups(SortBy::Name, w, x));
    EXPECT_FALSE(compare_groups(SortBy::Name, x, w));
    // Bytes compare unsigned: a name starting with a non-ASCII byte sorts after ASCII.
    GroupSummary u{.name = "\xc3\xa9"};
    EXPECT_TRUE(compare_groups(SortBy::Name, x, u));
}

// Each numeric order puts the larger value first.
TEST(CompareGroups, PrimaryKeyDescendingForEveryNumericOrder) {
    GroupSummary base{.name = "a"};
    struct Case {
        SortBy by;
        void (*bump)(GroupSummary&);
    } cases[] = {
        {SortBy::PhaseCycles, [](GroupSummary& g) { g.phase_cycles = 1; }},
        {SortBy::WorkCycles, [](GroupSummary& g) { g.work_cycles = 1; }},
        {SortBy::MaximumCycles, [](GroupSummary& g) { g.maximum_cycles = 1; }},
        {SortBy::Samples, [](GroupSummary& g) { g.sample_count = 1; }},
    };
    for (const auto& c : cases) {
        GroupSummary bigger = base;
        bigger.name = std::string("z");  // moved in, as above
        // The name "z" and offset 100 lose every tie-break against base, so only the bumped key
        // can put bigger first.
        bigger.first_offset = 100;
        c.bump(bigger);
        EXPECT_TRUE(compare_groups(c.by, bigger, base)) << static_cast<int>(c.by);
        EXPECT_FALSE(compare_groups(c.by, base, bigger)) << static_cast<int>(c.by);
    }
}

TEST(SampleRecord, CopiesTheStep) {
    auto s = sample(0, 9,
                    {.phase = 4,
                     .epoch = 1,
                     .operation = "op",
                     .kind = ProfileStepKind::Idle,
                     .kernel = "k",
                     .metadata = {{"b", "1"}, {"a", "2"}}});
    // Candidate holds the tile, offset, duration and a pointer to the step, so the step must
    // outlive the call.
    auto record = sample_record(Candidate{3, 77, 9, &s.step});
    // Metadata keeps its original order, "b" before "a", rather than being sorted by key.
    SampleRecord expected{3, 77, 9, 4, 1, "idle", "op", "k", {{"b", "1"}, {"a", "2"}}};
    EXPECT_EQ(record, expected);
}

TEST(Query, WrappedOffsetsAndDurations) {
    // Offsets are measured from the tile's first start, 100, modulo 2^32. (100,250) gives offset 0
    // and duration 150; (40,50) gives offset 2^32 − 60 and duration 10; (20,10) gives offset 2^32
    // − 80 and duration 2^32 − 10.
    auto r = report({tile(5, {sample(100, 250), sample(40, 50), sample(20, 10)})});
    Query q = group_by(GroupBy::Tile);
    q.sample_limit = 10;
    auto result = query(r, q);
    ASSERT_EQ(result.samples.size(), 3u);
    // Longest first: the reversed sample, then the one after the wrap, then the first.
    EXPECT_EQ(result.samples[0].offset, kTwo32 - 80);
    EXPECT_EQ(result.samples[0].duration, kTwo32 - 10);
    EXPECT_EQ(result.samples[1].offset, 0u);
    EXPECT_EQ(result.samples[1].duration, 150u);
    EXPECT_EQ(result.samples[2].offset, kTwo32 - 60);
    EXPECT_EQ(result.samples[2].duration, 10u);
    // The span is the largest offset plus duration, summed in 64 bits, so it exceeds 2^32 rather
    // than wrapping.
    EXPECT_EQ(result.profile_span_cycles, (kTwo32 - 80) + (kTwo32 - 10));
    const auto& g = group_named(result, "tile 5");
    EXPECT_EQ(g.first_offset, 0u);
    EXPECT_EQ(g.last_offset, (kTwo32 - 80) + (kTwo32 - 10));
    // Work cycles sum durations in 64 bits as well: 150 + 10 + (2^32 − 10).
    EXPECT_EQ(g.work_cycles, 150 + 10 + (kTwo32 - 10));
}

TEST(Query, OverlappingPhaseOnTwoTiles) {
    // Tile 1's origin is its zero-length "x" sample at 7, so its "k" sample covers offsets [50,
    // 150). Tile 0's covers [0, 100). Both are in phase 0 epoch 0: the union is 150 and the work
    // is 200.
    auto r = report({tile(0, {sample(1000, 1100, {.kernel = "k"})}),
                     tile(1, {sample(7, 7, {.kernel = "x"}), sample(57, 157, {.kernel = "k"})})});
    auto result = query(r, Query{});
    const auto& g = group_named(result, "k");
    EXPECT_EQ(g.phase_cycles, 150u);
    EXPECT_EQ(g.work_cycles, 200u);
    EXPECT_DOUBLE_EQ(g.average_active_tiles, 200.0 / 150.0);
    EXPECT_EQ(g.tile_count, 2u);
    EXPECT_EQ(g.phase_count, 1u);
    EXPECT_EQ(g.first_offset, 0u);
    EXPECT_EQ(g.last_offset, 150u);
    // At 1 MHz, 150 cycles is 0.15 ms.
    EXPECT_EQ(g.phase_ms, 0.15);
    EXPECT_EQ(result.profile_span_cycles, 150u);
    EXPECT_EQ(result.profile_span_ms, 0.15);
}

TEST(Query, TouchingIntervalsJoinAndPhasesAddUp) {
    // Two phases on one tile; the second phase has a gap.
    auto r = report({tile(0, {sample(0, 100, {.phase = 1}), sample(100, 200, {.phase = 1}),
                              sample(200, 250, {.phase = 2}), sample(300, 350, {.phase = 2}),
                              sample(350, 360, {.phase = 2, .epoch = 1})})});
    auto result = query(r, Query{});
    const auto& g = group_named(result, "(no kernel)");
    EXPECT_EQ(g.phase_count, 3u);
    EXPECT_EQ(g.phase_cycles, 200u + 100u + 10u);
    EXPECT_EQ(g.work_cycles, 310u);
    EXPECT_EQ(g.sample_count, 5u);
}

TEST(Query, DurationStatistics) {
    // Durations 40, 10, 30, 20 sort to 10, 20, 30, 40: p50 is 20, p95 is 30, the mean is 100/4 =
    // 25, and the union equals the work, so one tile is active on average.
    auto r = report({tile(0, {sample(0, 40), sample(40, 50), sample(50, 80), sample(80, 100)})});
    auto g = query(r, Query{}).groups.at(0);
    EXPECT_EQ(g.p50_cycles, 20u);
    EXPECT_EQ(g.p95_cycles, 30u);
    EXPECT_EQ(g.maximum_cycles, 40u);
    EXPECT_EQ(g.mean_cycles, 25.0);
    EXPECT_EQ(g.average_active_tiles, 1.0);
}

TEST(Query, ZeroDurationsGiveZeroAverages) {
    // Both samples have length 0, so phase_cycles is 0 and the active-tile average falls back to 0
    // instead of dividing by zero. The last offset is 10 + 0.
    auto r = report({tile(0, {sample(10, 10), sample(20, 20)})});
    auto g = query(r, Query{}).groups.at(0);
    EXPECT_EQ(g.phase_cycles, 0u);
    EXPECT_EQ(g.average_active_tiles, 0.0);
    EXPECT_EQ(g.mean_cycles, 0.0);
    EXPECT_EQ(g.first_offset, 0u);
    EXPECT_EQ(g.last_offset, 10u);
}

TEST(Query, UnknownClockGivesZeroMilliseconds) {
    auto r = report({tile(0, {sample(0, 5000)})}, 0);
    auto result = query(r, Query{});
    EXPECT_EQ(result.profile_span_ms, 0.0);
    EXPECT_EQ(result.groups.at(0).phase_ms, 0.0);
    EXPECT_EQ(result.groups.at(0).phase_cycles, 5000u);
}

TEST(Query, NothingMatchedStillDescribesTheReport) {
    // Totals count every sample, matched or not. There are 3 samples and 3 tiles, empty tile 1
    // included. The span takes the largest tile: tile 0 reaches 30, tile 2 reaches 0 + 100.
    auto r = report({tile(0, {sample(0, 10, {.kernel = "a"}), sample(10, 30)}), tile(1, {}),
                     tile(2, {sample(500, 600)})});
    Query q;
    q.kernel = "absent";
    auto result = query(r, q);
    EXPECT_TRUE(result.groups.empty());
    EXPECT_EQ(result.matched_sample_count, 0u);
    EXPECT_EQ(result.sample_count, 3u);
    EXPECT_EQ(result.tile_count, 3u);
    EXPECT_EQ(result.profile_span_cycles, 100u);
    EXPECT_EQ(result.clock_hz, 1'000'000u);
}

TEST(Query, EmptyReport) {
    auto result = query(ProfileReport{}, Query{});
    // An empty report yields exactly the default QueryReport, down to a zero clock.
    EXPECT_EQ(result, QueryReport{});
}

TEST(Query, NoKernelAndMissingMetadataGroups) {
    auto r = report({tile(
        0, {sample(0, 10, {.kernel = "k", .metadata = {{"layer", "a"}}}),
            sample(10, 30, {.metadata = {{"other", "a"}}}), sample(30, 60, {.kernel = "k"})})});
    auto by_kernel = query(r, Query{});
    // "k" has durations 10 and 30, giving union 40; "(no kernel)" has 20. Sorting by phase cycles,
    // descending, puts "k" first.
    EXPECT_EQ(names(by_kernel), (std::vector<std::string>{"k", "(no kernel)"}));
    EXPECT_EQ(group_named(by_kernel, "k").sample_count, 2u);

    Query q = group_by(GroupBy::Metadata);
    q.metadata_key = "layer";
    auto by_layer = query(r, q);
    // The two samples without "layer" cover [10,30) and [30,60), giving 50, which beats "a" with
    // 10.
    EXPECT_EQ(names(by_layer), (std::vector<std::string>{"(missing)", "a"}));
    EXPECT_EQ(group_named(by_layer, "(missing)").sample_count, 2u);
    EXPECT_EQ(group_named(by_layer, "(missing)").dimensions,
              (Dimensions{{"metadataKey", "layer"}, {"metadataValue", "(missing)"}}));
}

TEST(Query, FiltersCountOnlyMatches) {
    // Only tile 3's third sample passes all three filters: the first is Exchange and the second is
    // phase 2. Its offset is 30 and its duration 30.
    auto r = report({tile(3, {sample(0, 10, {.phase = 1, .kind = ProfileStepKind::Exchange}),
                              sample(10, 30, {.phase = 2}), sample(30, 60, {.phase = 1})}),
                     tile(4, {sample(0, 100, {.phase = 1})})});
    Query q;
    q.tiles = {3};
    q.phases = {1};
    q.kind = StepKind::Compute;
    auto result = query(r, q);
    EXPECT_EQ(result.matched_sample_count, 1u);
    ASSERT_EQ(result.groups.size(), 1u);
    EXPECT_EQ(result.groups[0].work_cycles, 30u);
    EXPECT_EQ(result.groups[0].first_offset, 30u);

    Query at;
    at.at_offset = 10;  // the end of the first sample of tile 3, the start of its second
    at.group_by = GroupBy::Tile;
    result = query(r, at);
    // At offset 10, tile 3's first sample [0,10) has ended and its second [10,30) counts 20; tile
    // 4's [0,100) counts 100, so tile 4 sorts first.
    EXPECT_EQ(names(result), (std::vector<std::string>{"tile 4", "tile 3"}));
    EXPECT_EQ(group_named(result, "tile 3").work_cycles, 20u);
    EXPECT_EQ(result.at_offset, std::optional<std::uint64_t>(10));
}

// Four groups that tie pairwise on every numeric key.
ProfileReport ties_report() {
    return report({
        tile(0, {sample(0, 50, {.kernel = "d"}), sample(50, 100, {.kernel = "c"})}),
        tile(1, {sample(0, 50, {.kernel = "b"}), sample(50, 100, {.kernel = "a"})}),
    });
}

TEST(Query, TiesInEverySortOrder) {
    struct Case {
        SortBy by;
        std::vector<std::string> expected;
    } cases[] = {
        {SortBy::PhaseCycles, {"b", "d", "a", "c"}},   {SortBy::WorkCycles, {"b", "d", "a", "c"}},
        {SortBy::MaximumCycles, {"b", "d", "a", "c"}}, {SortBy::Samples, {"b", "d", "a", "c"}},
        {SortBy::Name, {"a", "b", "c", "d"}},
    };
    for (const auto& c : cases) {
        Query q;
        q.sort_by = c.by;
        EXPECT_EQ(names(query(ties_report(), q)), c.expected) << static_cast<int>(c.by);
    }
}

TEST(Query, EachSortOrderUsesItsOwnKey) {
    // Every order ranks these four groups differently.
    auto r = report({tile(0, {sample(0, 600, {.phase = 0, .kernel = "wide"}),
                              sample(600, 1200, {.phase = 1, .kernel = "wide"})}),
                     tile(1, {sample(0, 900, {.phase = 9, .kernel = "tall"})}),
                     tile(2, {sample(0, 900, {.phase = 9, .kernel = "tall"})}),
                     tile(3, {sample(0, 900, {.phase = 9, .kernel = "tall"})}),
                     tile(4, {sample(0, 1100, {.phase = 5, .kernel = "spike"})}),
                     tile(5, {sample(0, 1, {.kernel = "many"}), sample(1, 2, {.kernel = "many"}),
                              sample(2, 3, {.kernel = "many"}), sample(3, 4, {.kernel = "many"}),
                              sample(4, 5, {.kernel = "many"})})});
    struct Case {
        SortBy by;
        std::vector<std::string> expected;
    } cases[] = {
        {SortBy::PhaseCycles, {"wide", "spike", "tall", "many"}},
        {SortBy::WorkCycles, {"tall", "wide", "spike", "many"}},
        {SortBy::MaximumCycles, {"spike", "tall", "wide", "many"}},
        {SortBy::Samples, {"many", "tall", "wide", "spike"}},
        {SortBy::Name, {"many", "spike", "tall", "wide"}},
    };
    for (const auto& c : cases) {
        Query q;
        q.sort_by = c.by;
        EXPECT_EQ(names(query(r, q)), c.expected) << static_cast<int>(c.by);
    }
    auto tall = group_named(query(r, Query{}), "tall");
    EXPECT_EQ(tall.phase_cycles, 900u);
    EXPECT_EQ(tall.work_cycles, 2700u);
    EXPECT_EQ(tall.average_active_tiles, 3.0);
    EXPECT_EQ(tall.tile_count, 3u);
}

TEST(Query, GroupLimit) {
    struct Case {
        std::optional<std::size_t> limit;
        std::size_t expected;
    } cases[] = {{std::nullopt, 4}, {0, 0}, {1, 1}, {3, 3}, {4, 4}, {100, 4}};
    for (const auto& c : cases) {
        Query q;
        q.limit = c.limit;
        auto result = query(ties_report(), q);
        EXPECT_EQ(result.groups.size(), c.expected);
        EXPECT_EQ(result.matched_sample_count, 4u);
        if (c.expected > 0) {
            EXPECT_EQ(result.groups[0].name, "b");
        }
    }
}

TEST(Query, SampleListOrderAndLimit) {
    // Tile 2 gives (offset, duration) pairs (0,30), (30,10), (40,30); tile 1 gives (0,30), (30,1).
    // Samples sort by duration descending, then tile ascending, then offset: (1,0), (2,0), (2,40),
    // (2,30), (1,30).
    auto r = report({tile(2, {sample(0, 30), sample(30, 40), sample(40, 70)}),
                     tile(1, {sample(5, 35), sample(35, 36)})});
    struct Case {
        std::size_t limit;
        std::vector<std::pair<std::uint32_t, std::uint64_t>> expected;  // tile, offset
    } cases[] = {
        {0, {}},
        {1, {{1, 0}}},
        {3, {{1, 0}, {2, 0}, {2, 40}}},
        {50, {{1, 0}, {2, 0}, {2, 40}, {2, 30}, {1, 30}}},
    };
    for (const auto& c : cases) {
        Query q;
        q.sample_limit = c.limit;
        auto result = query(r, q);
        std::vector<std::pair<std::uint32_t, std::uint64_t>> got;
        for (const auto& s : result.samples) got.emplace_back(s.physical_tile, s.offset);
        EXPECT_EQ(got, c.expected) << c.limit;
    }
}

// Enough samples in one phase that the engine has to join its interval lists on the way.
TEST(Query, LongPhaseListsKeepTheirUnion) {
    std::mt19937 rng(3);
    std::vector<TileCase> tiles;
    std::vector<Interval> all;
    for (std::uint32_t t = 0; t < 6; ++t) {
        std::vector<SampleCase> samples;
        std::uint32_t at = static_cast<std::uint32_t>(rng());
        const std::uint32_t origin = at;
        for (int i = 0; i < 2000; ++i) {
            std::uint32_t length = static_cast<std::uint32_t>(rng() % 40);
            // Two times in three there is no gap; otherwise the gap is up to 199 cycles.
            std::uint32_t gap = static_cast<std::uint32_t>(rng() % 3 == 0 ? rng() % 200 : 0);
            // Now and then a sample that starts before the last one ended.
            std::uint32_t start = at + gap - static_cast<std::uint32_t>(rng() % 5 == 0 ? 30 : 0);
            // The first sample sits at the origin, so the offsets computed here start at 0 as the
            // engine's do.
            if (i == 0) start = origin;
            samples.push_back(sample(start, start + length, {.kernel = "k"}));
            // The offset is taken modulo 2^32 as the engine takes it, so both sides agree even if
            // a start falls before the origin.
            std::uint64_t offset = static_cast<std::uint32_t>(start - origin);
            all.emplace_back(offset, offset + length);
            at = start + length;
        }
        tiles.push_back(tile(t, std::move(samples)));
    }
    auto g = query(report(std::move(tiles)), Query{}).groups.at(0);
    // All six tiles share one kernel, phase and epoch, so the expected value is the union over
    // every tile's offsets.
    EXPECT_EQ(g.phase_cycles, union_length(all));
    EXPECT_EQ(g.sample_count, 12000u);
}

// A sample that reaches back over every interval joined so far widens the last of them to
// start before the others: the next join must still count each cycle once.
TEST(Query, ASampleReachingBackOverJoinedIntervalsCountsOnce) {
    std::vector<SampleCase> samples;
    for (std::uint32_t i = 0; i < 64; ++i) {
        // 64 samples cover [10i, 10i + 5) from offset 0.
        samples.push_back(sample(1000 + 10 * i, 1000 + 10 * i + 5, {.kernel = "k"}));
    }
    // This one covers [0, 700) and swallows every earlier sample, which ends by 635. The 64
    // samples after it start at offset 2000 and stay disjoint, so the total is 700 + 320.
    samples.push_back(sample(1000, 1700, {.kernel = "k"}));
    for (std::uint32_t i = 0; i < 64; ++i) {
        samples.push_back(sample(3000 + 10 * i, 3000 + 10 * i + 5, {.kernel = "k"}));
    }
    std::vector<TileCase> tiles;
    tiles.push_back(tile(0, std::move(samples)));
    auto g = query(report(std::move(tiles)), Query{}).groups.at(0);
    EXPECT_EQ(g.phase_cycles, 700u + 64u * 5u);
}

// The query as its definition reads, with no shortcuts: every sample tested with
// matches_query, groups found by name, durations fully sorted, all candidates kept.
QueryReport plain_query(const ProfileReport& r, const Query& q) {
    // Per-group gatherings: every duration, the set of tiles, intervals per (phase, epoch), and
    // the work and offset bounds.
    struct Group {
        Dimensions dimensions;
        std::vector<std::uint32_t> durations;
        std::set<std::uint32_t> tiles;
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<Interval>> phases;
        std::uint64_t work = 0, first = 0, last = 0;
    };
    QueryReport out{.clock_hz = r.clock_hz, .tile_count = r.tiles.size(), .at_offset = q.at_offset};
    std::map<std::string, Group> groups;
    std::vector<Candidate> candidates;
    for (const auto& t : r.tiles) {
        for (const auto& s : t.samples) {
            ++out.sample_count;
            // The tile's first sample is the origin; the difference is taken in 32 bits and then
            // widened, so offsets wrap like the counters.
            std::uint64_t offset =
                static_cast<std::uint32_t>(s.start_cycle - t.samples[0].start_cycle);
            std::uint32_t d = duration(s);
            // The span and sample_count cover every sample before filtering.
            out.profile_span_cycles = std::max(out.profile_span_cycles, offset + d);
            const ProfileStep& step = r.step_of(s);
            if (!matches_query(q, t.physical_tile, step, offset, d)) continue;
            ++out.matched_sample_count;
            auto key = group_key(q, t.physical_tile, step);
            // Groups are found by name; the first sample of a name fixes its dimensions.
            auto [it, fresh] = groups.try_emplace(key.name);
            Group& g = it->second;
            if (fresh) {
                g.dimensions = key.dimensions;
                // Seeding first with this offset is needed because the default 0 would make the
                // min below always 0.
                g.first = offset;
            }
            g.durations.push_back(d);
            g.tiles.insert(t.physical_tile);
            // Intervals are held per (phase, epoch) and united separately, so overlap only merges
            // within one phase.
            g.phases[{step.phase, step.epoch}].emplace_back(offset, offset + d);
            g.work += d;
            g.first = std::min(g.first, offset);
            g.last = std::max(g.last, offset + d);
            // Candidates are kept only when samples are asked for.
            if (q.sample_limit != 0) candidates.push_back({t.physical_tile, offset, d, &step});
        }
    }
    out.profile_span_ms = cycles_to_ms(out.profile_span_cycles, r.clock_hz);
    for (auto& [name, g] : groups) {
        // Sorting makes percentile valid and back() the maximum.
        std::ranges::sort(g.durations);
        GroupSummary sum{.name = name, .dimensions = g.dimensions};
        sum.sample_count = g.durations.size();
        sum.tile_count = g.tiles.size();
        sum.phase_count = g.phases.size();
        for (const auto& [id, list] : g.phases) sum.phase_cycles += union_length(list);
        sum.phase_ms = cycles_to_ms(sum.phase_cycles, r.clock_hz);
        sum.work_cycles = g.work;
        // A zero union would divide by zero, so the average becomes 0.
        sum.average_active_tiles =
            sum.phase_cycles ? double(g.work) / double(sum.phase_cycles) : 0.0;
        // A group exists only once a sample joined it, so its duration list is never empty here.
        sum.mean_cycles = double(g.work) / double(g.durations.size());
        sum.p50_cycles = percentile(g.durations, 50);
        sum.p95_cycles = percentile(g.durations, 95);
        sum.maximum_cycles = g.durations.back();
        sum.first_offset = g.first;
        sum.last_offset = g.last;
        out.groups.push_back(sum);
    }
    // Equal names cannot occur, since groups were keyed by name, so the tie-break ends in a strict
    // order and a plain sort gives a fixed result.
    std::ranges::sort(
        out.groups, [&](const auto& a, const auto& b) { return compare_groups(q.sort_by, a, b); });
    if (q.limit && out.groups.size() > *q.limit) out.groups.resize(*q.limit);
    // A stable sort keeps reading order when tile and offset tie, which duplicate physical tiles
    // can cause.
    std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) {
        if (a.duration != b.duration) return a.duration > b.duration;
        if (a.tile != b.tile) return a.tile < b.tile;
        return a.offset < b.offset;
    });
    if (candidates.size() > q.sample_limit) candidates.resize(q.sample_limit);
    for (const auto& c : candidates) out.samples.push_back(sample_record(c));
    return out;
}

// Random profiles whose samples share a small pool of steps, as real profiles do, under random
// queries: the engine must agree with the plain definition on every field.
TEST(Query, AgreesWithThePlainDefinitionOnRandomProfiles) {
    // A fixed seed makes the 300 rounds repeat exactly.
    std::mt19937 rng(7);
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    const char* kernels[] = {"", "a", "b", "long kernel name past any small buffer"};
    const char* values[] = {"x", "y"};
    for (int round = 0; round < 300; ++round) {
        std::vector<ProfileStep> pool;
        for (std::uint32_t n = 1 + pick(12); n > 0; --n) {
            StepFields fields{.phase = pick(3),
                              .epoch = pick(2),
                              .operation = std::string("op") + char('a' + pick(3)),
                              .kind = static_cast<ProfileStepKind>(pick(4)),
                              .kernel = kernels[pick(4)]};
            if (pick(2)) fields.metadata.push_back({"layer", values[pick(2)]});
            pool.emplace_back(make_step(fields));
        }
        std::vector<TileProfile> tiles;
        for (std::uint32_t t = pick(6); t > 0; --t) {
            std::vector<CycleSample> samples;
            // One tile in four starts near the top of the counter, so its samples cross the 32-bit
            // wrap.
            std::uint32_t at = pick(4) == 0 ? 0xffffff00u : static_cast<std::uint32_t>(rng());
            for (std::uint32_t n = pick(40); n > 0; --n) {
                // One start in five steps back up to 49 cycles, overlapping the previous sample.
                std::uint32_t start = pick(5) == 0 ? at - pick(50) : at + pick(20);
                // One end in twenty is start − 1, a reversed sample whose duration wraps to 2^32 −
                // 1.
                std::uint32_t end = pick(20) == 0 ? start - 1 : start + pick(30);
                // Now and then an index past the step table, which reads as the empty step.
                const auto steps = static_cast<std::uint32_t>(pool.size());
                const std::uint32_t step = pick(10) == 0 ? steps + pick(3) : pick(steps);
                samples.push_back(CycleSample{step, start, end});
                at = end;
            }
            // Duplicate physical tiles happen and must not confuse anything.
            tiles.push_back(TileProfile{pick(4), std::move(samples)});
        }
        // One report in three has a zero clock, checking the zero-millisecond path.
        ProfileReport r{std::move(tiles), pick(3) == 0 ? 0u : 1'000'000u, std::move(pool)};

        Query q;
        // pick(6) and pick(5) reach the six groupings and five orders the earlier cases use.
        q.group_by = static_cast<GroupBy>(pick(6));
        q.sort_by = static_cast<SortBy>(pick(5));
        if (pick(4) == 0) q.kind = static_cast<StepKind>(pick(4));
        if (pick(4) == 0) q.kernel = kernels[pick(4)];
        if (pick(4) == 0) q.operation_contains = pick(2) ? "opb" : "op";
        if (pick(4) == 0) q.tiles = {pick(4), pick(4)};
        if (pick(4) == 0) q.phases = {pick(3)};
        if (pick(4) == 0)
            q.metadata.push_back(
                {"layer", pick(2) ? std::optional<std::string>("x") : std::nullopt});
        if (pick(2)) q.metadata_key = pick(2) ? "layer" : "other";
        if (pick(4) == 0) q.at_offset = pick(300);
        if (pick(3) == 0) q.limit = pick(5);
        // The sample limit is either size_t max, which keeps every candidate, or 0 to 29.
        q.sample_limit = pick(4) == 0 ? std::numeric_limits<std::size_t>::max() : pick(30);
        // Whole reports are compared, and the first round that differs stops the test and names
        // the round.
        ASSERT_EQ(query(r, q), plain_query(r, q)) << "round " << round;
    }
}

}  // namespace
}  // namespace zor::profile
