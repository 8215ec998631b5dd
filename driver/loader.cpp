#include "driver/loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "common/little_endian.h"
#include "common/log.h"
#include "driver/exchange_block.h"
#include "driver/host_transfer.h"
#include "elf/elf_reader.h"

namespace zor::driver {

namespace {

constexpr std::uint32_t kPtLoad = 1;

std::uint32_t frames_for(std::size_t image_bytes) {
    return static_cast<std::uint32_t>((image_bytes + kFramePayloadBytes - 1) / kFramePayloadBytes);
}

// Header and trailer of frame `index`; the payload between them is left as it is.
void write_frame_edges(std::uint8_t* frame, std::uint32_t index, std::uint32_t physical_tile,
                       bool last) {
    le::store(frame, index);
    le::store(frame + 4, physical_tile);
    le::store(frame + 8, last ? kLastFrameFlag : std::uint32_t{0});
    le::store(frame + 12, std::uint32_t{0});
    std::memset(frame + kFrameBytes - kFrameTrailerBytes, 0xFF, kFrameTrailerBytes);
}

// Whether the segments' data lie in ascending, disjoint ranges, as a linker lays them out:
// then every frame can be written whole in one pass, in address order.
bool data_in_address_order(const std::vector<package::Segment>& segments) {
    std::uint64_t end = 0;
    for (const auto& s : segments) {
        if (s.data.empty()) continue;
        if (s.address < end) return false;
        end = std::uint64_t{s.address} + s.data.size();
    }
    return true;
}

// Frame by frame: header, the segment bytes that fall in its payload, trailer. Each frame's
// memory is visited once, while it is in cache.
void write_frames_in_one_pass(const package::TileImage& tile, const TileFrames& plan,
                              std::uint8_t* base) {
    const auto& segments = tile.segments;
    std::size_t next = 0;    // the segment whose data is being copied
    std::size_t copied = 0;  // bytes of it already copied
    for (std::uint32_t f = 0; f < plan.frames; ++f) {
        std::uint8_t* frame = base + std::size_t{f} * kFrameBytes;
        write_frame_edges(frame, f, tile.physical_tile, f + 1 == plan.frames);
        const std::size_t low = std::size_t{f} * kFramePayloadBytes;
        const std::size_t high = low + kFramePayloadBytes;
        while (next < segments.size()) {
            const auto& s = segments[next];
            if (s.data.empty()) {
                ++next;
                continue;
            }
            const std::size_t start = s.address - kSecondaryLoaderAddress + copied;
            const std::size_t end = s.address - kSecondaryLoaderAddress + s.data.size();
            if (start >= high) break;
            const std::size_t n = std::min(end, high) - start;
            std::memcpy(frame + kFrameHeaderBytes + (start - low), s.data.data() + copied, n);
            copied += n;
            if (copied < s.data.size()) break;
            ++next;
            copied = 0;
        }
    }
}

// Any segment order: frame edges first, then each segment's bytes in list order, so a later
// segment wins where two overlap, as in the reconstructed image.
void write_frames_by_segment(const package::TileImage& tile, const TileFrames& plan,
                             std::uint8_t* base) {
    for (std::uint32_t f = 0; f < plan.frames; ++f)
        write_frame_edges(base + std::size_t{f} * kFrameBytes, f, tile.physical_tile,
                          f + 1 == plan.frames);
    for (const auto& s : tile.segments) {
        std::size_t at = s.address - kSecondaryLoaderAddress;
        const std::uint8_t* from = s.data.data();
        std::size_t left = s.data.size();
        while (left > 0) {
            const std::size_t frame = at / kFramePayloadBytes;
            const std::size_t within = at % kFramePayloadBytes;
            const std::size_t n = std::min(left, kFramePayloadBytes - within);
            std::memcpy(base + frame * kFrameBytes + kFrameHeaderBytes + within, from, n);
            at += n;
            from += n;
            left -= n;
        }
    }
}

// The bytes of the one non-empty load segment at the bootloader address.
Result<std::vector<std::uint8_t>> bootloader_segment(std::span<const std::uint8_t> elf_bytes) {
    auto file = elf::ElfFile::parse(std::as_bytes(elf_bytes));
    if (!file) return std::unexpected(DriverError::elf(file.error()));
    std::optional<std::vector<std::uint8_t>> taken;
    for (const auto& segment : file->program_headers()) {
        if (segment.type != kPtLoad || segment.vaddr != kBootloaderAddress || segment.memsz == 0)
            continue;
        if (taken)
            return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
        // The reader checked the header table, not where each segment's bytes lie.
        if (segment.offset > elf_bytes.size() || segment.filesz > elf_bytes.size() - segment.offset)
            return std::unexpected(
                DriverError::elf(elf::ElfError::object("load segment data is outside the file")));
        const auto* begin = elf_bytes.data() + segment.offset;
        taken.emplace(begin, begin + segment.filesz);
    }
    if (!taken) return std::unexpected(DriverError::invalid("missing bootloader segment"));
    return std::move(*taken);
}

}  // namespace

Result<Loader> Loader::create(Device& device, std::span<const std::uint8_t> bootloader_elf) {
    auto bootloader = bootloader_segment(bootloader_elf);
    if (!bootloader) return std::unexpected(bootloader.error());
    if (bootloader->size() > kDescriptorAreaBytes)
        return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
    const std::size_t padded =
        (bootloader->size() + kBootloaderUnit - 1) / kBootloaderUnit * kBootloaderUnit;
    bootloader->resize(padded, 0);
    return Loader(device, std::move(*bootloader));
}

Result<void> Loader::install_bootloader(std::uint32_t tile_count) {
    const auto length = static_cast<std::uint32_t>(bootloader_.size());
    log::debug(log::target::driver, "installing secondary bootloader",
               {{"tile_count", tile_count}, {"bootloader_bytes", length}});
    Device& device = *device_;
    if (auto r = device.write_config(kAutoloaderStatus, 0); !r) return r;
    for (std::uint32_t i = 0; i < length / 4; ++i) {
        const std::uint8_t* w = bootloader_.data() + 4 * i;
        const std::uint32_t word =
            static_cast<std::uint32_t>(w[0]) | static_cast<std::uint32_t>(w[1]) << 8 |
            static_cast<std::uint32_t>(w[2]) << 16 | static_cast<std::uint32_t>(w[3]) << 24;
        if (auto r = device.write_config(kAutoloaderData, word); !r) return r;
        // A read every 32 words keeps the autoloader's posted-write queue from overflowing.
        if ((i & 31) == 31) {
            if (auto r = device.read_config(kAutoloaderStatus); !r)
                return std::unexpected(r.error());
        }
    }
    const std::uint32_t kib = length >> 10;
    const std::uint32_t load_pointer = (length / 4 - 1) & 0x3F;
    if (auto r = device.write_config(kAutoloaderZone, (kib << 10) | kAutoloaderZoneBase); !r)
        return r;
    if (auto r = device.write_config(kAutoloaderStatus, load_pointer | kAutoloaderStart); !r)
        return r;
    if (auto r = device.wait_autoloader(timeouts_.autoloader); !r) return r;
    if (auto r = device.write_config(kAutoloaderZone, kib | kAutoloaderSecondZone); !r) return r;
    if (auto r = device.write_config(kAutoloaderStatus,
                                     ((tile_count - 1) << 9) | kAutoloaderBusy | load_pointer);
        !r)
        return r;
    return device.wait_autoloader(timeouts_.autoloader);
}

Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile,
                                             std::span<const std::uint8_t> image) {
    if (image.empty())
        return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
    const std::uint32_t frames = frames_for(image.size());
    std::vector<std::uint8_t> out(std::size_t{frames} * kFrameBytes, 0);
    for (std::uint32_t f = 0; f < frames; ++f) {
        std::uint8_t* frame = out.data() + std::size_t{f} * kFrameBytes;
        write_frame_edges(frame, f, physical_tile, f + 1 == frames);
        const std::size_t from = std::size_t{f} * kFramePayloadBytes;
        const std::size_t n = std::min(kFramePayloadBytes, image.size() - from);
        std::memcpy(frame + kFrameHeaderBytes, image.data() + from, n);
    }
    return out;
}

