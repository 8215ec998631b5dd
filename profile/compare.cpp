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

constexpr std::string_view kBaselineOnly = "baseline-only";
constexpr std::string_view kProfileOnly = "profile-only";
constexpr std::string_view kZeroBaseline = "zero-baseline";

std::uint64_t phase_cycles(const std::optional<GroupSummary>& g) {
    return g ? g->phase_cycles : 0;
}

std::uint64_t work_cycles(const std::optional<GroupSummary>& g) {
    return g ? g->work_cycles : 0;
}

GroupComparison compared(std::string name, std::optional<GroupSummary> baseline,
                         std::optional<GroupSummary> profile) {
    GroupComparison c{std::move(name), std::move(baseline), std::move(profile), {}, {}};
    c.phase_change = change(c.baseline_phase_cycles(), c.profile_phase_cycles());
    c.work_change = change(c.baseline_work_cycles(), c.profile_work_cycles());
    return c;
}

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
    fmt::format_to(std::back_inserter(out), " {}Cycles={}->{} {}Change=", name, baseline, value,
                   name);
    append_change(out, c);
    fmt::format_to(std::back_inserter(out), " {}Ratio=", name);
    append_ratio(out, group, baseline, value);
}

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

}  // namespace

Change change(std::uint64_t baseline, std::uint64_t value) {
    if (value >= baseline) return {false, value - baseline};
    return {true, baseline - value};
}

std::optional<double> ratio(std::uint64_t baseline, std::uint64_t value) {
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
    return baseline.clock_hz != 0 && baseline.clock_hz == profile.clock_hz;
}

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
    std::vector<bool> matched(baseline.groups.size(), false);
    out.groups.reserve(baseline.groups.size() + profile.groups.size());
    for (auto& g : profile.groups) {
        std::optional<GroupSummary> before;
        if (auto it = in_baseline.find(g.name); it != in_baseline.end()) {
            matched[it->second] = true;
            before = baseline.groups[it->second];
        }
        std::string name = g.name;
        out.groups.push_back(compared(std::move(name), std::move(before), std::move(g)));
    }
    for (std::size_t i = 0; i < baseline.groups.size(); ++i) {
        if (matched[i]) continue;
        std::string name = baseline.groups[i].name;
        out.groups.push_back(
            compared(std::move(name), std::move(baseline.groups[i]), std::nullopt));
    }
    std::ranges::sort(out.groups, compare_changes);
    if (limit && out.groups.size() > *limit) out.groups.resize(*limit);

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

std::string compare_report_json(const CompareReport& report) {
    std::string out;
    json::Writer json(out);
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
    json.end_object();
    return out;
}

}  // namespace zor::profile
