#pragma once
// In-memory records of an application package and of profiled program steps. Plain values that
// own their data; nothing points back into the file they were read from.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "package/error.h"

namespace zor::package {

struct Segment {
    std::uint32_t address = 0;
    std::uint32_t memory_size = 0;
    std::vector<std::uint8_t> data;  // may be shorter than memory_size; the rest is zero
    std::uint32_t flags = 0;

    bool operator==(const Segment&) const = default;
};

struct TileImage {
    std::uint32_t physical_tile = 0;
    std::uint32_t entry_point = 0;
    std::uint32_t command_address = 0;
    std::uint32_t diagnostic_address = 0;
    std::vector<Segment> segments;

    bool operator==(const TileImage&) const = default;
};

struct RegionSlice {
    std::uint32_t tile = 0;
    std::uint32_t tile_address = 0;
    std::uint64_t file_offset = 0;
    std::uint64_t size = 0;

    bool operator==(const RegionSlice&) const = default;
};

struct Binding {
    std::string name;
    std::string dtype;
    std::vector<std::uint32_t> shape;
    std::vector<RegionSlice> slices;

    bool operator==(const Binding&) const = default;
};

struct EntryPoint {
    std::string name;
    std::uint32_t command = 0;
    std::uint32_t external_syncs = 0;

    bool operator==(const EntryPoint&) const = default;
};

struct DeviceConfigWrite {
    std::uint32_t offset = 0;
    std::uint32_t value = 0;

    bool operator==(const DeviceConfigWrite&) const = default;
};

struct ProfileMetadata {
    std::string name;
    std::string value;

    bool operator==(const ProfileMetadata&) const = default;
};

// Both file schemas number step kinds this way: stored value n is the member with value n.
enum class ProfileStepKind : std::uint16_t {
    Exchange = 0,
    Compute = 1,
    Synchronization = 2,
    Idle = 3,
};

struct ProfileStep {
    std::uint32_t local_index = 0;
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    std::string operation;
    ProfileStepKind kind = ProfileStepKind::Exchange;
    std::string kernel;  // empty when the step ran no kernel
    std::vector<ProfileMetadata> metadata;

    bool operator==(const ProfileStep&) const = default;
};

struct TileProfilePlan {
    std::uint32_t physical_tile = 0;
    std::vector<ProfileStep> steps;

    bool operator==(const TileProfilePlan&) const = default;
};

struct HostPage {
    std::uint32_t index = 0;
    std::uint64_t size = 0;

    bool operator==(const HostPage&) const = default;
};

struct HostSlice {
    std::uint32_t page = 0;
    std::uint64_t page_offset = 0;
    std::uint64_t file_offset = 0;
    std::uint64_t size = 0;

    bool operator==(const HostSlice&) const = default;
};

struct HostCall {
    std::string name;
    std::uint32_t command = 0;
    std::uint32_t phases = 0;
    std::vector<HostSlice> inputs;
    std::vector<HostSlice> outputs;
    std::uint32_t invocations = 1;  // the schema default when the package does not set it
    std::vector<std::uint32_t> input_batch_ends;
    std::vector<std::uint32_t> output_batch_ends;

    bool operator==(const HostCall&) const = default;
};

// The host-exchange tables. The default value is the empty table of an application without
// host exchange.
struct HostExchange {
    std::uint32_t startup_mark = 0;
    std::uint32_t command_page = 0;
    std::uint64_t command_offset = 0;
    std::vector<HostPage> pages;
    std::vector<std::uint32_t> attach_order;
    std::vector<HostCall> calls;

    bool operator==(const HostExchange&) const = default;
};

struct Application {
    std::string compiler_version;
    std::vector<TileImage> tiles;
    std::vector<Binding> inputs;
    std::vector<Binding> outputs;
    std::vector<Binding> weights;
    HostExchange host_exchange;
    std::vector<EntryPoint> entry_points;
    std::vector<DeviceConfigWrite> device_config_writes;
    std::vector<TileProfilePlan> profile_tiles;

    // Reads one package from an open descriptor positioned at its start, up to its end (the
    // caller keeps ownership of the descriptor). All or nothing: the result has passed the
    // header checks and validate(). Defined in package/application.cpp.
    static std::expected<Application, PackageError> read(int fd);

    // The structural rules every later stage relies on; the first failing rule as an Invalid
    // error. Defined in package/validate.cpp.
    std::expected<void, PackageError> validate() const;

    // The contiguous memory image of one tile, from its lowest segment address to its highest
    // segment end, zero where no segment data lies. Defined in package/tile_image.cpp.
    std::expected<std::vector<std::uint8_t>, PackageError> tile_image(
        std::uint32_t physical_tile) const;

    bool operator==(const Application&) const = default;
};

}  // namespace zor::package