Result<TileFrames> plan_tile_frames(const package::TileImage& tile) {
    const auto& segments = tile.segments;
    std::optional<std::uint32_t> lowest;
    for (const auto& s : segments) lowest = std::min(lowest.value_or(s.address), s.address);
    if (lowest != kSecondaryLoaderAddress)
        return std::unexpected(DriverError::invalid(fmt::format(
            "tile {} begins at {}, not secondary-loader address 0x{:x}", tile.physical_tile,
            lowest ? fmt::format("Some({})", *lowest) : std::string("None"),
            kSecondaryLoaderAddress)));
    // The image size as the tile's image is built: unsigned 32-bit, from the lowest address.
    std::uint32_t image_bytes = 0;
    for (const auto& s : segments)
        image_bytes = std::max<std::uint32_t>(image_bytes, (s.address - *lowest) + s.memory_size);
    if (log::enabled(log::target::package, log::Level::Trace)) {
        // The event the tile's image logs when it is built, which comes before its frames are
        // counted: a tile too large for the secondary loader still shows it.
        log::trace(log::target::package, "reconstructing tile image",
                   {{"physical_tile", tile.physical_tile},
                    {"load_base", fmt::format("0x{:x}", kSecondaryLoaderAddress)},
                    {"image_bytes", image_bytes}});
    }
    const std::uint32_t frames = frames_for(std::max<std::size_t>(image_bytes, kMinTileImageBytes));
    if (frames > kMaxFramesPerTile)
        return std::unexpected(DriverError::invalid(fmt::format(
            "tile {} application image needs {} frames, but the secondary loader accepts at most "
            "{}; image ends beyond 0x{:x}",
            tile.physical_tile, frames, kMaxFramesPerTile,
            kSecondaryLoaderAddress + kMaxFramesPerTile * kFramePayloadBytes)));
    return TileFrames{image_bytes, frames};
}

