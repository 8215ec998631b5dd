// One contiguous memory image per tile, built from its segments for the loader.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "package/records.h"

namespace zor::package {

std::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(
    std::uint32_t physical_tile) const {
    auto tile = std::find_if(tiles.begin(), tiles.end(),
                             [&](const TileImage& t) { return t.physical_tile == physical_tile; });
    if (tile == tiles.end()) {
        return std::unexpected(
            PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
    }
    const auto& segments = tile->segments;
    if (segments.empty()) {
        return std::unexpected(PackageError::invalid("tile has no loadable segments"));
    }
    // Zero-size segments count for the base too: the image starts where the package says the
    // tile's memory starts.
    std::uint32_t base = segments.front().address;
    for (const auto& s : segments) base = std::min(base, s.address);
    std::uint32_t size = 0;
    for (const auto& s : segments) {
        size = std::max<std::uint32_t>(size, (s.address - base) + s.memory_size);
    }

    // Validation keeps every segment inside the window and its data within its memory size; a
    // record that skipped validation must still not write past the image.
    for (const auto& s : segments) {
        if (std::uint64_t{s.address - base} + s.data.size() > size) {
            return std::unexpected(
                PackageError::invalid(fmt::format("invalid segment on tile {}", physical_tile)));
        }
    }

    std::vector<std::uint8_t> image(size);
    log::trace(log::target::package, "reconstructing tile image",
               {{"physical_tile", physical_tile},
                {"load_base", fmt::format("0x{:x}", base)},
                {"image_bytes", size}});
    for (const auto& s : segments) {
        if (!s.data.empty())
            std::memcpy(image.data() + (s.address - base), s.data.data(), s.data.size());
    }
    return image;
}

}  // namespace zor::package
