#pragma once
// The application loader. It installs the secondary bootloader into every tile through the
// hardware autoloader, then streams each tile's memory image, cut into 1024-byte frames,
// through one transport buffer attached to the device, 64 tiles per batch, with an HSP
// handshake per batch; three closing handshakes raise the final mark.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "driver/device.h"
#include "driver/device_constants.h"
#include "package/records.h"

namespace zor::driver {

// How far a load has come; handed to an observer after every batch and once when done.
struct LoadProgress {
    std::uint32_t batches_sent = 0;
    std::uint32_t batches_total = 0;
    std::uint32_t tiles_sent = 0;
    std::uint32_t tiles_total = 0;
    std::uint64_t bytes_sent = 0;  // transport bytes handed to the device so far
    bool done = false;             // every handshake finished; nothing more will be reported
};
using LoadProgressFn = std::function<void(const LoadProgress&)>;

// Bounds of the loader's waits on the device. The defaults are the protocol's; tests shorten
// them to reach the time-out paths quickly.
struct LoaderTimeouts {
    std::chrono::nanoseconds autoloader = std::chrono::seconds(2);
    std::chrono::nanoseconds mark = std::chrono::seconds(10);
};

class Loader {
  public:
    // Takes the secondary bootloader from the one non-empty load segment at 0x4C000 of
    // `bootloader_elf`, zero-padded to a multiple of 1024 bytes.
    static Result<Loader> create(Device& device, std::span<const std::uint8_t> bootloader_elf);

    Loader(Loader&&) noexcept = default;
    Loader& operator=(Loader&&) = delete;
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // Programs the hardware autoloader to copy the bootloader into `tile_count` tiles.
    Result<void> install_bootloader(std::uint32_t tile_count);

    // Puts a validated application on the device and raises `final_mark` (0: the number of
    // batches). `progress`, when given, is told after every batch.
    Result<void> load(const package::Application& app, std::uint32_t final_mark,
                      const LoadProgressFn& progress = {});

    const std::vector<std::uint8_t>& bootloader() const { return bootloader_; }
    void set_timeouts(LoaderTimeouts timeouts) { timeouts_ = timeouts; }

  private:
    Loader(Device& device, std::vector<std::uint8_t> bootloader)
        : device_(&device), bootloader_(std::move(bootloader)) {}

    Result<void> handshake(std::uint32_t mark, const char* what);
    Result<void> wait_clear(const char* what);

    Device* device_;
    std::vector<std::uint8_t> bootloader_;
    LoaderTimeouts timeouts_;
};

// Cuts a tile image into frames: header (frame index, physical tile, last-frame flag, zero),
// up to 992 image bytes, sixteen 0xFF bytes.
Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile,
                                             std::span<const std::uint8_t> image);

// How a tile goes into the transport: its image size and frame count, once the tile is known
// to start at the secondary-loader address and to fit the frame limit.
struct TileFrames {
    std::uint32_t image_bytes = 0;  // before the padding to the smallest image
    std::uint32_t frames = 0;
};
Result<TileFrames> plan_tile_frames(const package::TileImage& tile);

// Writes the tile's frames straight from its segments into `out`, which is zeroed and
// frames × 1024 bytes long: the bytes frame_tile gives for the tile's image padded to the
// smallest image, without building the image first.
Result<void> write_tile_frames(const package::TileImage& tile, const TileFrames& plan,
                               std::span<std::uint8_t> out);

// One batch in the transport buffer: the whole buffer cleared, the frames of tiles first ..
// first + 63 back to back from byte 4096, and their descriptor entries. Returns the number of
// bytes used.
Result<std::size_t> fill_transport_batch(const package::Application& app, std::size_t first,
                                         std::span<std::uint8_t> transport);

}  // namespace zor::driver
