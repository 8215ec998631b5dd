#pragma once
// Two query reports of the same query side by side: a baseline profile and a new one. Groups
// are matched by name (the key the query groups by), and ordered by how much their phase
// cycles changed, so the first lines answer "what got slower or faster, and where".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "profile/query.h"

namespace zor::profile {

// new − baseline of two unsigned 64-bit values, exactly: a sign and a magnitude.
struct Change {
    bool negative = false;
    std::uint64_t magnitude = 0;

    bool operator==(const Change&) const = default;
};

Change change(std::uint64_t baseline, std::uint64_t value);
// new ÷ baseline; nothing when the baseline is 0.
std::optional<double> ratio(std::uint64_t baseline, std::uint64_t value);

// One group as the two profiles have it; at least one side is present.
struct GroupComparison {
    std::string name;
    std::optional<GroupSummary> baseline;
    std::optional<GroupSummary> profile;
    Change phase_change;  // an absent side counts as 0 cycles
    Change work_change;

    std::uint64_t baseline_phase_cycles() const;
    std::uint64_t profile_phase_cycles() const;
    std::uint64_t baseline_work_cycles() const;
    std::uint64_t profile_work_cycles() const;

    bool operator==(const GroupComparison&) const = default;
};

struct CompareReport {
    // The totals of each side (clock, tiles, samples, span); their groups are in `groups`.
    QueryReport baseline;
    QueryReport profile;
    Change span_change;
    std::vector<GroupComparison> groups;

    // Both profiles were taken with the same, known clock: only then do their milliseconds
    // measure the same thing.
    bool milliseconds_comparable() const;

    bool operator==(const CompareReport&) const = default;
};

// True when `a` comes before `b`: the larger absolute change of phase cycles, then the larger
// absolute change of work cycles, then the name.
bool compare_changes(const GroupComparison& a, const GroupComparison& b);

// Matches every group of both reports, orders them and keeps the first `limit` (all when
// absent). The reports should come from the same query without a group limit, so that a group
// ranked low on one side is still matched with the other.
CompareReport compare(QueryReport baseline, QueryReport profile, std::optional<std::size_t> limit);

// Keeps the first `limit` groups (all when absent).
void limit_groups(CompareReport& report, std::optional<std::size_t> limit);

// Below this many phase cycles on both sides a group's change is noise: a few hundred cycles of
// a tiny kernel move by more than any sensible percentage from run to run.
inline constexpr std::uint64_t kDefaultMinCycles = 10000;

// How much growth of phase cycles a build tolerates.
struct GrowthLimit {
    std::uint64_t percent_millionths = 0;  // the percentage in millionths: 2.5 % is 2500000
    std::uint64_t min_cycles = kDefaultMinCycles;

    bool operator==(const GrowthLimit&) const = default;
};

// True when `value` grew beyond the limit from `baseline`: by more than the percentage, with
// either side at least `min_cycles`; from 0 cycles, when it reached `min_cycles` (and is not 0).
bool grew_beyond(const GrowthLimit& limit, std::uint64_t baseline, std::uint64_t value);

// A group, or the span, whose phase cycles grew beyond the limit.
struct Regression {
    std::optional<std::string> group;  // none: the span
    std::string words;                 // its cycles, change and ratio as the text report has them

    bool operator==(const Regression&) const = default;
};

// The span first, then the groups in the report's order; the report should hold every group.
std::vector<Regression> regressions(const CompareReport& report, const GrowthLimit& limit);

// "10", "2.5": the percentage as it reads.
std::string percent_text(std::uint64_t percent_millionths);

// The error text of a failed gate: "phase cycles grew by more than 10% in 2 groups and the span".
std::string regressions_summary(const std::vector<Regression>& found, const GrowthLimit& limit);

// The JSON form with the gate's findings added as "overThreshold".
std::string compare_report_json(const CompareReport& report, const GrowthLimit& limit,
                                const std::vector<Regression>& found);

// The text lines: a header with both profiles' totals and the change of the span, then one
// line per group, each ending in a newline.
std::string compare_report_text(const CompareReport& report);

// The pretty JSON form (no trailing newline), each side's group as a query report's JSON form
// holds it.
std::string compare_report_json(const CompareReport& report);

}  // namespace zor::profile
