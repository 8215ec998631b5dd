// The protobuf trace format: a `Trace` of `TracePacket`s on one packet sequence, a track
// descriptor for the device and one per tile lane, a slice begin and a slice end track event
// per sample, event names and categories interned once.
//
// Written by hand over the field numbers below rather than through generated message classes:
// every event is a few fixed fields plus bytes that only depend on the step, worked out once
// per step, so a sample costs a handful of appends and no message object. The messages and
// numbers written are the ones of cli/profile_export_trace.proto, which the tests decode the
// output with. Field numbers as in the upstream protos at tag v58.2:
//   protos/perfetto/trace/trace.proto                        Trace.packet 1
//   protos/perfetto/trace/trace_packet.proto                 TracePacket timestamp 8,
//       trusted_packet_sequence_id 10, track_event 11, interned_data 12, sequence_flags 13
//       (SEQ_INCREMENTAL_STATE_CLEARED 1, SEQ_NEEDS_INCREMENTAL_STATE 2), track_descriptor 60
//   protos/perfetto/trace/track_event/track_event.proto      TrackEvent category_iids 3,
//       debug_annotations 4, type 9 (TYPE_SLICE_BEGIN 1, TYPE_SLICE_END 2), name_iid 10,
//       track_uuid 11; EventCategory and EventName iid 1, name 2
//   protos/perfetto/trace/interned_data/interned_data.proto  InternedData event_categories 1,
//       event_names 2
//   protos/perfetto/trace/track_event/track_descriptor.proto TrackDescriptor uuid 1, name 2,
//       parent_uuid 5, child_ordering 11 (EXPLICIT 3), sibling_order_rank 12, description 14,
//       sibling_merge_behavior 15 (SIBLING_MERGE_BEHAVIOR_BY_TRACK_NAME 1)
//   protos/perfetto/trace/track_event/debug_annotation.proto DebugAnnotation uint_value 3,
//       string_value 6, name 10, dict_entries 11

#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/profile_export_tracks.h"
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
constexpr std::uint32_t kIid = 1;
constexpr std::uint32_t kInternedName = 2;

constexpr std::uint32_t kUuid = 1;
constexpr std::uint32_t kTrackName = 2;
constexpr std::uint32_t kParentUuid = 5;
constexpr std::uint32_t kChildOrdering = 11;
constexpr std::uint32_t kSiblingOrderRank = 12;
constexpr std::uint32_t kDescription = 14;
constexpr std::uint32_t kSiblingMergeBehavior = 15;

constexpr std::uint32_t kUintValue = 3;
constexpr std::uint32_t kStringValue = 6;
constexpr std::uint32_t kAnnotationName = 10;
constexpr std::uint32_t kDictEntries = 11;
}  // namespace field

constexpr std::uint64_t kIncrementalStateCleared = 1;
constexpr std::uint64_t kNeedsIncrementalState = 2;
constexpr std::uint64_t kSliceBegin = 1;
constexpr std::uint64_t kSliceEnd = 2;
constexpr std::uint64_t kExplicitChildOrdering = 3;
constexpr std::uint64_t kMergeByTrackName = 1;

constexpr std::uint64_t kSequence = 1;
constexpr std::uint64_t kDeviceUuid = 1;

void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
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

std::string uint_annotation(std::string_view name, std::uint64_t value) {
    std::string annotation;
    put_text(annotation, field::kAnnotationName, name);
    put_uint(annotation, field::kUintValue, value);
    return annotation;
}

std::string string_annotation(std::string_view name, std::string_view value) {
    std::string annotation;
    put_text(annotation, field::kAnnotationName, name);
    put_text(annotation, field::kStringValue, value);
    return annotation;
}

// What the slice begin of every sample of a step holds after its type and track: categories,
// name and arguments, and what must be interned on the step's first use.
struct StepEvent {
    std::uint64_t name_iid = 0;
    std::uint64_t category_iid = 0;
    std::string_view category;
    std::string fields;
};

