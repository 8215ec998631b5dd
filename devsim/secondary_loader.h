#pragma once
// The device's secondary loader: what the hardware autoloader was programmed with, the order of
// the loader's marks on the HSP mark register, and the check and digest of every batch of
// frames the host puts in its transport buffer.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zor::devsim {

inline constexpr std::uint32_t kAutoloaderStatus = 0x2068;
inline constexpr std::uint32_t kAutoloaderZone = 0x206C;
inline constexpr std::uint32_t kAutoloaderData = 0x2070;
inline constexpr std::uint64_t kTransportBytes = 0x2842000;
inline constexpr unsigned kTilesPerBatch = 64;
inline constexpr unsigned kMostFrames = 643;  // frames of 992 bytes between 0x4C010 and 0xE8000

// A host buffer the device may reach, as the driver registered it.
struct Attachment {
    std::uint64_t address = 0;
    std::uint32_t size = 0;
    bool unmapped = false;  // the program unmapped it while attached: never read again
};

// One tile as the device received it: its frames' payloads, in frame order, hashed.
struct TileRecord {
    std::uint32_t physical_tile = 0;
    std::uint32_t frames = 0;
    std::string sha256;  // of frames × 992 payload bytes
    unsigned batch = 0;
    unsigned slot = 0;
};

// The place of one mark on 0x302C in the loader's sequence.
struct LoaderMark {
    enum class Kind { Outside, Batch, Sentinel, Final };
    Kind kind = Kind::Outside;
    unsigned batch = 0;
};

class SecondaryLoader {
  public:
    using Violation = std::function<void(std::string)>;
    using ReadRegister = std::function<std::uint32_t(std::uint32_t)>;

    // A host write to one of the autoloader registers. True when it completed the programming:
    // the tile count is then known and the loader's marks are expected.
    bool autoloader_write(std::uint32_t offset, std::uint32_t value, const Violation& violation);

    // Places the next mark on 0x302C in the sequence and moves on: batches, then the execute
    // sentinel, then the final mark; anything else is outside a load.
    LoaderMark next_mark();

    // The device's work for one batch: checks the transport buffer and the registers the host
    // must have set, and records a digest per tile. Never reads outside the attachment.
    void run_batch(unsigned batch, const Attachment* transport, const ReadRegister& reg,
                   const Violation& violation, std::vector<TileRecord>& tiles);
    // The execute sentinel: the whole transport buffer must hold 0xFF.
    void check_sentinel(const Attachment* transport, const Violation& violation) const;

    const std::vector<std::uint8_t>& bootloader() const { return bootloader_; }
    const std::vector<std::uint32_t>& zone_words() const { return zone_words_; }
    const std::vector<std::uint32_t>& control_words() const { return control_; }
    std::optional<std::uint32_t> tile_count() const { return tile_count_; }
    unsigned batches() const { return batches_; }

  private:
    enum class State { Idle, Batches, Sentinel, Final, Done };
    void check_programming(const Violation& violation) const;

    bool programming_ = false;  // between the clearing write to 0x2068 and the third write
    std::vector<std::uint8_t> bootloader_;
    std::vector<std::uint32_t> zone_words_;
    std::vector<std::uint32_t> control_;
    std::optional<std::uint32_t> tile_count_;
    State state_ = State::Idle;
    unsigned batches_ = 0;
    unsigned next_batch_ = 0;
    std::vector<std::uint32_t> loaded_;  // physical tiles received in this load
};

}  // namespace zor::devsim
