#pragma once
// What the simulated device knows of its own registers, marks and loader. Deliberately its own
// copy, written from the device's side: a value the host gets wrong in its headers must show
// as a violation here, not be shared by both sides and pass.

#include <cstddef>
#include <cstdint>

namespace zor::devsim {

// The configuration space the node maps.
inline constexpr std::size_t kConfigBytes = 0x80000;

// HSP synchronization: the host's marks and its acknowledgements.
inline constexpr std::uint32_t kHspMark = 0x302C;
inline constexpr std::uint32_t kHspAcknowledge = 0x3030;
// The one value the loader's batch and sentinel marks, the session's start mark and every
// acknowledgement carry.
inline constexpr std::uint32_t kHandshakeMark = 1;

// The hardware autoloader.
inline constexpr std::uint32_t kAutoloaderStatus = 0x2068;
inline constexpr std::uint32_t kAutoloaderZone = 0x206C;
inline constexpr std::uint32_t kAutoloaderData = 0x2070;
inline constexpr std::uint32_t kAutoloaderBusy = 0x100;
inline constexpr std::uint32_t kZone = 0x2000000;
inline constexpr std::uint32_t kSecondZone = 0x209C000;
// Bootloader words the autoloader queues before the host must read its status once.
inline constexpr unsigned kPostedWords = 32;

// Written with kMostTiles after the bootloader is in, at a session's start and before each page
// attachment.
inline constexpr std::uint32_t kTileLimitRegister = 0x3044;
inline constexpr std::uint32_t kMostTiles = 2048;

// The CCSR and the exchange blocks the loader parks and restores.
inline constexpr std::uint32_t kCcsr = 0x2000;
inline constexpr std::uint32_t kCcsrParkedBits = 0x402;
// Power-on CCSR: bits 1 and 10 set among others, so parking it visibly changes it.
inline constexpr std::uint32_t kCcsrReset = 0x00000C06;
inline constexpr unsigned kExchangeBlocks = 16;
inline constexpr std::uint32_t exchange_block(unsigned instance) {
    return (instance < 8 ? 0x5404u : 0x19804u) + 0x400u * instance;
}
inline constexpr std::uint32_t control_word(std::uint32_t request_id) {
    const std::uint32_t id = request_id & 0x3F;
    return 2 | id << 3 | id << 9 | id << 15 | id << 21;
}
// What each block holds while it works: request id 0 for the primary eight, 1 for the rest.
inline constexpr std::uint32_t operational_word(unsigned instance) {
    return control_word(instance >> 3);
}
inline constexpr std::uint32_t kParkedWord = control_word(63);

inline constexpr std::uint32_t kMpxResetRequest = 0x4078020E;

// The secondary loader's transport buffer and frames.
inline constexpr std::uint32_t kTransportIndex = 0;
inline constexpr std::uint64_t kTransportBytes = 0x2842000;
inline constexpr std::size_t kDescriptorArea = 4096;
inline constexpr std::size_t kDescriptorEntry = 8;
inline constexpr unsigned kTilesPerBatch = 64;
inline constexpr std::size_t kFrame = 1024;
inline constexpr std::size_t kPayload = 992;
inline constexpr std::uint32_t kLastFrame = 0x08000000;
// Where every tile's image starts, and the frames its memory up to 0xE8000 holds.
inline constexpr std::uint32_t kSecondaryLoaderAddress = 0x4C010;
inline constexpr unsigned kMostFrames = 643;
inline constexpr std::size_t kSmallestImage = 16692;

// The most bytes the device hashes for one call's input or output when it finishes; a call
// beyond it is a violation, not work.
inline constexpr std::uint64_t kMostHashedBytes = std::uint64_t{1} << 30;

}  // namespace zor::devsim
