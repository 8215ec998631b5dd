// package-inspect: the package report, its bindings and one tile's segments.

#include <fmt/format.h>

#include <string>

#include "cli/handlers.h"
#include "cli/inputs.h"
#include "common/text.h"
#include "package/records.h"

namespace zor::cli {

namespace {

// Adds up the data bytes stored in each segment of each tile, in 64 bits, not the segments' memory
// sizes.
std::uint64_t stored_bytes(const package::Application& app) {
    std::uint64_t stored = 0;
    for (const auto& tile : app.tiles) {
        for (const auto& segment : tile.segments) stored += segment.data.size();
    }
    return stored;
}

// A shape of 1, 2 and 3 prints as "[1, 2, 3]", and an empty shape as "[]".
std::string shape_list(const std::vector<std::uint32_t>& shape) {
    return fmt::format("[{}]", fmt::join(shape, ", "));
}

void print_bindings(const package::Application& app) {
    // Inputs, then outputs, then weights, each printed in stored order; names are quoted and
    // dtypes escaped.
    const std::pair<const char*, const std::vector<package::Binding>*> groups[] = {
        {"input", &app.inputs}, {"output", &app.outputs}, {"weight", &app.weights}};
    for (const auto& [kind, bindings] : groups) {
        for (const auto& b : *bindings) {
            fmt::print("binding kind={} name={} dtype={} shape={} slices={}\n", kind,
                       text::quoted(b.name), text::escaped(b.dtype), shape_list(b.shape),
                       b.slices.size());
        }
    }
}

}  // namespace

HandlerResult run_package_inspect(const PackageInspect& command) {
    auto app = read_package(command.package);
    if (!app) return std::unexpected(Error(app.error()));

    // The summary line always comes first, before any bindings or tile lines.
    fmt::print(
        "producer={} tiles={} storedBytes={} inputs={} outputs={} weights={} entries={} "
        "calls={}\n",
        text::escaped(app->compiler_version), app->tiles.size(), stored_bytes(*app),
        app->inputs.size(), app->outputs.size(), app->weights.size(), app->entry_points.size(),
        app->host_exchange.calls.size());
    if (command.bindings) print_bindings(*app);

    if (command.tile) {
        const package::TileImage* tile = nullptr;
        // The first tile whose physical_tile matches is used.
        for (const auto& t : app->tiles) {
            if (t.physical_tile == *command.tile) {
                tile = &t;
                break;
            }
        }
        // By this point the summary and any bindings have already been printed, so the error
        // follows that output.
        if (tile == nullptr) {
            return std::unexpected(
                Error::msg(fmt::format("package has no physical tile {}", *command.tile)));
        }
        fmt::print("tile={} entry=0x{:x} command=0x{:x} diagnostic=0x{:x} segments={}\n",
                   tile->physical_tile, tile->entry_point, tile->command_address,
                   tile->diagnostic_address, tile->segments.size());
        // One line per segment, after the tile line, with addresses and flags in hex.
        for (const auto& s : tile->segments) {
            fmt::print("segment address=0x{:x} memorySize={} dataBytes={} flags=0x{:x}\n",
                       s.address, s.memory_size, s.data.size(), s.flags);
        }
    }
    return {};
}

}  // namespace zor::cli
