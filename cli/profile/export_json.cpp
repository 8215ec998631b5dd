// The Trace Event format: one JSON object, {"traceEvents":[...],"displayTimeUnit":"ns",
// "otherData":{...}}, a begin and an end event ("ph":"B", "ph":"E") per sample and metadata
// events naming the device and its tile lanes. One event per line, so the head of a trace reads
// well.
//
// Not one complete event ("X", with "dur"): a viewer works out its end as ts + dur in floating
// point, which often lands a little past the start of the next sample (11.362 + 2.162 is
// 13.524000000000001), and then nests that sample inside this one. An end event carries the
// very text of the next start, so samples that touch meet exactly.
//
// A viewer that orders a begin and an end at one time by their names and arguments (the end
// first when they differ, the begin first when they are the same: an empty slice) must see the
// end of a sample differ from the begin of a next sample of the same step: an end names the
// slice and nothing more. An empty sample's end repeats its arguments, so it opens before it
// closes; it is alone on its lane at its instant (export_tracks.h).

#include <charconv>
#include <string>
#include <vector>

#include "cli/profile/export_tracks.h"
#include "common/json_writer.h"
#include "profile/query.h"

namespace zor::cli::trace_export {

namespace {

// The device is the one process of the trace; lane tracks are its threads, numbered from 1.
constexpr std::string_view kPid = "1";

void append_number(std::string& out, std::uint64_t value) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

std::uint64_t tid_of(const LaneTrack& track) {
    return std::uint64_t{track.number} + 1;
}

// What every sample of a step repeats, written once per step: each event up to its thread id,
// and the arguments to the end of the event.
struct StepText {
    std::string begin;  // {"name":...,"cat":...,"ph":"B","pid":1,"tid":
    std::string end;    // {"name":...,"ph":"E","pid":1,"tid":
    std::string tail;   // ,"args":{...}}
};

constexpr std::string_view kEventEnd = "}";

StepText step_text(const package::ProfileStep& step) {
    StepText text;
    std::string name = "{\"name\":";
    json::append_string(name, step.operation);
    text.begin = name + ",\"cat\":";
    json::append_string(text.begin, profile::kind_name(step));
    text.begin += ",\"ph\":\"B\",\"pid\":";
    text.begin += kPid;
    text.begin += ",\"tid\":";
    text.end = name + ",\"ph\":\"E\",\"pid\":";
    text.end += kPid;
    text.end += ",\"tid\":";

    std::string args;
    json::Writer json(args, json::Layout::Compact);
    json.begin_object();
    json.member("phase", step.phase);
    json.member("epoch", step.epoch);
    json.member("kernel", std::string_view(step.kernel));
    if (!step.metadata.empty()) {
        const std::vector<std::string> keys = metadata_keys(step);
        json.key("metadata");
        json.begin_object();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            json.member(keys[i], std::string_view(step.metadata[i].value));
        }
        json.end_object();
    }
    json.end_object();
    text.tail = ",\"args\":" + args + "}";
    return text;
}

class TraceEventWriter final : public SliceVisitor {
  public:
    TraceEventWriter(const package::ProfileReport& report, const ExportSelection& selection,
                     TraceOutput& output)
        : out_(output) {
        steps_.resize(report.step_slots());
        for (std::size_t slot = 0; slot < steps_.size(); ++slot) {
            if (slot < selection.steps.size() && selection.steps[slot]) {
                steps_[slot] = step_text(report.step_in_slot(slot));
            }
        }
    }

    void begin(const package::ProfileReport& report) {
        std::string& out = out_.text;
        out += "{\"traceEvents\":[\n";
        metadata_event("process_name", 0, "name", kDeviceName);
        std::string labels;
        for (const std::string& label : device_labels(report)) {
            if (!labels.empty()) labels += ',';
            labels += label;
        }
        metadata_event("process_labels", 0, "labels", labels);
    }

    bool track(const LaneTrack& track) override {
        std::string name = "tile " + std::to_string(track.physical_tile);
        metadata_event("thread_name", tid_of(track), "name", name);
        std::string& out = out_.text;
        out += ",\n";
        json::Writer json(out, json::Layout::Compact);
        json.begin_object();
        json.member("name", "thread_sort_index");
        json.member("ph", "M");
        json.member("pid", 1);
        json.member("tid", tid_of(track));
        json.key("args");
        json.begin_object();
        json.member("sort_index", tid_of(track));
        json.end_object();
        json.end_object();
        return out_.maybe_flush();
    }

    bool slice(const LaneTrack& track, std::uint64_t start_ns, std::uint64_t end_ns,
               std::size_t step_slot) override {
        const StepText& step = steps_[step_slot];
        std::string& out = out_.text;
        const std::uint64_t tid = tid_of(track);
        out += ",\n";
        out += step.begin;
        append_number(out, tid);
        out += ",\"ts\":";
        append_microseconds(out, start_ns);
        out += step.tail;
        out += ",\n";
        out += step.end;
        append_number(out, tid);
        out += ",\"ts\":";
        append_microseconds(out, end_ns);
        out += end_ns == start_ns ? std::string_view(step.tail) : kEventEnd;
        return out_.maybe_flush();
    }

    void end(const package::ProfileReport& report, const ExportSummary& summary) {
        std::string& out = out_.text;
        out += "\n],\"displayTimeUnit\":\"ns\",\"otherData\":";
        json::Writer json(out, json::Layout::Compact);
        json.begin_object();
        json.member("clockHz", report.clock_hz);
        if (report.clock_hz == 0) json.member("clockNote", kUnknownClockNote);
        json.member("tiles", report.tiles.size());
        json.member("samples", summary.samples);
        json.member("tracks", summary.tracks);
        json.end_object();
        out += "}\n";
    }

  private:
    // The first event of the array has no separator before it: the process name.
    void metadata_event(std::string_view name, std::uint64_t tid, std::string_view arg,
                        std::string_view value) {
        std::string& out = out_.text;
        if (name != "process_name") out += ",\n";
        json::Writer json(out, json::Layout::Compact);
        json.begin_object();
        json.member("name", name);
        json.member("ph", "M");
        json.member("pid", 1);
        json.member("tid", tid);
        json.key("args");
        json.begin_object();
        json.member(arg, value);
        json.end_object();
        json.end_object();
    }

    TraceOutput& out_;
    std::vector<StepText> steps_;
};

}  // namespace

std::optional<ExportSummary> write_trace_event(package::ProfileReport& report,
                                               const ExportSelection& selection,
                                               TraceOutput& output) {
    TraceEventWriter writer(report, selection, output);
    writer.begin(report);
    auto summary = visit_slices(report, selection, writer);
    if (!summary) return std::nullopt;
    writer.end(report, *summary);
    return summary;
}

}  // namespace zor::cli::trace_export
