#include "profile/report_output.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace zor::profile {

namespace {

// A streaming writer of the pretty JSON layout: two spaces per level, every member and element
// on its own line, empty containers written as `[]` and `{}`.
class PrettyJson {
  public:
    explicit PrettyJson(std::string& out) : out_(out) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    void key(std::string_view name) {
        next_line();
        text::append_json_string(out_, name);
        out_ += ": ";
        after_key_ = true;
    }

    void value(std::uint64_t v) {
        start_value();
        char buf[20];
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    }
    void value(double v) {
        start_value();
        text::append_json_double(out_, v);
    }
    void value(std::string_view v) {
        start_value();
        text::append_json_string(out_, v);
    }
    void null() {
        start_value();
        out_ += "null";
    }

    template <class T>
    void member(std::string_view name, const T& v) {
        key(name);
        value(v);
    }

  private:
    void open(char bracket) {
        start_value();
        out_ += bracket;
        empty_.push_back(true);
    }

    void close(char bracket) {
        bool was_empty = empty_.back();
        empty_.pop_back();
        if (!was_empty) {
            out_ += '\n';
            indent();
        }
        out_ += bracket;
    }

    // A value inside an array (or at the top) starts its own line; after a key it follows it.
    void start_value() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!empty_.empty()) next_line();
    }

    void next_line() {
        if (!empty_.back()) out_ += ',';
        empty_.back() = false;
        out_ += '\n';
        indent();
    }

    void indent() { out_.append(2 * empty_.size(), ' '); }

    std::string& out_;
    std::vector<bool> empty_;  // one per open container: nothing written in it yet
    bool after_key_ = false;
};

void write_group(PrettyJson& json, const GroupSummary& g) {
    json.begin_object();
    json.member("name", std::string_view(g.name));
    json.key("dimensions");
    json.begin_object();
    for (const auto& [name, value] : g.dimensions) json.member(name, std::string_view(value));
    json.end_object();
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

void write_sample(PrettyJson& json, const SampleRecord& s) {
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

std::string query_report_json(const QueryReport& report) {
    std::string out;
    PrettyJson json(out);
    json.begin_object();
    json.member("clockHz", report.clock_hz);
    json.member("tileCount", std::uint64_t{report.tile_count});
    json.member("sampleCount", std::uint64_t{report.sample_count});
    json.member("matchedSampleCount", std::uint64_t{report.matched_sample_count});
    json.member("profileSpanCycles", report.profile_span_cycles);
    json.member("profileSpanMs", report.profile_span_ms);
    json.key("atOffset");
    if (report.at_offset) {
        json.value(*report.at_offset);
    } else {
        json.null();
    }
    json.key("groups");
    json.begin_array();
    for (const auto& group : report.groups) write_group(json, group);
    json.end_array();
    json.key("samples");
    json.begin_array();
    for (const auto& sample : report.samples) write_sample(json, sample);
    json.end_array();
    json.end_object();
    return out;
}

std::string query_report_text(const QueryReport& report) {
    std::string out =
        fmt::format("tiles={} matched={}/{} spanCycles={} spanMs={:.6f}\n", report.tile_count,
                    report.matched_sample_count, report.sample_count, report.profile_span_cycles,
                    report.profile_span_ms);
    for (const auto& g : report.groups) {
        out += "name=";
        text::append_quoted(out, g.name);
        fmt::format_to(std::back_inserter(out),
                       " phases={} tiles={} samples={} phaseCycles={} workCycles={} p95={} "
                       "max={}\n",
                       g.phase_count, g.tile_count, g.sample_count, g.phase_cycles, g.work_cycles,
                       g.p95_cycles, g.maximum_cycles);
    }
    return out;
}

}  // namespace zor::profile
