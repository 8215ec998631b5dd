// The protobuf trace format: a `Trace` of `TracePacket`s on one packet sequence, a track
// descriptor for the device and one per tile lane, a slice begin and a slice end track event
// per sample; event names, categories, argument names and text values interned once.
//
// Written by hand over the field numbers below rather than through generated message classes:
// every event is a few fixed fields plus bytes that only depend on the step, worked out once
// per step, so a sample costs a handful of appends and no message object. The messages and
// numbers written are the ones of cli/profile/export_trace.proto, which the tests decode the
// output with. Field numbers as in the upstream protos at tag v58.2:
//   protos/perfetto/trace/trace.proto                        Trace.packet 1
//   protos/perfetto/trace/trace_packet.proto                 TracePacket timestamp 8,
//       trusted_packet_sequence_id 10, track_event 11, interned_data 12, sequence_flags 13
//       (SEQ_INCREMENTAL_STATE_CLEARED 1, SEQ_NEEDS_INCREMENTAL_STATE 2), track_descriptor 60
//   protos/perfetto/trace/track_event/track_event.proto      TrackEvent category_iids 3,
//       debug_annotations 4, type 9 (TYPE_SLICE_BEGIN 1, TYPE_SLICE_END 2), name_iid 10,
//       track_uuid 11; EventCategory and EventName iid 1, name 2
//   protos/perfetto/trace/interned_data/interned_data.proto  InternedData event_categories 1,
//       event_names 2, debug_annotation_names 3, debug_annotation_string_values 29
//   protos/perfetto/trace/profiling/profile_common.proto     InternedString iid 1, str 2
//   protos/perfetto/trace/track_event/track_descriptor.proto TrackDescriptor uuid 1, name 2,
//       parent_uuid 5, child_ordering 11 (EXPLICIT 3), sibling_order_rank 12, description 14,
//       sibling_merge_behavior 15 (SIBLING_MERGE_BEHAVIOR_BY_TRACK_NAME 1)
//   protos/perfetto/trace/track_event/debug_annotation.proto DebugAnnotation name_iid 1,
//       uint_value 3, string_value_iid 17; DebugAnnotationName iid 1, name 2

#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/profile/export_tracks.h"
#include "common/text.h"
#include "profile/query.h"

namespace zor::cli::trace_export {

namespace {

// Wire types.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kBytes = 2;

namespace field {
constexpr std::uint32_t kTracePacket = 1;

constexpr std::uint32_t kTimestamp = 8;
constexpr std::uint32_t kSequenceId = 10;
constexpr std::uint32_t kTrackEvent = 11;
constexpr std::uint32_t kInternedData = 12;
constexpr std::uint32_t kSequenceFlags = 13;
constexpr std::uint32_t kTrackDescriptor = 60;

constexpr std::uint32_t kCategoryIids = 3;
constexpr std::uint32_t kDebugAnnotations = 4;
constexpr std::uint32_t kType = 9;
constexpr std::uint32_t kNameIid = 10;
constexpr std::uint32_t kTrackUuid = 11;

constexpr std::uint32_t kEventCategories = 1;
constexpr std::uint32_t kEventNames = 2;
constexpr std::uint32_t kAnnotationNames = 3;
constexpr std::uint32_t kAnnotationStrings = 29;
constexpr std::uint32_t kIid = 1;
constexpr std::uint32_t kInternedName = 2;  // also InternedString.str

constexpr std::uint32_t kUuid = 1;
constexpr std::uint32_t kTrackName = 2;
constexpr std::uint32_t kParentUuid = 5;
constexpr std::uint32_t kChildOrdering = 11;
constexpr std::uint32_t kSiblingOrderRank = 12;
constexpr std::uint32_t kDescription = 14;
constexpr std::uint32_t kSiblingMergeBehavior = 15;

constexpr std::uint32_t kAnnotationNameIid = 1;
constexpr std::uint32_t kUintValue = 3;
constexpr std::uint32_t kStringValueIid = 17;
}  // namespace field

constexpr std::uint64_t kIncrementalStateCleared = 1;
constexpr std::uint64_t kNeedsIncrementalState = 2;
constexpr std::uint64_t kSliceBegin = 1;
constexpr std::uint64_t kSliceEnd = 2;
constexpr std::uint64_t kExplicitChildOrdering = 3;
constexpr std::uint64_t kMergeByTrackName = 1;

constexpr std::uint64_t kSequence = 1;
constexpr std::uint64_t kDeviceUuid = 1;

// A few fields of an event, put together on the stack and appended at once: the per-sample
// path appends whole pieces, never single bytes.
class Fields {
  public:
    void varint(std::uint64_t value) {
        while (value >= 0x80) {
            data_[size_++] = static_cast<char>((value & 0x7f) | 0x80);
            value >>= 7;
        }
        data_[size_++] = static_cast<char>(value);
    }
    void uint(std::uint32_t number, std::uint64_t value) {
        varint(std::uint64_t{number} << 3 | kVarint);
        varint(value);
    }
    // The key and length of a bytes field whose content follows elsewhere.
    void bytes_header(std::uint32_t number, std::size_t length) {
        varint(std::uint64_t{number} << 3 | kBytes);
        varint(length);
    }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }

