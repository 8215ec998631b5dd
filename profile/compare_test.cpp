/*
 * Tests of comparing two query reports: exact signed changes at both ends of the 64-bit range,
 * ordering of matched groups by the size of their change, matching by name when a group is on one
 * side only, exact JSON and text output of extreme changes, the growth gate at its edges, and the
 * list and summary of regressions. The helpers build reports that hold only groups, so the clock,
 * span and counts stay at their defaults unless a test sets them.
 */
#include "profile/compare.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace zor::profile {
namespace {

// The ends of the unsigned range, where a plain signed difference would overflow.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// Only the name and the two cycle counts are set; these are what ordering and the growth gate
// read.
GroupSummary group(std::string name, std::uint64_t phase_cycles, std::uint64_t work_cycles) {
    GroupSummary g;
    g.name = std::move(name);
    g.phase_cycles = phase_cycles;
    g.work_cycles = work_cycles;
    return g;
}

// A report with nothing but its groups; the span stays 0 unless a test sets it.
QueryReport groups_report(std::vector<GroupSummary> groups) {
    QueryReport r;
    r.groups = std::move(groups);
    return r;
}

// The group names in report order, so an ordering can be checked as one list.
std::vector<std::string> names(const CompareReport& r) {
    std::vector<std::string> out;
    for (const auto& g : r.groups) out.push_back(g.name);
    return out;
}

// Differences of unsigned 64-bit counts, in both directions, at the ends of the range.
TEST(Compare, ChangeIsExactOverTheWholeRange) {
    // The last two cases need a magnitude of kMax, which no signed 64-bit value could hold.
    struct Case {
        std::uint64_t baseline, value;
        Change expected;
    } cases[] = {
        {5, 5, {false, 0}},       {5, 7, {false, 2}},      {7, 5, {true, 2}},
        {0, kMax, {false, kMax}}, {kMax, 0, {true, kMax}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(change(c.baseline, c.value), c.expected) << c.baseline << " " << c.value;
    }
    // A baseline of 0 has no ratio; 5 over 4 is exactly 1.25 in a double.
    EXPECT_EQ(ratio(0, 5), std::nullopt);
    EXPECT_EQ(ratio(4, 5), 1.25);
}

// The size of a change orders the groups whatever its sign; equal sizes go by the change of
// work cycles, then by name.
TEST(Compare, OrdersByAbsoluteChange) {
    auto r = compare(
        groups_report({group("up", 100, 100), group("down", 300, 300), group("tie-b", 10, 10),
                       group("tie-a", 10, 10), group("work", 50, 50)}),
        groups_report({group("up", 250, 100), group("down", 100, 300), group("tie-b", 20, 10),
                       group("tie-a", 20, 10), group("work", 60, 90)}),
        std::nullopt);
    // Phase changes are down -200, up +150, then work, tie-a and tie-b at +10 each; work's work
    // change of +40 beats the ties' 0, and tie-a precedes tie-b by name.
    EXPECT_EQ(names(r), (std::vector<std::string>{"down", "up", "work", "tie-a", "tie-b"}));
    EXPECT_EQ(r.groups[0].phase_change, (Change{true, 200}));
    EXPECT_EQ(r.groups[0].work_change, (Change{false, 0}));
}

// Groups of one side only count as 0 cycles on the other and rank with the rest.
TEST(Compare, MatchesGroupsByName) {
    auto r = compare(groups_report({group("both", 10, 10), group("old", 40, 40)}),
                     groups_report({group("new", 30, 30), group("both", 15, 15)}), std::nullopt);
    // old counts as 40 to 0 (-40), new as 0 to 30 (+30), both as 10 to 15 (+5).
    ASSERT_EQ(names(r), (std::vector<std::string>{"old", "new", "both"}));
    EXPECT_TRUE(r.groups[0].baseline && !r.groups[0].profile);
    EXPECT_EQ(r.groups[0].phase_change, (Change{true, 40}));
    EXPECT_TRUE(!r.groups[1].baseline && r.groups[1].profile);
    EXPECT_EQ(r.groups[1].work_change, (Change{false, 30}));
    EXPECT_EQ(r.groups[2].baseline->phase_cycles, 10u);
    EXPECT_EQ(r.groups[2].profile->phase_cycles, 15u);
    // The groups of both sides end up in the comparison's own list, not in the kept reports.
    EXPECT_TRUE(r.baseline.groups.empty() && r.profile.groups.empty());

    auto limited = compare(groups_report({group("both", 10, 10), group("old", 40, 40)}),
                           groups_report({group("new", 30, 30), group("both", 15, 15)}), 2);
    // The limit applies after ordering, so the two largest changes stay; a limit of 0 keeps none.
    EXPECT_EQ(names(limited), (std::vector<std::string>{"old", "new"}));
    EXPECT_TRUE(compare(groups_report({group("a", 1, 1)}), groups_report({}), 0).groups.empty());
}

TEST(Compare, JsonWritesChangesExactly) {
    // Phase goes from kMax to 0, a change of -kMax and a ratio of 0; work goes from 3 to 1, a
    // change of -2.
    auto r = compare(groups_report({group("g", kMax, 3)}), groups_report({group("g", 0, 1)}),
                     std::nullopt);
    std::string json = compare_report_json(r);
    EXPECT_NE(json.find("      \"phaseCyclesChange\": -18446744073709551615,\n"
                        "      \"phaseCyclesRatio\": 0.0,\n"
                        "      \"workCyclesChange\": -2,\n"),
              std::string::npos)
        << json;
    // The text form writes the ratio with three decimals.
    EXPECT_NE(compare_report_text(r).find(" phaseChange=-18446744073709551615 phaseRatio=0.000 "),
              std::string::npos);
}

// The threshold is exact at its edge (more than, not at), however large the counts.
TEST(Compare, GrowthBeyondALimit) {
    // 10 % is 10000000 millionths; the minimum is 1000 cycles.
    const GrowthLimit ten{10000000, 1000};  // 10 %, from 1000 cycles
    struct Case {
        GrowthLimit limit;
        std::uint64_t baseline, value;
        bool grew;
    } cases[] = {
        {ten, 10000, 11000, false},  // at the threshold
        {ten, 10000, 11001, true},
        {ten, 10000, 10999, false},
        {ten, 10000, 9000, false},
        {ten, 900, 999, false},  // under the minimum on both sides
        {ten, 900, 1000, true},  // the new side reached it
        {ten, 1000, 1100, false},
        {ten, 1000, 1101, true},
        {ten, 0, 999, false},  // from nothing: only the minimum counts
        {ten, 0, 1000, true},
        {{0, 0}, 0, 0, false},  // no growth, whatever the limit
        {{0, 0}, 0, 1, true},
        {{0, 0}, 5, 5, false},
        {{0, 0}, 5, 6, true},
        {{1, 0}, 100000000, 100000001, false},  // 0.000001 % of 1e8 is 1 cycle
        {{1, 0}, 100000000, 100000002, true},
        {ten, kMax / 2, kMax / 2 + kMax / 20, false},  // exact near the top of the range
        {ten, kMax / 2, kMax, true},
        {{kMax, 0}, 1, kMax, true},
        {{kMax, 0}, kMax / 2, kMax, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(grew_beyond(c.limit, c.baseline, c.value), c.grew)
            << c.limit.percent_millionths << " " << c.baseline << " " << c.value;
    }
    // Trailing zeros of the fraction are dropped: 2500000 reads "2.5", 10000001 reads "10.000001".
    EXPECT_EQ(percent_text(0), "0");
    EXPECT_EQ(percent_text(2500000), "2.5");
    EXPECT_EQ(percent_text(10000001), "10.000001");
}

// Every group counts, in the order of the changes (equal ones by name), the span first;
// shrinking and baseline-only groups never do.
TEST(Compare, RegressionsNameTheSpanThenTheGroups) {
    // same does not change, slower grows 50 %, gone is baseline-only, zero grows from 0 to the
    // minimum, added is profile-only; the span grows 20 %.
    QueryReport before = groups_report({group("same", 5000, 5000), group("slower", 4000, 4000),
                                        group("gone", 9000, 9000), group("zero", 0, 0)});
    QueryReport after = groups_report({group("same", 5000, 5000), group("slower", 6000, 6000),
                                       group("added", 2000, 2000), group("zero", 1000, 1000)});
    before.profile_span_cycles = 10000;
    after.profile_span_cycles = 12000;
    auto r = compare(before, after, std::nullopt);
    auto found = regressions(r, {10000000, 1000});
    // added and slower both change by +2000 in phase and work, so their names order them; gone
    // shrinks and same holds, so neither counts.
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0], (Regression{std::nullopt,
                                    "spanCycles=10000->12000 spanChange=+2000 spanRatio=1.200"}));
    EXPECT_EQ(found[1], (Regression{"added",
                                    "name=\"added\" phaseCycles=0->2000 "
                                    "phaseChange=+2000 phaseRatio=profile-only"}));
    EXPECT_EQ(found[2], (Regression{"slower",
                                    "name=\"slower\" phaseCycles=4000->6000 "
                                    "phaseChange=+2000 phaseRatio=1.500"}));
    EXPECT_EQ(found[3], (Regression{"zero",
                                    "name=\"zero\" phaseCycles=0->1000 "
                                    "phaseChange=+1000 phaseRatio=zero-baseline"}));
    EXPECT_EQ(regressions_summary(found, {10000000, 1000}),
              "phase cycles grew by more than 10% in 3 groups and the span");
    // Without the span and with one group left, the summary uses the singular "group".
    found.erase(found.begin());
    found.resize(1);
    EXPECT_EQ(regressions_summary(found, {2500000, 1000}),
              "phase cycles grew by more than 2.5% in 1 group");
    EXPECT_EQ(regressions_summary({{std::nullopt, ""}}, {0, 0}),
              "phase cycles grew by more than 0% in the span");
    // At 50 % and 3000 cycles nothing counts: slower grows by exactly 50 %, and added and zero
    // stay under the minimum.
    EXPECT_TRUE(regressions(r, {50000000, 3000}).empty());
}

}  // namespace
}  // namespace zor::profile
