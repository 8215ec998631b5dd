/*
 * Reads a written trace back into the shared Trace model, in one of two formats, and records a
 * gtest failure for each rule the trace breaks. For JSON, read_trace_event parses with nlohmann,
 * takes device, labels and thread names from the "M" events, and then pairs each "B" with the next
 * "E" on its thread. For protobuf, read_perfetto runs protoc to get the text form and builds a
 * Node tree with parse_text_form. It then walks the packets, keeping interned-string tables, track
 * descriptors and a stack of open slices per track. Both readers number lanes and check overlaps
 * through one Lanes object per trace. On a failure they keep going where they can and return
 * whatever they have read so far.
 */
#include "tests/support/trace_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/process.h"

namespace zor::testing {

namespace {

// The lane numbers of one track name, in order of first use, and the last slice of each lane
// to check the next against.
class Lanes {
  public:
    // The lane's number among the tracks named `track`, given at its first use.
    unsigned index(const std::string& lane_id, const std::string& track) {
        // try_emplace inserts only on a lane's first use, so the track counter is bumped once per
        // lane. Lanes "7" and "9", both named "tile 3", get 0 and 1, and asking for "7" again
        // still returns 0. next_[track] starts at 0 for a name it has not seen.
        auto [at, added] = lanes_.try_emplace(lane_id, Lane{0, 0});
        if (added) at->second.index = next_[track]++;
        return at->second.index;
    }
    // Checks that a slice of the lane comes after the one before it and does not overlap it.
    void check(const std::string& lane_id, const std::string& track, std::uint64_t start,
               std::uint64_t end) {
        // Slices may touch but not overlap: with last_end 500, a slice starting at 500 passes and
        // one starting at 499 fails. last_end starts at 0, so a lane's first slice passes whatever
        // its start.
        Lane& lane = lanes_[lane_id];
        EXPECT_GE(start, lane.last_end) << track << " lane " << lane.index << ": a slice at "
                                        << start << " overlaps or precedes the one before it";
        EXPECT_LE(start, end) << track << ": a slice ends before it starts";
        // The end is stored even when a check has failed, so each later slice is compared only
        // with the one just before it.
        lane.last_end = end;
    }

  private:
    struct Lane {
        // Set once by index; it is only printed in check's messages.
        unsigned index;
        std::uint64_t last_end;
    };
    std::map<std::string, Lane> lanes_;
    // The next free lane number for each track name.
    std::map<std::string, unsigned> next_;
};

// Microseconds as written, back to nanoseconds.
std::uint64_t nanoseconds(const nlohmann::json& us) {
    // Rounds rather than truncates, so a ts read as 2.0009999 µs gives 2001 ns, not 2000.
    return static_cast<std::uint64_t>(std::llround(us.get<double>() * 1000.0));
}

// Builds the same text as annotation_args, so a JSON slice and a protobuf slice compare equal
// through Slice::operator==. Metadata keys are appended in the order items() gives them, which for
// nlohmann::json's default std::map objects is key order.
std::string json_args(const nlohmann::json& args) {
    std::string text = "phase=" + std::to_string(args.at("phase").get<std::uint64_t>()) +
                       " epoch=" + std::to_string(args.at("epoch").get<std::uint64_t>()) +
                       " kernel=" + args.at("kernel").get<std::string>();
    if (args.contains("metadata")) {
        for (const auto& [key, value] : args.at("metadata").items()) {
            text += " " + key + "=" + value.get<std::string>();
        }
    }
    return text;
}

// protoc's text form: nested "name {" ... "}" blocks and "name: value" fields.
struct Node {
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::pair<std::string, Node>> messages;

    // The first field named `name`, or "" when there is none; number turns that "" into 0.
    std::string get(const std::string& name) const {
        for (const auto& [key, value] : fields) {
            if (key == name) return value;
        }
        return "";
    }
    // Every value of a repeated field, in the order written.
    std::vector<std::string> all(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& [key, value] : fields) {
            if (key == name) out.push_back(value);
        }
        return out;
    }
    // The first child message named `name`, or nullptr. The pointer stays valid only while this
    // Node's messages vector is not added to.
    const Node* child(const std::string& name) const {
        for (const auto& [key, node] : messages) {
            if (key == name) return &node;
        }
        return nullptr;
    }
    std::vector<const Node*> children(const std::string& name) const {
        std::vector<const Node*> out;
        for (const auto& [key, node] : messages) {
            if (key == name) out.push_back(&node);
        }
        return out;
    }
};

// A quoted text-form string: C escapes, octal for bytes beyond ASCII.
std::string unquote(const std::string& quoted) {
    std::string out;
    // A value that is not a quoted string is returned as it stands, after the failure is recorded.
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
        ADD_FAILURE() << "not a string: " << quoted;
        return quoted;
    }
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        char c = quoted[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // Moves i onto the escape letter; the loop's ++i then steps past it.
        char e = quoted[++i];
        switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '"':
                out += '"';
                break;
            case '\'':
                out += '\'';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                if (e >= '0' && e <= '7') {
                    int value = 0;
                    std::size_t n = 0;
                    // Takes up to three octal digits starting at i. For "\101", n is 3 and value
                    // is 65; i += n - 1 leaves i on the last digit so that the loop's ++i moves
                    // past it.
                    for (; n < 3 && quoted[i + n] >= '0' && quoted[i + n] <= '7'; ++n) {
                        value = value * 8 + (quoted[i + n] - '0');
                    }
                    i += n - 1;
                    out += static_cast<char>(value);
                } else {
                    ADD_FAILURE() << "unknown escape \\" << e;
                }
        }
    }
    return out;
}