Result<void> write_tile_frames(const package::TileImage& tile, const TileFrames& plan,
                               std::span<std::uint8_t> out) {
    if (out.size() < std::size_t{plan.frames} * kFrameBytes ||
        plan.image_bytes > std::size_t{plan.frames} * kFramePayloadBytes)
        return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
    // Validation keeps segment data inside the image; a record that skipped it must still not
    // write past the tile's frames. Checked before anything is written.
    for (const auto& s : tile.segments) {
        if (std::uint64_t{s.address - kSecondaryLoaderAddress} + s.data.size() > plan.image_bytes)
            return std::unexpected(package::PackageError::invalid(
                fmt::format("invalid segment on tile {}", tile.physical_tile)));
    }
    if (data_in_address_order(tile.segments))
        write_frames_in_one_pass(tile, plan, out.data());
    else
        write_frames_by_segment(tile, plan, out.data());
    return {};
}

Result<std::size_t> fill_transport_batch(const package::Application& app, std::size_t first,
                                         std::span<std::uint8_t> transport) {
    if (transport.size() < kDescriptorAreaBytes || first > app.tiles.size() ||
        app.tiles.size() - first < kTilesPerBatch)
        return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
    // The whole buffer is cleared, a stretch at a time just ahead of the frames that go into
    // it: each byte is still zero before its frame is written, but it is written while it is
    // in the cache, instead of the clear running through the whole buffer first and every frame
    // then fetching its memory back.
    std::memset(transport.data(), 0, kDescriptorAreaBytes);
    std::size_t cursor = kDescriptorAreaBytes;
    for (std::uint32_t slot = 0; slot < kTilesPerBatch; ++slot) {
        const auto& tile = app.tiles[first + slot];
        auto plan = plan_tile_frames(tile);
        if (!plan) return std::unexpected(plan.error());
        const std::size_t framed = std::size_t{plan->frames} * kFrameBytes;
        // Cannot fire: 4096 + 64 tiles × 643 frames × 1024 bytes is below the buffer size. Kept
        // so that a change to those limits cannot write past the buffer.
        if (cursor + framed > transport.size())
            return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
        const auto frames = transport.subspan(cursor, framed);
        std::memset(frames.data(), 0, frames.size());
        if (auto r = write_tile_frames(tile, *plan, frames); !r) return std::unexpected(r.error());
        std::uint8_t* entry = transport.data() + kDescriptorEntryBytes * slot;
        le::store(entry, static_cast<std::uint32_t>(cursor));
        le::store(entry + 4, static_cast<std::uint32_t>(framed >> 10));
        cursor += framed;
    }
    std::memset(transport.data() + cursor, 0, transport.size() - cursor);
    return cursor;
}