StepEvent step_event(const package::ProfileStep& step, std::uint64_t name_iid) {
    StepEvent event;
    event.name_iid = name_iid;
    // One category per kind, whatever number the step holds.
    event.category_iid = static_cast<std::uint64_t>(profile::kind_of(step)) + 1;
    event.category = profile::kind_name(step);
    put_uint(event.fields, field::kCategoryIids, event.category_iid);
    put_uint(event.fields, field::kNameIid, name_iid);
    put_bytes(event.fields, field::kDebugAnnotations, uint_annotation("phase", step.phase));
    put_bytes(event.fields, field::kDebugAnnotations, uint_annotation("epoch", step.epoch));
    put_bytes(event.fields, field::kDebugAnnotations, string_annotation("kernel", step.kernel));
    if (!step.metadata.empty()) {
        const std::vector<std::string> keys = metadata_keys(step);
        std::string metadata;
        put_text(metadata, field::kAnnotationName, "metadata");
        for (std::size_t i = 0; i < keys.size(); ++i) {
            put_bytes(metadata, field::kDictEntries,
                      string_annotation(keys[i], step.metadata[i].value));
        }
        put_bytes(event.fields, field::kDebugAnnotations, metadata);
    }
    return event;
}

class PerfettoWriter final : public SliceVisitor {
  public:
    PerfettoWriter(const package::ProfileReport& report, const ExportSelection& selection,
                   TraceOutput& output)
        : out_(output) {
        // One name iid per distinct operation text, in order of the steps.
        std::unordered_map<std::string_view, std::uint64_t> name_iids;
        steps_.resize(report.step_slots());
        for (std::size_t slot = 0; slot < steps_.size(); ++slot) {
            if (slot >= selection.steps.size() || !selection.steps[slot]) continue;
            const package::ProfileStep& step = report.step_in_slot(slot);
            auto [at, added] = name_iids.try_emplace(step.operation, names_.size() + 1);
            if (added) names_.push_back(step.operation);
            steps_[slot] = step_event(step, at->second);
        }
        name_interned_.assign(names_.size() + 1, false);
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
        const StepEvent& step = steps_[step_slot];
        std::string& event = scratch_;
        event.clear();
        put_uint(event, field::kType, kSliceBegin);
        put_uint(event, field::kTrackUuid, uuid_of(lane));
        event += step.fields;
        packet_.clear();
        put_uint(packet_, field::kTimestamp, start_ns);
        put_uint(packet_, field::kSequenceId, kSequence);
        put_bytes(packet_, field::kTrackEvent, event);
        intern(step);
        put_uint(packet_, field::kSequenceFlags, kNeedsIncrementalState);
        emit_packet();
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
        std::string& event = scratch_;
        event.clear();
        put_uint(event, field::kType, kSliceEnd);
        put_uint(event, field::kTrackUuid, uuid);
        packet_.clear();
        put_uint(packet_, field::kTimestamp, end_ns);
        put_uint(packet_, field::kSequenceId, kSequence);
        put_bytes(packet_, field::kTrackEvent, event);
        put_uint(packet_, field::kSequenceFlags, kNeedsIncrementalState);
        emit_packet();
    }

    // The step's name and category, on the packet of their first use.
    void intern(const StepEvent& step) {
        const bool name_new = !name_interned_[step.name_iid];
        const bool category_new = !category_interned_[step.category_iid];
        if (!name_new && !category_new) return;
        std::string data;
        if (category_new) {
            put_bytes(data, field::kEventCategories, interned(step.category_iid, step.category));
            category_interned_[step.category_iid] = true;
        }
        if (name_new) {
            put_bytes(data, field::kEventNames, interned(step.name_iid, names_[step.name_iid - 1]));
            name_interned_[step.name_iid] = true;
        }
        put_bytes(packet_, field::kInternedData, data);
    }

    void emit_packet() { put_bytes(out_.text, field::kTracePacket, packet_); }

    TraceOutput& out_;
    std::vector<StepEvent> steps_;
    std::vector<std::string_view> names_;                                // by name iid - 1
    std::vector<bool> name_interned_;                                    // by name iid
    std::vector<bool> category_interned_ = std::vector<bool>(5, false);  // by category iid
    using Pending = std::pair<std::uint64_t, std::uint64_t>;             // (end, track uuid)
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending_;
    std::string packet_;
    std::string scratch_;
};

}  // namespace

std::optional<ExportSummary> write_perfetto(package::ProfileReport& report,
                                            const ExportSelection& selection, TraceOutput& output) {
    PerfettoWriter writer(report, selection, output);
    writer.begin(report);
    return visit_slices(report, selection, writer);
}

}  // namespace zor::cli::trace_export