  private:
    char data_[64];  // room for six keys and varints: more than any caller puts in
    std::size_t size_ = 0;
};

void put_varint(std::string& out, std::uint64_t value) {
    Fields fields;
    fields.varint(value);
    out += fields.view();
}

void put_uint(std::string& out, std::uint32_t number, std::uint64_t value) {
    put_varint(out, std::uint64_t{number} << 3 | kVarint);
    put_varint(out, value);
}

void put_bytes(std::string& out, std::uint32_t number, std::string_view bytes) {
    put_varint(out, std::uint64_t{number} << 3 | kBytes);
    put_varint(out, bytes.size());
    out += bytes;
}

// A string field holds UTF-8 only: whatever is not becomes U+FFFD, as in every other output.
void put_text(std::string& out, std::uint32_t number, std::string_view text) {
    if (text::valid_utf8(text)) {
        put_bytes(out, number, text);
    } else {
        put_bytes(out, number, text::lossy_utf8(text));
    }
}

std::string interned(std::uint64_t iid, std::string_view name) {
    std::string entry;
    put_uint(entry, field::kIid, iid);
    put_text(entry, field::kInternedName, name);
    return entry;
}

// One table of interned strings: an iid (from 1) per distinct string, and whether its entry
// has been written yet.
class Interner {
  public:
    explicit Interner(std::uint32_t table) : table_(table) {}

    std::uint64_t iid(std::string_view text) {
        auto [at, added] = iids_.try_emplace(std::string(text), texts_.size() + 1);
        if (added) {
            texts_.emplace_back(text);
            written_.push_back(false);
        }
        return at->second;
    }
    // Appends the InternedData entry of `iid` unless it was written before.
    void write_once(std::string& data, std::uint64_t iid) {
        if (written_[iid - 1]) return;
        written_[iid - 1] = true;
        put_bytes(data, table_, interned(iid, texts_[iid - 1]));
    }

  private:
    std::uint32_t table_;
    std::unordered_map<std::string, std::uint64_t> iids_;
    std::vector<std::string> texts_;
    std::vector<bool> written_;
};

// What the slice begin of every sample of a step holds after its type and track (categories,
// name and arguments), and the interned strings it refers to, written on the step's first use.
struct StepEvent {
    std::string fields;
    std::vector<std::pair<Interner*, std::uint64_t>> uses;
    bool used = false;
};

class PerfettoWriter final : public SliceVisitor {
  public:
    PerfettoWriter(const package::ProfileReport& report, const ExportSelection& selection,
                   TraceOutput& output)
        : out_(output) {
        steps_.resize(report.step_slots());
        for (std::size_t slot = 0; slot < steps_.size(); ++slot) {
            if (slot >= selection.steps.size() || !selection.steps[slot]) continue;
            steps_[slot] = step_event(report.step_in_slot(slot));
        }
    }

    void begin(const package::ProfileReport& report) {
        std::string description;
        for (const std::string& label : device_labels(report)) {
            if (!description.empty()) description += ", ";
            description += label;
        }
        std::string& track = scratch_;
        track.clear();
        put_uint(track, field::kUuid, kDeviceUuid);
        put_text(track, field::kTrackName, kDeviceName);
        put_uint(track, field::kChildOrdering, kExplicitChildOrdering);
        put_text(track, field::kDescription, description);
        packet_.clear();
        put_uint(packet_, field::kSequenceId, kSequence);
        put_uint(packet_, field::kSequenceFlags, kIncrementalStateCleared);
        put_bytes(packet_, field::kTrackDescriptor, track);
        emit_packet();
    }

    bool track(const LaneTrack& lane) override {
        std::string& track = scratch_;
        track.clear();
        put_uint(track, field::kUuid, uuid_of(lane));
        put_text(track, field::kTrackName, "tile " + std::to_string(lane.physical_tile));
        put_uint(track, field::kParentUuid, kDeviceUuid);
        // Tracks in tile order whatever their names sort as; the lanes of a tile merge.
        put_uint(track, field::kSiblingOrderRank,
                 std::min<std::uint64_t>(lane.number, std::numeric_limits<std::int32_t>::max()));
        put_uint(track, field::kSiblingMergeBehavior, kMergeByTrackName);
        packet_.clear();
        put_uint(packet_, field::kSequenceId, kSequence);
        put_bytes(packet_, field::kTrackDescriptor, track);
        emit_packet();
        return out_.maybe_flush();
    }

