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

// The text lines: a header with both profiles' totals and the change of the span, then one
// line per group, each ending in a newline.
std::string compare_report_text(const CompareReport& report);

// The pretty JSON form (no trailing newline), each side's group as a query report's JSON form
// holds it.
std::string compare_report_json(const CompareReport& report);

}  // namespace zor::profile
