/*
 * Compares two QueryReports, a baseline and a new profile, group by group. compare matches groups
 * by name, computes the signed change and ratio of phase and work cycles, sorts by the largest
 * change and trims to a limit. The result is rendered as text lines or JSON. regressions applies a
 * GrowthLimit to the span and to each group's phase cycles, and its findings feed the one-line
 * summary and the JSON overThreshold object.
 */
#include "profile/compare.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/json_writer.h"
#include "common/text.h"
#include "profile/report_output.h"

namespace zor::profile {

namespace {

// These tags stand in for a ratio in text output. The first two also serve as the JSON presence
// value.
constexpr std::string_view kBaselineOnly = "baseline-only";
constexpr std::string_view kProfileOnly = "profile-only";
constexpr std::string_view kZeroBaseline = "zero-baseline";
// Percent limits are held in millionths of a percent, so 10% is 10,000,000.
constexpr std::uint64_t kMillion = 1000000;

// A side that lacks the group counts as 0 cycles.
std::uint64_t phase_cycles(const std::optional<GroupSummary>& g) {
    return g ? g->phase_cycles : 0;
}

std::uint64_t work_cycles(const std::optional<GroupSummary>& g) {
    return g ? g->work_cycles : 0;
}

// Because an absent side counts as 0, a profile-only group with 500 phase cycles gets a change of
// +500, and a baseline-only group gets −(its cycles).
GroupComparison compared(std::string name, std::optional<GroupSummary> baseline,
                         std::optional<GroupSummary> profile) {
    GroupComparison c{std::move(name), std::move(baseline), std::move(profile), {}, {}};
    c.phase_change = change(c.baseline_phase_cycles(), c.profile_phase_cycles());
    c.work_change = change(c.baseline_work_cycles(), c.profile_work_cycles());
    return c;
}

// Zero prints as a bare 0 with no sign. Otherwise the sign comes before the magnitude, so {true,
// 30} prints -30.
void append_change(std::string& out, Change c) {
    if (c.magnitude == 0) {
        out += '0';
        return;
    }
    fmt::format_to(std::back_inserter(out), "{}{}", c.negative ? '-' : '+', c.magnitude);
}

// The ratio with three decimals, or why there is none: one side lacks the group, or the
// baseline is 0.
void append_ratio(std::string& out, const GroupComparison* group, std::uint64_t baseline,
                  std::uint64_t value) {
    // A missing baseline is checked before a missing profile. A null group, as for the span, skips
    // both checks and only a zero baseline yields a tag. For example, baseline 200 and value 300
    // print 1.500.
    if (group != nullptr && !group->baseline) {
        out += kProfileOnly;
    } else if (group != nullptr && !group->profile) {
        out += kBaselineOnly;
    } else if (auto r = ratio(baseline, value)) {
        fmt::format_to(std::back_inserter(out), "{:.3f}", *r);
    } else {
        out += kZeroBaseline;
    }
}

// "name=b->n nameChange=±d nameRatio=r" for one pair of cycle counts.
void append_cycles(std::string& out, std::string_view name, const GroupComparison* group,
                   std::uint64_t baseline, std::uint64_t value, Change c) {
    // The leading blank separates this from whatever came before on the line. regressions strips
    // it for the span.
    fmt::format_to(std::back_inserter(out), " {}Cycles={}->{} {}Change=", name, baseline, value,
                   name);
    append_change(out, c);
    fmt::format_to(std::back_inserter(out), " {}Ratio=", name);
    append_ratio(out, group, baseline, value);
}

// JSON gives null, not a reason tag, when the baseline is 0 or when the group is missing on either
// side.
void write_ratio(json::Writer& json, std::string_view key, const GroupComparison* group,
                 std::uint64_t baseline, std::uint64_t value) {
    json.key(key);
    auto r = ratio(baseline, value);
    if (r && (group == nullptr || (group->baseline && group->profile))) {
        json.value(*r);
    } else {
        json.null();
    }
}

void write_totals(json::Writer& json, const QueryReport& report) {
    json.begin_object();
    write_totals_members(json, report);
    json.end_object();
}

void write_side(json::Writer& json, std::string_view key, const std::optional<GroupSummary>& g) {
    json.key(key);
    if (g) {
        write_group_json(json, *g);
    } else {
        json.null();
    }
}

void write_comparison(json::Writer& json, const GroupComparison& c) {
    json.begin_object();
    json.member("name", std::string_view(c.name));
    // The presence value reads profile-only when the baseline is missing, baseline-only when the
    // profile is missing, and both otherwise.
    json.member("presence", !c.baseline  ? kProfileOnly
                            : !c.profile ? kBaselineOnly
                                         : std::string_view("both"));
    json.key("phaseCyclesChange");
    json.value(c.phase_change.negative, c.phase_change.magnitude);
    write_ratio(json, "phaseCyclesRatio", &c, c.baseline_phase_cycles(), c.profile_phase_cycles());
    json.key("workCyclesChange");
    json.value(c.work_change.negative, c.work_change.magnitude);
    write_ratio(json, "workCyclesRatio", &c, c.baseline_work_cycles(), c.profile_work_cycles());
    write_side(json, "baseline", c.baseline);
    write_side(json, "profile", c.profile);
    json.end_object();
}

// What the gate found: its settings, whether the span grew beyond them and the groups that did,
// in the order of the changes, counted over every group whatever the limit printed.
void write_over_threshold(json::Writer& json, const GrowthLimit& limit,
                          const std::vector<Regression>& found) {
    json.key("overThreshold");
    json.begin_object();
    json.key("percent");
    json.value(static_cast<double>(limit.percent_millionths) / static_cast<double>(kMillion));
    json.member("minCycles", limit.min_cycles);
    // The span entry is the only kind of Regression built without a group, so any such entry means
    // the span grew.
    json.member("span", std::ranges::any_of(found, [](const Regression& r) { return !r.group; }));
    json.key("groups");
    json.begin_array();
    for (const auto& r : found) {
        if (r.group) json.value(std::string_view(*r.group));
    }
    json.end_array();
    json.end_object();
}

// Declared here so the public compare_report_json overloads can call it. It is defined in the
// second anonymous namespace below.
std::string report_json(const CompareReport& report, const GrowthLimit* limit,
                        const std::vector<Regression>& found);

}  // namespace

// The sign is kept apart from the magnitude so the subtraction never underflows: 100 → 70 gives
// {true, 30}.
Change change(std::uint64_t baseline, std::uint64_t value) {
    if (value >= baseline) return {false, value - baseline};
    return {true, baseline - value};
}

std::optional<double> ratio(std::uint64_t baseline, std::uint64_t value) {
    // A zero baseline yields no ratio even when the value is also 0.
    if (baseline == 0) return std::nullopt;
    return static_cast<double>(value) / static_cast<double>(baseline);
}

std::uint64_t GroupComparison::baseline_phase_cycles() const {
    return phase_cycles(baseline);
}
std::uint64_t GroupComparison::profile_phase_cycles() const {
    return phase_cycles(profile);
}
std::uint64_t GroupComparison::baseline_work_cycles() const {
    return work_cycles(baseline);
}
std::uint64_t GroupComparison::profile_work_cycles() const {
    return work_cycles(profile);
}

bool CompareReport::milliseconds_comparable() const {
    // Milliseconds are comparable only when both reports have the same clock and that clock is
    // nonzero.
    return baseline.clock_hz != 0 && baseline.clock_hz == profile.clock_hz;
}

// Orders groups by phase change, largest magnitude first whatever its sign, so growths and shrinks
// mix. Ties fall to work change, then to name ascending, which makes the order fixed for unique
// names.
bool compare_changes(const GroupComparison& a, const GroupComparison& b) {
    if (a.phase_change.magnitude != b.phase_change.magnitude) {
        return a.phase_change.magnitude > b.phase_change.magnitude;
    }
    if (a.work_change.magnitude != b.work_change.magnitude) {
        return a.work_change.magnitude > b.work_change.magnitude;
    }
    return a.name < b.name;
}

CompareReport compare(QueryReport baseline, QueryReport profile, std::optional<std::size_t> limit) {
    CompareReport out;
    out.span_change = change(baseline.profile_span_cycles, profile.profile_span_cycles);

    // Names are unique within a report, so one lookup per group of the new profile matches it.
    std::unordered_map<std::string_view, std::size_t> in_baseline;
    in_baseline.reserve(baseline.groups.size());
    for (std::size_t i = 0; i < baseline.groups.size(); ++i) {
        in_baseline.emplace(baseline.groups[i].name, i);
    }
    // Marks the baseline groups matched by name, so the second loop adds only those missing from
    // the new profile.
    std::vector<bool> matched(baseline.groups.size(), false);
    out.groups.reserve(baseline.groups.size() + profile.groups.size());
    for (auto& g : profile.groups) {
        std::optional<GroupSummary> before;
        if (auto it = in_baseline.find(g.name); it != in_baseline.end()) {
            matched[it->second] = true;
            before = baseline.groups[it->second];
        }
        // The name is copied before the call because argument evaluation order is unspecified, and
        // g is moved in the same call.
        std::string name = g.name;
        out.groups.push_back(compared(std::move(name), std::move(before), std::move(g)));
    }
    for (std::size_t i = 0; i < baseline.groups.size(); ++i) {
        if (matched[i]) continue;
        std::string name = baseline.groups[i].name;
        out.groups.push_back(
            compared(std::move(name), std::move(baseline.groups[i]), std::nullopt));
    }
    // Sorting comes before limit_groups so that the limit keeps the largest changes.
    std::ranges::sort(out.groups, compare_changes);
    limit_groups(out, limit);

    // The groups now live in out.groups, so the reports keep only their totals.
    baseline.groups.clear();
    profile.groups.clear();
    out.baseline = std::move(baseline);
    out.profile = std::move(profile);
    return out;
}

std::string compare_report_text(const CompareReport& report) {
    const QueryReport& b = report.baseline;
    const QueryReport& n = report.profile;
    std::string out =
        fmt::format("tiles={}->{} matched={}/{}->{}/{} spanCycles={}->{} spanChange=", b.tile_count,
                    n.tile_count, b.matched_sample_count, b.sample_count, n.matched_sample_count,
                    n.sample_count, b.profile_span_cycles, n.profile_span_cycles);
    append_change(out, report.span_change);
    out += " spanRatio=";
    append_ratio(out, nullptr, b.profile_span_cycles, n.profile_span_cycles);
    // When both clocks are zero and equal, neither branch prints anything about milliseconds.
    if (report.milliseconds_comparable()) {
        fmt::format_to(std::back_inserter(out), " spanMs={:.6f}->{:.6f}", b.profile_span_ms,
                       n.profile_span_ms);
    } else if (b.clock_hz != n.clock_hz) {
        fmt::format_to(std::back_inserter(out), " clockHz={}->{} spanMs=not-comparable", b.clock_hz,
                       n.clock_hz);
    }
    out += '\n';
    for (const auto& g : report.groups) {
        out += "name=";
        text::append_quoted(out, g.name);
        append_cycles(out, "phase", &g, g.baseline_phase_cycles(), g.profile_phase_cycles(),
                      g.phase_change);
        append_cycles(out, "work", &g, g.baseline_work_cycles(), g.profile_work_cycles(),
                      g.work_change);
        out += '\n';
    }
    return out;
}

void limit_groups(CompareReport& report, std::optional<std::size_t> limit) {
    // A limit of 0 empties the list, and no limit keeps every group.
    if (limit && report.groups.size() > *limit) report.groups.resize(*limit);
}

// Growth from 0 counts once it reaches min_cycles. A pair where both sides are below min_cycles
// never counts. Otherwise growth must be strictly above the percent.
bool grew_beyond(const GrowthLimit& limit, std::uint64_t baseline, std::uint64_t value) {
    if (value <= baseline) return false;
    if (baseline == 0) return value >= limit.min_cycles;
    if (baseline < limit.min_cycles && value < limit.min_cycles) return false;
    // (value − baseline) ÷ baseline > percent ÷ 100, in integers: both products fit in 128 bits.
    __extension__ using Wide = unsigned __int128;
    // With 10% (10,000,000), baseline 1000 and value 1101, the growth is 101·100·10^6 =
    // 1.01·10^10, which is above 1000·10^7 = 10^10. A value of 1100 ties and is not growth.
    const Wide growth = static_cast<Wide>(value - baseline) * 100u * kMillion;
    return growth > static_cast<Wide>(baseline) * limit.percent_millionths;
}

// The span comes first if it grew, then the groups in the order of report.groups, tested on phase
// cycles only.
std::vector<Regression> regressions(const CompareReport& report, const GrowthLimit& limit) {
    std::vector<Regression> found;
    const std::uint64_t before = report.baseline.profile_span_cycles;
    const std::uint64_t after = report.profile.profile_span_cycles;
    if (grew_beyond(limit, before, after)) {
        std::string words;
        append_cycles(words, "span", nullptr, before, after, report.span_change);
        words.erase(0, 1);  // the blank that separates it in a line
        found.push_back({std::nullopt, std::move(words)});
    }
    for (const auto& g : report.groups) {
        if (!grew_beyond(limit, g.baseline_phase_cycles(), g.profile_phase_cycles())) continue;
        std::string words = "name=";
        text::append_quoted(words, g.name);
        append_cycles(words, "phase", &g, g.baseline_phase_cycles(), g.profile_phase_cycles(),
                      g.phase_change);
        found.push_back({g.name, std::move(words)});
    }
    return found;
}

std::string percent_text(std::uint64_t percent_millionths) {
    // For example, 12,500,000 becomes "12" plus the fraction 500000, which is padded to six digits
    // and stripped of trailing zeros to give "12.5".
    std::string out = std::to_string(percent_millionths / kMillion);
    if (std::uint64_t fraction = percent_millionths % kMillion; fraction != 0) {
        std::string digits = fmt::format("{:06}", fraction);
        digits.erase(digits.find_last_not_of('0') + 1);
        out += '.' + digits;
    }
    return out;
}

std::string regressions_summary(const std::vector<Regression>& found, const GrowthLimit& limit) {
    std::size_t groups = 0;
    bool span = false;
    for (const auto& r : found) {
        if (r.group) {
            ++groups;
        } else {
            span = true;
        }
    }
    // For example, this yields "phase cycles grew by more than 10% in 2 groups and the span".
    std::string out = fmt::format("phase cycles grew by more than {}% in ",
                                  percent_text(limit.percent_millionths));
    if (groups != 0)
        fmt::format_to(std::back_inserter(out), "{} group{}", groups, groups == 1 ? "" : "s");
    if (groups != 0 && span) out += " and ";
    if (span) out += "the span";
    return out;
}

std::string compare_report_json(const CompareReport& report) {
    // Without a limit the JSON has no overThreshold member.
    return report_json(report, nullptr, {});
}

std::string compare_report_json(const CompareReport& report, const GrowthLimit& limit,
                                const std::vector<Regression>& found) {
    return report_json(report, &limit, found);
}

namespace {

std::string report_json(const CompareReport& report, const GrowthLimit* limit,
                        const std::vector<Regression>& found) {
    std::string out;
    json::Writer json(out);
    // Members are written in a fixed order: the two totals, millisecondsComparable, the span
    // change and ratio, the groups, then overThreshold if a limit was given.
    json.begin_object();
    json.key("baseline");
    write_totals(json, report.baseline);
    json.key("profile");
    write_totals(json, report.profile);
    json.key("millisecondsComparable");
    json.value(report.milliseconds_comparable());
    json.key("spanCyclesChange");
    json.value(report.span_change.negative, report.span_change.magnitude);
    write_ratio(json, "spanCyclesRatio", nullptr, report.baseline.profile_span_cycles,
                report.profile.profile_span_cycles);
    json.key("groups");
    json.begin_array();
    for (const auto& group : report.groups) write_comparison(json, group);
    json.end_array();
    if (limit != nullptr) write_over_threshold(json, *limit, found);
    json.end_object();
    return out;
}

}  // namespace

}  // namespace zor::profile
