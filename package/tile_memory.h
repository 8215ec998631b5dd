#pragma once
// Where a tile's memory lies in its own address space: every segment of a package lies inside
// this window, the bootloader is placed at its start and tile images are linked against it.

#include <cstdint>

namespace zor::package {

inline constexpr std::uint32_t kTileMemoryBase = 0x4C000;
inline constexpr std::uint32_t kTileMemorySize = 0x9C000;
inline constexpr std::uint32_t kTileMemoryEnd = kTileMemoryBase + kTileMemorySize;

}  // namespace zor::package