Node parse_text_form(const std::string& text) {
    Node root;
    // stack.back() is the message now being filled. A child's address stays valid because its
    // parent's messages vector grows again only after that child is closed and popped.
    std::vector<Node*> stack{&root};
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Indentation is dropped; nesting comes only from the "{" and "}" lines.
        line.erase(0, line.find_first_not_of(' '));
        if (line.empty()) continue;
        if (line == "}") {
            stack.pop_back();
        } else if (line.ends_with(" {")) {
            Node* parent = stack.back();
            parent->messages.emplace_back(line.substr(0, line.size() - 2), Node{});
            stack.push_back(&parent->messages.back().second);
        } else {
            std::size_t colon = line.find(": ");
            // Splits at the first ": ". A string value keeps its quotes for unquote, along with
            // any later ": " inside it.
            stack.back()->fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
    }
    EXPECT_EQ(stack.size(), 1u) << "unbalanced text form";
    return root;
}

std::uint64_t number(const std::string& text) {
    // An absent field, read as "" by Node::get, counts as 0.
    return text.empty() ? 0 : std::stoull(text);
}

using Interned = std::map<std::uint64_t, std::string>;

// Looks an iid up in its table; an iid never interned fails the test.
std::string lookup(const Interned& table, const std::string& iid, const char* what) {
    auto at = table.find(number(iid));
    if (at == table.end()) {
        ADD_FAILURE() << what << " " << iid << " used before it is interned";
        // Returns "?" so that the slice's args also fail to match what was expected.
        return "?";
    }
    return at->second;
}

std::string annotation_args(const Node& event, const Interned& names, const Interned& strings) {
    std::map<std::string, std::string> plain;
    std::string metadata;
    for (const Node* a : event.children("debug_annotations")) {
        std::string name = lookup(names, a->get("name_iid"), "argument name");
        // A uint_value, when present, wins over a string_value_iid. Only the interned string path
        // is looked up.
        std::string value = a->get("uint_value").empty()
                                ? lookup(strings, a->get("string_value_iid"), "argument value")
                                : a->get("uint_value");
        if (name.starts_with("metadata.")) {
            // Drops the 9 characters of "metadata." and keeps these in annotation order. Missing
            // plain arguments come out empty through plain[...].
            metadata += " " + name.substr(9) + "=" + value;
        } else {
            plain[name] = value;
        }
    }
    return "phase=" + plain["phase"] + " epoch=" + plain["epoch"] + " kernel=" + plain["kernel"] +
           metadata;
}

}  // namespace

