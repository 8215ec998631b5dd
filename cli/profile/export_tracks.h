#pragma once
// What both trace formats share: the time axis in nanoseconds, the lanes of a tile, the device's
// labels and the names of a step's metadata arguments.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/profile/profile_export.h"
#include "package/profile_report.h"

namespace zor::cli::trace_export {

// Cycles as nanoseconds at `clock_hz`, rounded to the nearest (halves up), so a later cycle
// never gets an earlier time. An unknown clock (0) writes one cycle as one nanosecond.
std::uint64_t cycles_to_ns(std::uint64_t cycles, std::uint64_t clock_hz);

// "1234.567": nanoseconds as microseconds with every digit that tells two values apart, and no
// trailing zeros ("2" for 2000 ns, "0.05" for 50 ns).
void append_microseconds(std::string& out, std::uint64_t ns);

inline constexpr std::string_view kDeviceName = "ZOR device";
inline constexpr std::string_view kUnknownClockNote =
    "clock unknown: one cycle is written as one nanosecond";

// The device's labels: its clock ("clock 1000000 Hz", or the unknown-clock note) and its
// number of tiles ("3 tiles"). No label holds a comma, which some viewers split labels at.
std::vector<std::string> device_labels(const package::ProfileReport& report);

// The argument names of a step's metadata entries, in step order: each entry's own name, and
// for a name that comes again "name#2", "name#3", ... so that no value hides another.
std::vector<std::string> metadata_keys(const package::ProfileStep& step);

// One lane of a tile: a track of its own, named after the tile.
struct LaneTrack {
    std::uint32_t physical_tile = 0;
    std::uint32_t lane = 0;    // 0 for the first lane of the tile
    std::uint32_t number = 0;  // 0, 1, ... over the whole trace, in order of first use
};

// What a format does with the slices. Returning false stops the walk (the output failed).
class SliceVisitor {
  public:
    virtual ~SliceVisitor() = default;
    // A lane used for the first time, before its first slice.
    virtual bool track(const LaneTrack& track) = 0;
    // One selected sample: [start_ns, end_ns) on its lane, the step by its slot.
    virtual bool slice(const LaneTrack& track, std::uint64_t start_ns, std::uint64_t end_ns,
                       std::size_t step_slot) = 0;
    // After the last slice of a tile (of one tile entry of the report).
    virtual bool end_tile() { return true; }
};

// Walks the selected samples: tiles by physical tile number (entries with the same number in
// report order), each tile's samples in time order (start, then the shorter first), each on the
// first lane that is free at its start. Slices on one lane therefore never overlap, and each
// lane gets its slices in time order. An empty sample takes a lane free before its instant and
// is alone there at that instant (no slice ends or begins beside it). Sorts each visited tile's
// samples in place. The number of slices visited, or none when the visitor stopped the walk.
std::optional<ExportSummary> visit_slices(package::ProfileReport& report,
                                          const ExportSelection& selection, SliceVisitor& visitor);

// The two formats.
std::optional<ExportSummary> write_trace_event(package::ProfileReport& report,
                                               const ExportSelection& selection,
                                               TraceOutput& output);
std::optional<ExportSummary> write_perfetto(package::ProfileReport& report,
                                            const ExportSelection& selection, TraceOutput& output);

}  // namespace zor::cli::trace_export
