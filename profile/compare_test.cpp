#include "profile/compare.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace zor::profile {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

GroupSummary group(std::string name, std::uint64_t phase_cycles, std::uint64_t work_cycles) {
    GroupSummary g;
    g.name = std::move(name);
    g.phase_cycles = phase_cycles;
    g.work_cycles = work_cycles;
    return g;
}

QueryReport groups_report(std::vector<GroupSummary> groups) {
    QueryReport r;
    r.groups = std::move(groups);
    return r;
}

std::vector<std::string> names(const CompareReport& r) {
    std::vector<std::string> out;
    for (const auto& g : r.groups) out.push_back(g.name);
    return out;
}

// Differences of unsigned 64-bit counts, in both directions, at the ends of the range.
TEST(Compare, ChangeIsExactOverTheWholeRange) {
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
    EXPECT_EQ(names(r), (std::vector<std::string>{"down", "up", "work", "tie-a", "tie-b"}));
    EXPECT_EQ(r.groups[0].phase_change, (Change{true, 200}));
    EXPECT_EQ(r.groups[0].work_change, (Change{false, 0}));
}

// Groups of one side only count as 0 cycles on the other and rank with the rest.
TEST(Compare, MatchesGroupsByName) {
    auto r = compare(groups_report({group("both", 10, 10), group("old", 40, 40)}),
                     groups_report({group("new", 30, 30), group("both", 15, 15)}), std::nullopt);
    ASSERT_EQ(names(r), (std::vector<std::string>{"old", "new", "both"}));
    EXPECT_TRUE(r.groups[0].baseline && !r.groups[0].profile);
    EXPECT_EQ(r.groups[0].phase_change, (Change{true, 40}));
    EXPECT_TRUE(!r.groups[1].baseline && r.groups[1].profile);
    EXPECT_EQ(r.groups[1].work_change, (Change{false, 30}));
    EXPECT_EQ(r.groups[2].baseline->phase_cycles, 10u);
    EXPECT_EQ(r.groups[2].profile->phase_cycles, 15u);
    EXPECT_TRUE(r.baseline.groups.empty() && r.profile.groups.empty());

    auto limited = compare(groups_report({group("both", 10, 10), group("old", 40, 40)}),
                           groups_report({group("new", 30, 30), group("both", 15, 15)}), 2);
    EXPECT_EQ(names(limited), (std::vector<std::string>{"old", "new"}));
    EXPECT_TRUE(compare(groups_report({group("a", 1, 1)}), groups_report({}), 0).groups.empty());
}

TEST(Compare, JsonWritesChangesExactly) {
    auto r = compare(groups_report({group("g", kMax, 3)}), groups_report({group("g", 0, 1)}),
                     std::nullopt);
    std::string json = compare_report_json(r);
    EXPECT_NE(json.find("      \"phaseCyclesChange\": -18446744073709551615,\n"
                        "      \"phaseCyclesRatio\": 0.0,\n"
                        "      \"workCyclesChange\": -2,\n"),
              std::string::npos)
        << json;
    EXPECT_NE(compare_report_text(r).find(" phaseChange=-18446744073709551615 phaseRatio=0.000 "),
              std::string::npos);
}

}  // namespace
}  // namespace zor::profile