    bool slice(const LaneTrack& lane, std::uint64_t start_ns, std::uint64_t end_ns,
               std::size_t step_slot) override {
        // Ends due by this start go first, so the sequence stays in time order within a tile.
        while (!pending_.empty() && pending_.top().first <= start_ns) {
            slice_end(pending_.top().first, pending_.top().second);
            pending_.pop();
        }
        StepEvent& step = steps_[step_slot];
        interned_.clear();
        intern(step);
        Fields event;
        event.uint(field::kType, kSliceBegin);
        event.uint(field::kTrackUuid, uuid_of(lane));
        Fields head;
        head.uint(field::kTimestamp, start_ns);
        head.uint(field::kSequenceId, kSequence);
        head.bytes_header(field::kTrackEvent, event.size() + step.fields.size());
        Fields tail;
        tail.uint(field::kSequenceFlags, kNeedsIncrementalState);
        Fields packet;
        packet.bytes_header(field::kTracePacket, head.size() + event.size() + step.fields.size() +
                                                     interned_.size() + tail.size());
        std::string& out = out_.text;
        out += packet.view();
        out += head.view();
        out += event.view();
        out += step.fields;
        out += interned_;
        out += tail.view();
        pending_.emplace(end_ns, uuid_of(lane));
        return out_.maybe_flush();
    }

    bool end_tile() override {
        while (!pending_.empty()) {
            slice_end(pending_.top().first, pending_.top().second);
            pending_.pop();
        }
        return out_.maybe_flush();
    }

  private:
    static std::uint64_t uuid_of(const LaneTrack& lane) { return kDeviceUuid + 1 + lane.number; }

    void slice_end(std::uint64_t end_ns, std::uint64_t uuid) {
        Fields event;
        event.uint(field::kType, kSliceEnd);
        event.uint(field::kTrackUuid, uuid);
        Fields head;
        head.uint(field::kTimestamp, end_ns);
        head.uint(field::kSequenceId, kSequence);
        head.bytes_header(field::kTrackEvent, event.size());
        Fields tail;
        tail.uint(field::kSequenceFlags, kNeedsIncrementalState);
        Fields packet;
        packet.bytes_header(field::kTracePacket, head.size() + event.size() + tail.size());
        std::string& out = out_.text;
        out += packet.view();
        out += head.view();
        out += event.view();
        out += tail.view();
    }

    // Every string of a step is interned once per trace: the step's name and category, its
    // arguments' names and text values (a kernel, a metadata value). Each sample then refers to
    // them by iid; the first packet that does carries them.
    StepEvent step_event(const package::ProfileStep& step) {
        StepEvent event;
        auto use = [&](Interner& table, std::string_view text) {
            std::uint64_t iid = table.iid(text);
            event.uses.emplace_back(&table, iid);
            return iid;
        };
        // One category per kind, whatever number the step holds.
        put_uint(event.fields, field::kCategoryIids, use(categories_, profile::kind_name(step)));
        put_uint(event.fields, field::kNameIid, use(names_, step.operation));
        auto number = [&](std::string_view name, std::uint64_t value) {
            std::string annotation;
            put_uint(annotation, field::kAnnotationNameIid, use(annotation_names_, name));
            put_uint(annotation, field::kUintValue, value);
            put_bytes(event.fields, field::kDebugAnnotations, annotation);
        };
        auto text = [&](std::string_view name, std::string_view value) {
            std::string annotation;
            put_uint(annotation, field::kAnnotationNameIid, use(annotation_names_, name));
            put_uint(annotation, field::kStringValueIid, use(strings_, value));
            put_bytes(event.fields, field::kDebugAnnotations, annotation);
        };
        number("phase", step.phase);
        number("epoch", step.epoch);
        text("kernel", step.kernel);
        // "metadata.layer": viewers show the arguments under "metadata" by their dotted names.
        const std::vector<std::string> keys = metadata_keys(step);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            text("metadata." + keys[i], step.metadata[i].value);
        }
        return event;
    }

    void intern(StepEvent& step) {
        if (step.used) return;
        step.used = true;
        std::string data;
        for (auto [table, iid] : step.uses) table->write_once(data, iid);
        if (!data.empty()) put_bytes(interned_, field::kInternedData, data);
    }

    void emit_packet() { put_bytes(out_.text, field::kTracePacket, packet_); }

    TraceOutput& out_;
    std::vector<StepEvent> steps_;
    Interner categories_{field::kEventCategories};
    Interner names_{field::kEventNames};
    Interner annotation_names_{field::kAnnotationNames};
    Interner strings_{field::kAnnotationStrings};
    using Pending = std::pair<std::uint64_t, std::uint64_t>;  // (end, track uuid)
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending_;
    std::string packet_;
    std::string scratch_;
    std::string interned_;  // the interned data of the packet being written
};

}  // namespace

std::optional<ExportSummary> write_perfetto(package::ProfileReport& report,
                                            const ExportSelection& selection, TraceOutput& output) {
    PerfettoWriter writer(report, selection, output);
    writer.begin(report);
    return visit_slices(report, selection, writer);
}

}  // namespace zor::cli::trace_export
