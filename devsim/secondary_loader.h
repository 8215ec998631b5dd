#pragma once
// The device's secondary loader: what the hardware autoloader was programmed with, the order of
// the loader's marks on the HSP mark register, and the check and digest of every batch of
// frames the host puts in its transport buffer.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "devsim/device_constants.h"
#include "devsim/violation.h"

namespace zor::devsim {

class PackageTiles;

// A host buffer the device may reach, as the driver registered it.
struct Attachment {
    std::uint64_t address = 0;
    std::uint32_t size = 0;
    // The program unmapped, moved, replaced or dropped its memory while attached: the pages the
    // driver pinned are no longer the ones the program sees, so the device never touches it
    // again.
    bool gone = false;
};

// The device reached for host memory and could not: what it was doing, for the record.
Violation unreachable(const std::string& what, std::uint64_t address, std::size_t size);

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
    using ReadRegister = std::function<std::uint32_t(std::uint32_t)>;

    // A host write to one of the autoloader registers. True when it completed the programming:
    // the tile count is then known and the loader's marks are expected.
    bool autoloader_write(std::uint32_t offset, std::uint32_t value,
                          const ViolationSink& violation);
    // A host read of the autoloader status: the queue of posted bootloader words drains.
    void autoloader_read() { posted_words_ = 0; }
    // A host write to the CCSR: the value it replaces is the one a restore must bring back.
    void ccsr_write(std::uint32_t before, std::uint32_t value);

    // Places the next mark on 0x302C in the sequence and moves on: batches, then the execute
    // sentinel, then the final mark; anything else is outside a load.
    LoaderMark next_mark();
    // Whether the autoloader was programmed and the load has not ended yet.
    bool loading() const;
    // Whether the final mark has come and the load has not ended yet.
    bool finished() const { return state_ == State::Done; }
    // Whether a load has come to its end (the transport let go, a session started, ...).
    bool ended() const { return state_ == State::Ended; }
    // Whether the batch is the load's last.
    bool last_batch(unsigned batch) const { return batch + 1 == batches_; }
    // The load ends at close, at a session's start, or when the host lets go of the transport
    // buffer after the execute sentinel: a load cut short, exchange blocks or the CCSR not
    // restored, are violations noticed then. Later marks on 0x302C are outside the load.
    void end(const ReadRegister& reg, const ViolationSink& violation, const std::string& noticed);
    // The transport buffer detached. Before the sentinel the batches have not all come: the
    // batch that finds no buffer says so, or close does.
    void transport_detached(const ReadRegister& reg, const ViolationSink& violation) {
        if (state_ == State::Final || state_ == State::Done)
            end(reg, violation, "transport detach");
    }

    // A batch's mark was written: the device notes what the batch holds (descriptors and
    // frames), so a host that changes it before the mark is cleared shows when it runs.
    void batch_marked(unsigned batch, const Attachment* transport);
    // The device's work for one batch: checks the transport buffer and the registers the host
    // must have set, and records a digest per tile. Reads the host's memory only through the
    // kernel, and never outside the attachment.
    void run_batch(unsigned batch, const Attachment* transport, const ReadRegister& reg,
                   const ViolationSink& violation, std::vector<TileRecord>& tiles);
    // The execute sentinel: the whole transport buffer must hold 0xFF.
    void check_sentinel(const Attachment* transport, const ViolationSink& violation);

    // With the package the host loads, every tile received is compared with the package's.
    void compare_with(const PackageTiles* package) { package_ = package; }

    const std::vector<std::uint8_t>& bootloader() const { return bootloader_; }
    const std::vector<std::uint32_t>& zone_words() const { return zone_words_; }
    const std::vector<std::uint32_t>& control_words() const { return control_; }
    std::optional<std::uint32_t> tile_count() const { return tile_count_; }
    unsigned batches() const { return batches_; }

  private:
    enum class State { Idle, Batches, Sentinel, Final, Done, Ended };
    void check_programming(const ViolationSink& violation) const;
    void check_restored(const ReadRegister& reg, const ViolationSink& violation,
                        const std::string& noticed) const;
    unsigned batch_tiles(unsigned batch) const;
    bool check_leftovers(const Attachment& transport, const std::uint8_t* descriptors,
                         unsigned count, std::size_t cursor, const std::string& where,
                         const ViolationSink& violation);
    // A digest of the batch's descriptors and of its frames up to the last descriptor's end;
    // none when the buffer cannot be read.
    std::optional<std::uint64_t> batch_digest(const Attachment& transport, unsigned count);
    void compare_tile(const TileRecord& tile, const std::string& where,
                      const ViolationSink& violation) const;

    bool programming_ = false;  // between the clearing write to 0x2068 and the third write
    unsigned posted_words_ = 0;
    std::vector<std::uint8_t> bootloader_;
    std::vector<std::uint32_t> zone_words_;
    std::vector<std::uint32_t> control_;
    std::optional<std::uint32_t> tile_count_;
    std::optional<std::uint32_t> saved_ccsr_;
    State state_ = State::Idle;
    unsigned batches_ = 0;
    unsigned next_batch_ = 0;
    std::vector<std::uint32_t> loaded_;  // physical tiles received in this load
    const PackageTiles* package_ = nullptr;
    std::optional<std::uint64_t> marked_digest_;  // of the batch whose mark is pending
    std::vector<std::uint8_t> scratch_;           // host bytes read for one tile or chunk
};

}  // namespace zor::devsim