Trace read_trace_event(const std::string& json) {
    Trace trace;
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& e) {
        ADD_FAILURE() << "not JSON: " << e.what();
        // With JSON that does not parse, the caller gets an empty Trace along with the failure.
        return trace;
    }
    EXPECT_EQ(doc.at("displayTimeUnit"), "ns");
    EXPECT_TRUE(doc.at("otherData").is_object());
    std::map<std::uint64_t, std::string> thread_names;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sort_index;  // (sort index, tid)
    std::vector<const nlohmann::json*> slices;
    // The first pass only sorts events, so thread names are all known before any slice is paired,
    // whatever the order of the metadata events.
    for (const auto& event : doc.at("traceEvents")) {
        const std::string ph = event.at("ph");
        EXPECT_EQ(event.at("pid"), 1);
        if (ph == "M") {
            const std::string name = event.at("name");
            const auto& args = event.at("args");
            if (name == "process_name") trace.device = args.at("name");
            if (name == "process_labels") {
                trace.labels = args.at("labels");
                // Viewers split labels at commas; the tests compare them as ", "-joined.
                std::string joined;
                // "a,b" becomes "a, b", the form the protobuf description holds.
                for (char c : trace.labels)
                    joined += c == ',' ? std::string(", ") : std::string(1, c);
                trace.labels = joined;
            }
            if (name == "thread_name") thread_names[event.at("tid")] = args.at("name");
            if (name == "thread_sort_index")
                sort_index.emplace_back(args.at("sort_index"), event.at("tid"));
        } else {
            EXPECT_TRUE(ph == "B" || ph == "E") << "event of phase " << ph;
            slices.push_back(&event);
        }
    }
    // Sorts by (sort index, tid), so two threads with equal indexes come out in tid order.
    std::sort(sort_index.begin(), sort_index.end());
    for (const auto& [index, tid] : sort_index) trace.tracks.push_back(thread_names[tid]);
    EXPECT_EQ(sort_index.size(), thread_names.size()) << "a thread without a sort index";

    // Each sample is a begin event followed by its end on the same thread, with the same name
    // and arguments; nothing begins on a lane while a slice is open there.
    Lanes lanes;
    // Each entry holds an index into trace.slices rather than a reference, because push_back may
    // reallocate while a slice is open.
    std::map<std::uint64_t, std::optional<std::size_t>> open;  // per thread: the slice begun
    for (const nlohmann::json* event : slices) {
        const std::uint64_t tid = event->at("tid");
        // In JSON each thread is one lane of its named track.
        const std::string lane_id = std::to_string(tid);
        EXPECT_TRUE(thread_names.contains(tid)) << "slice on an unnamed thread " << tid;
        if (event->at("ph") == "E") {
            if (!open[tid]) {
                ADD_FAILURE() << "an end without a begin on thread " << tid;
                continue;
            }
            Slice& slice = trace.slices[*open[tid]];
            open[tid].reset();
            slice.end = nanoseconds(event->at("ts"));
            EXPECT_EQ(event->at("name"), slice.name) << "an end names another slice";
            // An empty slice's end repeats the arguments; any other end has none.
            EXPECT_EQ(event->contains("args"), slice.end == slice.start);
            if (event->contains("args")) {
                EXPECT_EQ(json_args(event->at("args")), slice.args) << "an end's arguments differ";
            }
            // Checked at the end event, the first point at which both bounds are known.
            lanes.check(lane_id, slice.track, slice.start, slice.end);
            continue;
        }
        // The begin is still recorded, and it replaces the open entry, so the earlier slice is
        // never closed.
        EXPECT_FALSE(open[tid]) << "a slice begins inside another on thread " << tid;
        Slice slice;
        slice.track = thread_names[tid];
        slice.start = nanoseconds(event->at("ts"));
        slice.lane = lanes.index(lane_id, slice.track);
        slice.name = event->at("name");
        slice.cat = event->at("cat");
        slice.args = json_args(event->at("args"));
        open[tid] = trace.slices.size();
        trace.slices.push_back(std::move(slice));
    }
    // Every thread that saw a slice has an entry here, reset when its slice ended.
    for (const auto& [tid, begun] : open) EXPECT_FALSE(begun) << "unended slice on " << tid;
    return trace;
}

std::string decode_perfetto_text(const std::string& bytes) {
    process::Command protoc{
        ZOR_PROTOC,
        {"--decode=zor.trace.Trace", std::string("--proto_path=") + ZOR_SOURCE_DIR + "/cli/profile",
         "export_trace.proto"}};
    // protoc --decode reads the binary message from standard input and writes the text form to
    // standard output. The bytes are handed to run_captured for that.
    auto decoded = process::run_captured(protoc, bytes);
    if (!decoded) {
        ADD_FAILURE() << "protoc did not run";
        return "";
    }
    EXPECT_EQ(decoded->status, 0) << decoded->err;
    // Any warning on stderr fails the test, even when protoc exits with 0.
    EXPECT_EQ(decoded->err, "");
    return decoded->out;
}

