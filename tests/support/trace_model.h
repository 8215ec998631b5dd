#pragma once
// Reads a written trace back, independently of the writer, into one form both formats share:
// the Trace Event JSON through nlohmann, the protobuf trace through `protoc --decode` against
// the project's .proto. Along the way it checks what a viewer relies on: every lane's slices
// come in time order and never overlap, every begin has its end, every interned name is
// interned once before its use, every track is described before its events.

#include <cstdint>
#include <string>
#include <vector>

namespace zor::testing {

struct Slice {
    std::string track;        // the track's name: "tile 3"
    unsigned lane = 0;        // which of the tracks of that name, in order of their first slice
    std::string name;         // the operation
    std::string cat;          // the kind
    std::uint64_t start = 0;  // nanoseconds
    std::uint64_t end = 0;
    // "phase=1 epoch=0 kernel=conv" and " layer=enc.0" for each metadata argument.
    std::string args;

    bool operator==(const Slice&) const = default;
};

struct Trace {
    std::string device;               // the device track's name
    std::string labels;               // its labels joined by ", "
    std::vector<std::string> tracks;  // every lane track's name, in the order viewers sort them
    std::vector<Slice> slices;        // in the order written (by begin)
};

// Parses Trace Event JSON; a parse failure or a malformed event fails the calling test.
Trace read_trace_event(const std::string& json);

// Decodes a protobuf trace with protoc; failures fail the calling test.
Trace read_perfetto(const std::string& bytes);

// protoc's text form of a protobuf trace.
std::string decode_perfetto_text(const std::string& bytes);

}  // namespace zor::testing