// Waits until the device has cleared the mark register; a failed wait becomes a time-out of
// `what`, showing the wait's own error.
Result<void> Loader::wait_clear(const char* what) {
    auto r = device_->wait_mark(kHspMark, 0, timeouts_.mark);
    if (!r)
        return std::unexpected(
            DriverError::timeout(fmt::format("{}: {}", what, r.error().display())));
    return {};
}

Result<void> Loader::handshake(std::uint32_t mark, const char* what) {
    if (auto r = device_->set_mark(mark); !r) return r;
    return wait_clear(what);
}

Result<void> Loader::load(const package::Application& app, std::uint32_t final_mark,
                          const LoadProgressFn& progress) {
    if (auto r = app.validate(); !r) return std::unexpected(DriverError(r.error()));
    const std::size_t tile_count = app.tiles.size();
    log::info(log::target::driver, "loading application",
              {{"tile_count", tile_count}, {"final_mark", final_mark}});
    if (tile_count == 0 || tile_count % kTilesPerBatch != 0 || tile_count > kMaxTiles)
        return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
    const auto tiles = static_cast<std::uint32_t>(tile_count);
    const std::uint32_t batches = tiles / kTilesPerBatch;

    if (auto r = install_bootloader(tiles); !r) return r;
    if (auto r = device_->write_config(kTileLimitRegister, kMaxTiles); !r) return r;

    // Released in reverse: the guard restores the exchange blocks, then the buffer is
    // detached, then unmapped, so the device never holds memory that is gone.
    auto buffer = HostBuffer::create(kTransportBytes);
    if (!buffer) return std::unexpected(buffer.error());
    auto attachment =
        BufferAttachment::create(*device_, kTransportIndex, buffer->data(), buffer->size());
    if (!attachment) return std::unexpected(attachment.error());
    auto guard = ExchangeBufferGuard::create(*device_);
    if (!guard) return std::unexpected(guard.error());
    if (auto r = guard->restore_primary(); !r) return r;

    LoadProgress state{.batches_total = batches, .tiles_total = tiles};
    if (progress) progress(state);
    const auto transport = buffer->bytes_mut();
    for (std::uint32_t batch = 0; batch < batches; ++batch) {
        const std::uint32_t first = kTilesPerBatch * batch;
        auto used = fill_transport_batch(app, first, transport);
        if (!used) return std::unexpected(used.error());
        // Every byte of the batch is visible before the device is told to read it.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        log::debug(log::target::driver, "submitting application tile batch",
                   {{"batch", batch}, {"first_tile", first}, {"transport_bytes", *used}});
        if (auto r = handshake(kHandshakeMark, fmt::format("bootloader batch {}", batch).c_str());
            !r)
            return r;
        state.batches_sent = batch + 1;
        state.tiles_sent = first + kTilesPerBatch;
        state.bytes_sent += *used;
        if (progress) progress(state);
    }

    // The execute sentinel: a transport buffer of nothing but 0xFF, which only the device reads.
    fill_bytes(transport, 0xFF);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (auto r = wait_clear("before execute sentinel"); !r) return r;
    if (auto r = handshake(kHandshakeMark, "execute sentinel"); !r) return r;
    if (auto r = handshake(final_mark != 0 ? final_mark : batches, "application initial sync"); !r)
        return r;
    if (auto r = guard->restore_all(); !r) return r;
    state.done = true;
    if (progress) progress(state);
    log::info(log::target::driver, "application loaded and initial synchronization completed",
              {{"tile_count", tile_count}});
    return {};
}

}  // namespace zor::driver