Trace read_perfetto(const std::string& bytes) {
    Trace trace;
    const Node root = parse_text_form(decode_perfetto_text(bytes));

    struct TrackInfo {
        std::string name;
        std::uint64_t rank = 0;
    };
    // Lane tracks by uuid; the device track is kept apart in device_uuid.
    std::map<std::uint64_t, TrackInfo> tracks;
    // 0 means no device has been described yet; the device's own uuid must be non-zero for this to
    // hold.
    std::uint64_t device_uuid = 0;
    Interned names, categories, argument_names, strings;
    // A stack per track: an end closes the slice begun most recently.
    std::map<std::uint64_t, std::vector<std::size_t>> open;  // per track: begun slices
    std::map<std::uint64_t, std::uint64_t> last_time;        // per track
    Lanes lanes;
    bool first = true;
    for (const Node* packet : root.children("packet")) {
        EXPECT_EQ(packet->get("trusted_packet_sequence_id"), "1");
        // The first packet must carry "1", later packets with a track_event "2", and any other
        // packet no sequence_flags at all.
        EXPECT_EQ(packet->get("sequence_flags"), first                          ? "1"
                                                 : packet->child("track_event") ? "2"
                                                                                : "");
        first = false;
        if (const Node* interned = packet->child("interned_data")) {
            for (const Node* c : interned->children("event_categories")) {
                // try_emplace keeps the first entry for an iid. A second one is reported and does
                // not replace it.
                EXPECT_TRUE(
                    categories.try_emplace(number(c->get("iid")), unquote(c->get("name"))).second)
                    << "category interned twice";
            }
            for (const Node* n : interned->children("debug_annotation_names")) {
                EXPECT_TRUE(
                    argument_names.try_emplace(number(n->get("iid")), unquote(n->get("name")))
                        .second)
                    << "argument name interned twice";
            }
            for (const Node* n : interned->children("debug_annotation_string_values")) {
                EXPECT_TRUE(
                    strings.try_emplace(number(n->get("iid")), unquote(n->get("str"))).second)
                    << "string value interned twice";
            }
            for (const Node* n : interned->children("event_names")) {
                EXPECT_TRUE(
                    names.try_emplace(number(n->get("iid")), unquote(n->get("name"))).second)
                    << "name interned twice";
            }
        }
        if (const Node* d = packet->child("track_descriptor")) {
            const std::uint64_t uuid = number(d->get("uuid"));
            // A uuid already used by a lane track or by the device counts as described twice.
            EXPECT_FALSE(tracks.contains(uuid) || uuid == device_uuid) << "track described twice";
            // A descriptor without a parent is the device. Every other descriptor must name the
            // device as its parent.
            if (d->get("parent_uuid").empty()) {
                EXPECT_EQ(device_uuid, 0u) << "a second device";
                device_uuid = uuid;
                trace.device = unquote(d->get("name"));
                trace.labels = unquote(d->get("description"));
                EXPECT_EQ(d->get("child_ordering"), "EXPLICIT");
            } else {
                EXPECT_EQ(number(d->get("parent_uuid")), device_uuid);
                EXPECT_EQ(d->get("sibling_merge_behavior"), "SIBLING_MERGE_BEHAVIOR_BY_TRACK_NAME");
                tracks[uuid] = {unquote(d->get("name")), number(d->get("sibling_order_rank"))};
            }
        }
        const Node* event = packet->child("track_event");
        if (event == nullptr) continue;
        const std::uint64_t uuid = number(event->get("track_uuid"));
        const std::uint64_t time = number(packet->get("timestamp"));
        EXPECT_TRUE(tracks.contains(uuid)) << "event before its track " << uuid;
        // last_time starts at 0 for each track, so its first event passes.
        EXPECT_GE(time, last_time[uuid]) << "track " << uuid << " goes back in time";
        last_time[uuid] = time;
        const std::string type = event->get("type");
        if (type == "TYPE_SLICE_BEGIN") {
            EXPECT_TRUE(open[uuid].empty()) << "a slice begins inside another on one lane";
            const std::uint64_t name_iid = number(event->get("name_iid"));
            const auto category_iids = event->all("category_iids");
            EXPECT_EQ(category_iids.size(), 1u);
            // When this check fails, names[name_iid] inserts and returns "" so that reading can go
            // on.
            EXPECT_TRUE(names.contains(name_iid)) << "name used before it is interned";
            Slice slice;
            slice.track = tracks[uuid].name;
            slice.start = time;
            slice.lane = lanes.index(std::to_string(uuid), slice.track);
            slice.name = names[name_iid];
            // Uses the first category when there is any, even when the count check above has
            // failed.
            if (!category_iids.empty()) {
                EXPECT_TRUE(categories.contains(number(category_iids[0])));
                slice.cat = categories[number(category_iids[0])];
            }
            slice.args = annotation_args(*event, argument_names, strings);
            open[uuid].push_back(trace.slices.size());
            trace.slices.push_back(std::move(slice));
        } else {
            EXPECT_EQ(type, "TYPE_SLICE_END");
            if (open[uuid].empty()) {
                ADD_FAILURE() << "an end without a begin on track " << uuid;
                continue;
            }
            // Closes the most recently begun slice on the track and then checks it against the
            // lane's previous slice.
            Slice& slice = trace.slices[open[uuid].back()];
            open[uuid].pop_back();
            slice.end = time;
            lanes.check(std::to_string(uuid), slice.track, slice.start, slice.end);
        }
    }
    for (const auto& [uuid, begun] : open)
        EXPECT_TRUE(begun.empty()) << "unended slice on " << uuid;
    std::vector<std::pair<std::uint64_t, std::string>> ranked;
    // Ranks are sorted with names as the tie-break, so equal ranks come out alphabetically.
    for (const auto& [uuid, info] : tracks) ranked.emplace_back(info.rank, info.name);
    std::sort(ranked.begin(), ranked.end());
    for (const auto& [rank, name] : ranked) trace.tracks.push_back(name);
    return trace;
}

}  // namespace zor::testing
