#pragma once
// The parsed command line: one variant per subcommand.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "package/tile_memory.h"

namespace zor::cli {

using Path = std::filesystem::path;

enum class ProfileGroup { Kind = 0, Kernel = 1, Operation = 2, Phase = 3, Tile = 4, Metadata = 5 };
enum class ProfileSort {
    PhaseCycles = 0,
    WorkCycles = 1,
    MaximumCycles = 2,
    Samples = 3,
    Name = 4
};
enum class ProfileKind { Compute = 0, Exchange = 1, Synchronization = 2, Idle = 3 };

// The one spelling of an enumeration value on the command line.
template <class E>
struct EnumName {
    std::string_view name;
    E value;
};

// Each table lists every value in declaration order, which is also the order help shows; the
// parser accepts exactly these names and converts through the same table.
inline constexpr std::array<EnumName<ProfileGroup>, 6> kProfileGroupNames{{
    {"kind", ProfileGroup::Kind},
    {"kernel", ProfileGroup::Kernel},
    {"operation", ProfileGroup::Operation},
    {"phase", ProfileGroup::Phase},
    {"tile", ProfileGroup::Tile},
    {"metadata", ProfileGroup::Metadata},
}};
inline constexpr std::array<EnumName<ProfileSort>, 5> kProfileSortNames{{
    {"phase-cycles", ProfileSort::PhaseCycles},
    {"work-cycles", ProfileSort::WorkCycles},
    {"maximum-cycles", ProfileSort::MaximumCycles},
    {"samples", ProfileSort::Samples},
    {"name", ProfileSort::Name},
}};
inline constexpr std::array<EnumName<ProfileKind>, 4> kProfileKindNames{{
    {"compute", ProfileKind::Compute},
    {"exchange", ProfileKind::Exchange},
    {"synchronization", ProfileKind::Synchronization},
    {"idle", ProfileKind::Idle},
}};

// The value a name stands for (exact, case-sensitive); none for a name outside the table.
template <class E, std::size_t N>
constexpr std::optional<E> enum_from_name(const std::array<EnumName<E>, N>& table,
                                          std::string_view name) {
    for (const auto& entry : table) {
        if (entry.name == name) return entry.value;
    }
    return std::nullopt;
}

// The trace formats of profile-export.
enum class TraceFormat { TraceEvent = 0, Perfetto = 1 };
inline constexpr std::array<EnumName<TraceFormat>, 2> kTraceFormatNames{{
    {"trace-event", TraceFormat::TraceEvent},
    {"perfetto", TraceFormat::Perfetto},
}};

inline constexpr const char* kDefaultDevice = "/dev/zor0";

struct KernelCompile {
    Path source;
    std::optional<std::string> name;
    Path sdk;
    std::vector<std::string> flags;
};

struct ObjectInspect {
    Path object;
};

struct ObjectLink {
    std::vector<Path> objects;
    Path output;
    std::uint32_t base = package::kTileMemoryBase;
    std::string entry;
    std::vector<std::pair<std::string, std::uint32_t>> symbol;
};

struct PackageInspect {
    Path package;
    bool bindings = false;
    std::optional<std::uint32_t> tile;
};

struct ProfileInspect {
    Path profile;
};

struct ProfileRender {
    Path profile;
    Path output;
    std::optional<Path> baseline;  // a comparison page of the profile against this one
};

// What a profile command looks at and how it sums it up: the filters, the grouping, the sort
// and the group limit, built once from the command line by every profile command that takes
// them. The engine's query is made from it in one place (cli/profile/selection.h).
struct ProfileSelection {
    ProfileGroup group_by = ProfileGroup::Kernel;
    ProfileSort sort_by = ProfileSort::PhaseCycles;
    std::optional<ProfileKind> kind;
    std::optional<std::string> kernel;
    std::optional<std::string> operation_contains;
    std::vector<std::uint32_t> tile;
    std::vector<std::uint32_t> phase;
    // Metadata entries a step must hold, each NAME=VALUE exactly.
    std::vector<std::pair<std::string, std::string>> metadata;
    // The metadata name ProfileGroup::Metadata groups by; given exactly when grouping by it.
    std::optional<std::string> metadata_key;
    std::optional<std::uint64_t> at_offset;  // keep the samples running at this offset
    std::size_t limit = 20;                  // 0: no limit
};

struct ProfileQuery {
    Path profile;
    ProfileSelection selection;
    std::size_t samples = 0;  // the longest matching samples listed; 0: none
    bool json = false;
};

// Both profiles go through the same query as profile-query's; groups are ordered by their
// change, so there is no sort order to choose and the selection's stays at its default.
struct ProfileCompare {
    Path baseline;
    Path profile;
    ProfileSelection selection;
    bool json = false;
    // The gate: fail when phase cycles grew by more than this percentage, in millionths.
    std::optional<std::uint64_t> fail_above;
    // Groups under this many cycles on both sides are left out of the gate (none when absent:
    // the gate's own default).
    std::optional<std::uint64_t> min_cycles;
};

// Serves one profile to the viewer page over HTTP until interrupted.
struct ProfileServe {
    Path profile;
    std::optional<Path> baseline;        // served beside the profile, for the comparison view
    std::optional<std::string> address;  // an IP address; the loopback 127.0.0.1 when absent
    std::uint16_t port = 0;              // 0: the system chooses
};

// The selection's filters choose the samples written; its grouping, sort and limit play no part.
struct ProfileExport {
    Path profile;
    Path output;
    TraceFormat format = TraceFormat::TraceEvent;
    ProfileSelection selection;
};

struct DeviceProbe {
    std::string device = kDefaultDevice;
};

struct Load {
    Path package;
    Path bootloader;
    Path configuration;
    std::uint32_t final_mark = 0;
    std::string device = kDefaultDevice;
};

struct HostRun {
    Path package;
    Path bootloader;
    Path configuration;
    std::string device = kDefaultDevice;
    std::vector<std::pair<std::string, Path>> input;
    std::vector<std::pair<std::string, Path>> output;
    std::vector<std::string> calls;
};

using Command = std::variant<KernelCompile, ObjectInspect, ObjectLink, PackageInspect,
                             ProfileInspect, ProfileRender, ProfileQuery, DeviceProbe, Load,
                             HostRun, ProfileCompare, ProfileServe, ProfileExport>;

struct Arguments {
    Command command;
};

// How a run ends inside the parser: help and version on standard output with status 0, usage
// errors on standard error with status 2.
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
};

// Parses a whole command line (argv[0] included). Reads the environment for fallbacks.
std::variant<Arguments, ParseExit> parse_arguments(int argc, const char* const* argv);

}  // namespace zor::cli
