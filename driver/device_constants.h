#pragma once
// The device's registers, the marks of the HSP handshakes and the secondary loader's values,
// in one place for the whole driver. What they mean beyond what the host relies on belongs to
// the device.

#include <cstddef>
#include <cstdint>

#include "package/tile_memory.h"

namespace zor::driver {

// The configuration-space mapping, and the last register offset in it.
inline constexpr std::size_t kConfigBytes = 0x80000;
inline constexpr std::uint32_t kLastConfigOffset = 0x7FFFC;

// HSP synchronization: the host raises marks on the first, acknowledges on the second.
inline constexpr std::uint32_t kHspMark = 0x302C;
inline constexpr std::uint32_t kHspAcknowledge = 0x3030;
// Only these two are HSP synchronization control registers.
inline constexpr bool is_hsp_register(std::uint32_t offset) {
    return offset == kHspMark || offset == kHspAcknowledge;
}
// The mark each loader batch, the execute sentinel and a session's start raise, and the value
// of every acknowledgement.
inline constexpr std::uint32_t kHandshakeMark = 1;

// The MPX reset request and the part of its reply that must echo it.
inline constexpr std::uint32_t kMpxResetRequest = 0x4078020E;
inline constexpr std::uint32_t kMpxReplyMask = 0xFFFF0000;

// The hardware autoloader: status (bit 8 busy), the zone words and the bootloader words.
inline constexpr std::uint32_t kAutoloaderStatus = 0x2068;
inline constexpr std::uint32_t kAutoloaderBusy = 0x100;
inline constexpr std::uint32_t kAutoloaderZone = 0x206C;
inline constexpr std::uint32_t kAutoloaderData = 0x2070;
inline constexpr std::uint32_t kAutoloaderZoneBase = 0x2000000;
inline constexpr std::uint32_t kAutoloaderSecondZone = 0x209C000;
inline constexpr std::uint32_t kAutoloaderStart = 0x100100;

// The CCSR, whose bits 1 and 10 the exchange-block guard clears while the loader runs.
inline constexpr std::uint32_t kCcsr = 0x2000;
inline constexpr std::uint32_t kCcsrParkMask = 0x402;

// Told the largest tile count once the bootloader is in place, at a session's start and before
// each host page is attached.
inline constexpr std::uint32_t kTileLimitRegister = 0x3044;
inline constexpr std::uint32_t kMaxTiles = 2048;

// The secondary bootloader: the one load segment at the start of tile memory, at most the
// descriptor area, padded to whole KiB.
inline constexpr std::uint64_t kBootloaderAddress = package::kTileMemoryBase;
inline constexpr std::size_t kDescriptorAreaBytes = 4096;
inline constexpr std::uint32_t kBootloaderUnit = 1024;

// The transport buffer: descriptor entries, then the framed images of one batch of tiles.
inline constexpr std::uint32_t kTilesPerBatch = 64;
inline constexpr std::size_t kTransportBytes = 0x2842000;
inline constexpr std::uint32_t kTransportIndex = 0;
inline constexpr std::size_t kDescriptorEntryBytes = 8;

// Frames as the secondary loader reads them.
inline constexpr std::uint32_t kSecondaryLoaderAddress = 0x4C010;
inline constexpr std::size_t kMinTileImageBytes = 16692;
inline constexpr std::size_t kFrameBytes = 1024;
inline constexpr std::size_t kFrameHeaderBytes = 16;
inline constexpr std::size_t kFramePayloadBytes = 992;
inline constexpr std::size_t kFrameTrailerBytes = 16;
inline constexpr std::uint32_t kLastFrameFlag = 0x08000000;
inline constexpr std::uint32_t kMaxFramesPerTile = 643;

}  // namespace zor::driver
