/*
 * Turns a QueryReport into one string, either pretty JSON or plain text lines. query_report_json
 * opens the top object and has write_totals_members add the totals. It then writes atOffset, an
 * array of group objects from write_group_json and an array of sample objects from write_sample.
 * query_report_text writes a header line, then a line per group and a line per sample, quoting
 * names with text::append_quoted.
 */
#include "profile/report_output.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "common/text.h"

namespace zor::profile {

// Members go out in a fixed order that the tests compare as whole strings. Dimensions follow the
// order their container yields them, and an empty one gives {}.
void write_group_json(json::Writer& json, const GroupSummary& g) {
    json.begin_object();
    json.member("name", std::string_view(g.name));
    json.key("dimensions");
    json.begin_object();
    for (const auto& [name, value] : g.dimensions) json.member(name, std::string_view(value));
    json.end_object();
    // The brace form rejects narrowing at compile time, so each field widened here must be
    // unsigned and no wider than 64 bits.
    json.member("sampleCount", std::uint64_t{g.sample_count});
    json.member("tileCount", std::uint64_t{g.tile_count});
    json.member("phaseCount", std::uint64_t{g.phase_count});
    json.member("phaseCycles", g.phase_cycles);
    json.member("phaseMs", g.phase_ms);
    json.member("workCycles", g.work_cycles);
    json.member("averageActiveTiles", g.average_active_tiles);
    json.member("meanCycles", g.mean_cycles);
    json.member("p50Cycles", std::uint64_t{g.p50_cycles});
    json.member("p95Cycles", std::uint64_t{g.p95_cycles});
    json.member("maximumCycles", std::uint64_t{g.maximum_cycles});
    json.member("firstOffset", g.first_offset);
    json.member("lastOffset", g.last_offset);
    json.end_object();
}

namespace {

// Metadata is an array of name/value objects rather than one object, so its order and any empty
// names survive, as the test's entry with an empty name and value shows.
void write_sample(json::Writer& json, const SampleRecord& s) {
    json.begin_object();
    json.member("physicalTile", std::uint64_t{s.physical_tile});
    json.member("offset", s.offset);
    json.member("duration", std::uint64_t{s.duration});
    json.member("phase", std::uint64_t{s.phase});
    json.member("epoch", std::uint64_t{s.epoch});
    json.member("kind", std::string_view(s.kind));
    json.member("operation", std::string_view(s.operation));
    json.member("kernel", std::string_view(s.kernel));
    json.key("metadata");
    json.begin_array();
    for (const auto& entry : s.metadata) {
        json.begin_object();
        json.member("name", std::string_view(entry.name));
        json.member("value", std::string_view(entry.value));
        json.end_object();
    }
    json.end_array();
    json.end_object();
}

}  // namespace

// Adds members only, with no braces of its own. query_report_json calls it right after opening the
// object, so the totals lead the document.
void write_totals_members(json::Writer& json, const QueryReport& report) {
    json.member("clockHz", report.clock_hz);
    json.member("tileCount", std::uint64_t{report.tile_count});
    json.member("sampleCount", std::uint64_t{report.sample_count});
    json.member("matchedSampleCount", std::uint64_t{report.matched_sample_count});
    json.member("profileSpanCycles", report.profile_span_cycles);
    json.member("profileSpanMs", report.profile_span_ms);
}

std::string query_report_json(const QueryReport& report) {
    std::string out;
    json::Writer json(out);
    json.begin_object();
    write_totals_members(json, report);
    json.key("atOffset");
    // A missing offset is written as null, which keeps the key in every report.
    if (report.at_offset) {
        json.value(*report.at_offset);
    } else {
        json.null();
    }
    json.key("groups");
    json.begin_array();
    for (const auto& group : report.groups) write_group_json(json, group);
    json.end_array();
    json.key("samples");
    json.begin_array();
    for (const auto& sample : report.samples) write_sample(json, sample);
    json.end_array();
    json.end_object();
    return out;
}

std::string query_report_text(const QueryReport& report) {
    // Fixed notation with six decimals: 1234.5678916 ms prints as 1234.567892 and 1e-7 as
    // 0.000000.
    std::string out =
        fmt::format("tiles={} matched={}/{} spanCycles={} spanMs={:.6f}\n", report.tile_count,
                    report.matched_sample_count, report.sample_count, report.profile_span_cycles,
                    report.profile_span_ms);
    // The text line leaves out dimensions, phaseMs, averageActiveTiles, meanCycles, p50 and both
    // offsets; those appear only in the JSON form.
    for (const auto& g : report.groups) {
        out += "name=";
        text::append_quoted(out, g.name);
        fmt::format_to(std::back_inserter(out),
                       " phases={} tiles={} samples={} phaseCycles={} workCycles={} p95={} "
                       "max={}\n",
                       g.phase_count, g.tile_count, g.sample_count, g.phase_cycles, g.work_cycles,
                       g.p95_cycles, g.maximum_cycles);
    }
    // Kind is written bare while operation and kernel are quoted, so an empty one still shows as a
    // pair of quotes. Metadata stays out of the text form.
    for (const auto& s : report.samples) {
        fmt::format_to(std::back_inserter(out),
                       "sample tile={} offset={} duration={} phase={} epoch={} kind={} operation=",
                       s.physical_tile, s.offset, s.duration, s.phase, s.epoch, s.kind);
        text::append_quoted(out, s.operation);
        out += " kernel=";
        text::append_quoted(out, s.kernel);
        out += '\n';
    }
    return out;
}

}  // namespace zor::profile
