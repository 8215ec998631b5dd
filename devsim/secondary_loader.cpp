/*
 * Follows the autoloader's programming and the load it then runs, reporting each breach of the
 * protocol through the sink. In autoloader_write a status write of 0 resets all load state, data
 * words build the bootloader, zone and status words are kept, and the third status word fixes the
 * tile count and starts the Batches state. next_mark then yields batch, sentinel and final marks
 * in that order, and end closes the load. For each batch, batch_marked must run at the mark and
 * run_batch at its clear, which compares against the digest taken at the mark. scratch_ is a
 * shared working buffer that every reader resizes before use.
 */
#include "devsim/secondary_loader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/sha256.h"
#include "devsim/hex.h"
#include "devsim/own_memory.h"
#include "devsim/package_tiles.h"

namespace zor::devsim {

namespace {

// memcpy lets the pointer be unaligned; the four bytes are taken in the host's own byte order.
std::uint32_t le32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Host memory is read a piece at a time, so a large buffer never needs a second copy of itself.
constexpr std::size_t kChunk = std::size_t{1} << 20;

// The offset of the first non-zero byte of [from, to), if any.
std::optional<std::size_t> first_non_zero(const std::uint8_t* base, std::size_t from,
                                          std::size_t to) {
    std::size_t i = from;
    // Bytes are tested one by one up to the next index that is a multiple of 8, then eight at a
    // time, then one by one over the tail. For example, from 3 to 20 tests bytes 3 to 7 singly,
    // the word at 8 to 15, then bytes 16 to 19.
    for (; i < to && i % 8 != 0; ++i)
        if (base[i] != 0) return i;
    for (; i + 8 <= to; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, base + i, 8);
        // A non-zero word only ends the fast scan; the byte loop below then finds which of its
        // bytes is set and returns that index.
        if (word != 0) break;
    }
    for (; i < to; ++i)
        if (base[i] != 0) return i;
    return std::nullopt;
}

// A quick digest of bytes, to tell whether they changed; not a record of them.
void mix(std::uint64_t& h, const std::uint8_t* p, std::size_t size) {
    // Each step xors eight bytes into h and multiplies, then folds the high bits down; the tail
    // under eight bytes goes in a byte at a time. Only equality of two results is used, so the
    // exact value does not matter.
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    for (; i < size; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
}

}  // namespace

bool SecondaryLoader::autoloader_write(std::uint32_t offset, std::uint32_t value,
                                       const ViolationSink& violation) {
    if (offset == kAutoloaderStatus && value == 0) {
        // The clearing write opens a new programming: a new load begins.
        programming_ = true;
        posted_words_ = 0;
        bootloader_.clear();
        zone_words_.clear();
        control_ = {0};
        tile_count_.reset();
        saved_ccsr_.reset();
        state_ = State::Idle;
        loaded_.clear();
        return false;
    }
    // Until a clearing write opens a programming, and again once the third status word has closed
    // it, every other autoloader write is ignored here.
    if (!programming_) return false;
    if (offset == kAutoloaderData) {
        // The check is an equality, so once the count passes kPostedWords, each overrun is
        // reported once rather than on every later word.
        if (posted_words_ == kPostedWords)
            violation({"autoloader-posted-words",
                       "bootloader word " + std::to_string(bootloader_.size() / 4) +
                           " written after " + std::to_string(kPostedWords) +
                           " words without a read of the autoloader status",
                       "a read of 0x2068 after every 32 words", "word 33 without one"});
        ++posted_words_;
        // The word goes in lowest byte first: 0x11223344 adds the bytes 44 33 22 11.
        for (int i = 0; i < 4; ++i)
            bootloader_.push_back(static_cast<std::uint8_t>(value >> 8 * i));
        return false;
    }
    if (offset == kAutoloaderZone) {
        zone_words_.push_back(value);
        return false;
    }
    // Any status write of 0 has already taken the reset branch above, so only non-zero status
    // words reach here.
    if (offset != kAutoloaderStatus) return false;
    control_.push_back(value);
    // control_ starts as {0} for the clearing write, so the second non-zero status word makes the
    // third entry and ends the programming.
    if (control_.size() < 3) return false;
    // The third write starts the second zone and names the tiles: (count - 1) << 9.
    programming_ = false;
    // Bits 9 and up give the count minus one: a value of 0xFE00 gives 127 + 1 = 128 tiles. The
    // count can never be 0.
    tile_count_ = (value >> 9) + 1;
    check_programming(violation);
    // Both checks only report; the load goes on with whatever count was programmed.
    if (*tile_count_ % kTilesPerBatch != 0 || *tile_count_ > kMostTiles)
        violation({"autoloader-tile-count",
                   "autoloader programmed for " + std::to_string(*tile_count_) +
                       " tiles, not whole batches of 64",
                   "64, 128, ... 2048 tiles", std::to_string(*tile_count_) + " tiles"});
    if (package_ != nullptr && package_->count() != *tile_count_)
        violation({"package-tile-count",
                   "autoloader programmed for " + std::to_string(*tile_count_) +
                       " tiles, the package has " + std::to_string(package_->count()),
                   std::to_string(package_->count()) + " tiles",
                   std::to_string(*tile_count_) + " tiles"});
    // The division rounds up, so a count that failed the whole-batch check still gets a short last
    // batch. For example, 100 tiles with 64 per batch make 2 batches, the second holding 36 tiles
    // (see batch_tiles).
    batches_ = (*tile_count_ + kTilesPerBatch - 1) / kTilesPerBatch;
    next_batch_ = 0;
    state_ = State::Batches;
    // True tells the caller a programming has just completed, so it can record the bootloader,
    // zone words and tile count.
    return true;
}

// The zone words and the load pointer follow from the bootloader's length; a host that wrote
// anything else programmed the autoloader for some other image.
void SecondaryLoader::check_programming(const ViolationSink& violation) const {
    const std::size_t length = bootloader_.size();
    // Only 1024, 2048, 3072 or 4096 bytes pass. Any other length returns here, so the zone and
    // control words are never judged against a length that is itself wrong.
    if (length == 0 || length % 1024 != 0 || length > 4096) {
        violation(
            {"bootloader-size",
             "bootloader of " + std::to_string(length) + " bytes is not 1 to 4 KiB in whole KiB",
             "1 to 4 KiB in whole KiB", std::to_string(length) + " bytes"});
        return;
    }
    const std::uint32_t kib = static_cast<std::uint32_t>(length >> 10);
    // The pointer is the index of the last bootloader word, kept to six bits. 1 KiB gives 255 &
    // 0x3F = 63, and 4 KiB gives 1023 & 0x3F = 63, so every accepted length yields 63.
    const std::uint32_t load_pointer = static_cast<std::uint32_t>(length / 4 - 1) & 0x3F;
    // For 2 KiB the expected words are 2 << 10 | kZone, then 2 | kSecondZone, compared in the
    // order they were written.
    const std::vector<std::uint32_t> zones = {kib << 10 | kZone, kib | kSecondZone};
    if (zone_words_ != zones) {
        std::string seen;
        for (auto w : zone_words_) seen += (seen.empty() ? "" : " ") + hex(w);
        violation(
            {"autoloader-zone-words",
             "autoloader zone words do not match a bootloader of " + std::to_string(kib) + " KiB",
             hex(zones[0]) + " " + hex(zones[1]), seen});
    }
    // control_ holds exactly three entries here. Word 1 must be the pointer ORed with 0x100000,
    // with the busy bit set. Word 2 is judged only on its low nine bits, because its upper bits
    // carry the tile count, and it must also have busy set.
    if ((control_[1] & ~kAutoloaderBusy) != (load_pointer | 0x100000) ||
        (control_[2] & 0x1FF & ~kAutoloaderBusy) != load_pointer ||
        !(control_[1] & kAutoloaderBusy) || !(control_[2] & kAutoloaderBusy))
        violation({"autoloader-control-words",
                   "autoloader control words " + hex(control_[1]) + " and " + hex(control_[2]) +
                       " do not start both zones with load pointer " + std::to_string(load_pointer),
                   "both zones started with load pointer " + std::to_string(load_pointer),
                   hex(control_[1]) + " " + hex(control_[2])});
}

// Only during a load, and only the first time: the CCSR value held just before a write clears
// every parked bit becomes what check_restored expects later. A clearing autoloader write resets
// it.
void SecondaryLoader::ccsr_write(std::uint32_t before, std::uint32_t value) {
    if (!loading() || saved_ccsr_) return;
    if ((before & kCcsrParkedBits) != 0 && (value & kCcsrParkedBits) == 0) saved_ccsr_ = before;
}

LoaderMark SecondaryLoader::next_mark() {
    switch (state_) {
        // next_batch_ rises with each batch mark; when it reaches batches_ (at least 1, since the
        // count is at least 1) the next mark is the sentinel.
        case State::Batches: {
            LoaderMark mark{LoaderMark::Kind::Batch, next_batch_++};
            if (next_batch_ == batches_) state_ = State::Sentinel;
            return mark;
        }
        case State::Sentinel:
            state_ = State::Final;
            return {LoaderMark::Kind::Sentinel, 0};
        case State::Final:
            state_ = State::Done;
            return {LoaderMark::Kind::Final, 0};
        // Idle, Done or Ended yield a value-initialized LoaderMark and leave the state unchanged.
        default:
            return {};
    }
}

bool SecondaryLoader::loading() const {
    // Done is excluded, so after the final mark ccsr_write no longer records a parked CCSR.
    return state_ == State::Batches || state_ == State::Sentinel || state_ == State::Final;
}

void SecondaryLoader::end(const ReadRegister& reg, const ViolationSink& violation,
                          const std::string& noticed) {
    // No load has been programmed since the last clearing write, or end has already run; a second
    // call does nothing.
    if (state_ == State::Idle || state_ == State::Ended) return;
    // The message names the step the load stopped before, such as "batch 3" when next_batch_ is 3.
    if (state_ != State::Done) {
        const std::string step =
            state_ == State::Batches
                ? "batch " + std::to_string(next_batch_)
                : (state_ == State::Sentinel ? "the execute sentinel" : "the final mark");
        violation({"load-unfinished", "load ended before " + step,
                   "the execute sentinel and the final mark after " + std::to_string(batches_) +
                       " batches",
                   "the load ended before " + step, noticed});
    }
    // Restoration is checked only when a CCSR park was seen during the load.
    if (saved_ccsr_) check_restored(reg, violation, noticed);
    state_ = State::Ended;
}

// The guard puts every exchange block and the CCSR back before the transport buffer goes.
void SecondaryLoader::check_restored(const ReadRegister& reg, const ViolationSink& violation,
                                     const std::string& noticed) const {
    // The loop stops at the first exchange block that differs, so at most one block is reported;
    // the CCSR is still checked after it.
    for (unsigned i = 0; i < kExchangeBlocks; ++i) {
        if (reg(exchange_block(i)) != operational_word(i)) {
            violation(
                {"exchange-blocks-restored",
                 "exchange block " + std::to_string(i) + " not restored at the end of the load",
                 hex(operational_word(i)), hex(reg(exchange_block(i))), noticed});
            break;
        }
    }
    if (reg(kCcsr) != *saved_ccsr_)
        violation({"ccsr-restored", "CCSR not restored at the end of the load", hex(*saved_ccsr_),
                   hex(reg(kCcsr)), noticed});
}

// The Violation for host memory that read_own could not reach, with the size and address in its
// text.
Violation unreachable(const std::string& what, std::uint64_t address, std::size_t size) {
    return {
        "host-memory-unreachable",
        what + ": " + std::to_string(size) + " bytes at " + hex(address) + " could not be reached",
        "attached host memory the device can read and write",
        std::to_string(size) + " bytes at " + hex(address) + " unreachable"};
}

unsigned SecondaryLoader::batch_tiles(unsigned batch) const {
    // For 100 tiles, batch 1 starts at tile 64, and 100 > 64 gives min(64, 36) = 36 tiles. Batch 2
    // starts at 128 and gets 0, as does any batch when no tile count is set.
    const unsigned first = batch * kTilesPerBatch;
    return std::min<unsigned>(kTilesPerBatch,
                              tile_count_.value_or(0) > first ? *tile_count_ - first : 0);
}

std::optional<std::uint64_t> SecondaryLoader::batch_digest(const Attachment& transport,
                                                           unsigned count) {
    // nullopt when the buffer is gone, too small for the descriptor area, or unreadable, so the
    // caller skips the comparison.
    if (transport.gone || transport.size < kDescriptorArea) return std::nullopt;
    std::uint8_t descriptors[kDescriptorArea];
    if (!read_own(transport.address, descriptors, kDescriptorArea)) return std::nullopt;
    std::uint64_t h = 0xCBF29CE484222325ull;
    mix(h, descriptors, kDescriptorArea);
    std::uint64_t end = kDescriptorArea;
    // The descriptors are used as found, without validation: the digest reaches the furthest frame
    // any of the batch's slots points to. The 64-bit sum keeps offset + frames * kFrame from
    // overflowing.
    for (unsigned slot = 0; slot < count; ++slot) {
        const std::uint64_t offset = le32(descriptors + kDescriptorEntry * slot);
        const std::uint64_t frames = le32(descriptors + kDescriptorEntry * slot + 4);
        end = std::max(end, offset + frames * kFrame);
    }
    // The end is capped at the buffer size, and the bytes past the descriptor area are read a
    // chunk at a time.
    end = std::min<std::uint64_t>(end, transport.size);
    scratch_.resize(kChunk);
    for (std::uint64_t at = kDescriptorArea; at < end;) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - at));
        if (!read_own(transport.address + at, scratch_.data(), size)) return std::nullopt;
        mix(h, scratch_.data(), size);
        at += size;
    }
    return h;
}

void SecondaryLoader::batch_marked(unsigned batch, const Attachment* transport) {
    // The old digest is reset first, so a batch marked with no transport leaves nothing stale for
    // run_batch to compare against.
    marked_digest_.reset();
    if (transport != nullptr) marked_digest_ = batch_digest(*transport, batch_tiles(batch));
}

void SecondaryLoader::run_batch(unsigned batch, const Attachment* transport,
                                const ReadRegister& reg, const ViolationSink& violation,
                                std::vector<TileRecord>& tiles) {
    const std::string where = "batch " + std::to_string(batch) + ": ";
    // The digest is taken out of the member, so each mark's digest is compared at most once; it is
    // nullopt when there was no mark or no readable buffer.
    const auto marked = std::exchange(marked_digest_, std::nullopt);
    // The register checks only report, so a single batch can raise several violations before the
    // buffer is looked at.
    if (reg(kTileLimitRegister) != kMostTiles)
        violation({"batch-register-0x3044",
                   where + "register 0x3044 holds " + std::to_string(reg(kTileLimitRegister)) +
                       ", not 2048",
                   "2048", std::to_string(reg(kTileLimitRegister))});
    for (unsigned i = 0; i < kExchangeBlocks; ++i) {
        // While a batch runs, exchange blocks 0 to 7 must hold their operational words and the
        // rest the parked word.
        const std::uint32_t expected = i < 8 ? operational_word(i) : kParkedWord;
        if (reg(exchange_block(i)) != expected)
            violation({"batch-exchange-blocks",
                       where + "exchange block " + std::to_string(i) + " holds " +
                           hex(reg(exchange_block(i))) + ", not " + hex(expected),
                       hex(expected), hex(reg(exchange_block(i)))});
    }
    if (reg(kCcsr) & kCcsrParkedBits)
        violation({"batch-ccsr", where + "CCSR " + hex(reg(kCcsr)) + " is not parked",
                   "bits 1 and 10 clear", hex(reg(kCcsr))});
    if (transport == nullptr || transport->gone) {
        violation({"batch-transport", where + "no transport buffer attached at index 0",
                   "a transport buffer at index 0", "none"});
        return;
    }
    if (transport->size != kTransportBytes)
        violation({"batch-transport",
                   where + "transport buffer of " + std::to_string(transport->size) +
                       " bytes, not " + std::to_string(kTransportBytes),
                   std::to_string(kTransportBytes) + " bytes",
                   std::to_string(transport->size) + " bytes"});
    // A buffer smaller than the descriptor area has already been reported by the size check above,
    // but it cannot be parsed, so nothing more is checked.
    if (transport->size < kDescriptorArea) return;
    const unsigned count = batch_tiles(batch);
    // The mark handed the batch to the device: from then on until its clear the host keeps
    // its hands off the buffer.
    const auto now = batch_digest(*transport, count);
    // The comparison needs a digest from both the mark and now; if either read failed, no change
    // is reported.
    if (marked && now && *marked != *now)
        violation({"transport-changed-before-clear",
                   where + "the transport buffer changed between the mark and its clear",
                   "the batch left alone from its mark to its clear",
                   "descriptors or frames changed"});
    std::uint8_t descriptors[kDescriptorArea];
    if (!read_own(transport->address, descriptors, kDescriptorArea)) {
        violation(unreachable(where + "descriptor area", transport->address, kDescriptorArea));
        return;
    }
    const std::size_t size = transport->size;
    // The slots' frames must follow one another with no gap, starting right after the descriptor
    // area.
    std::size_t cursor = kDescriptorArea;
    for (unsigned slot = 0; slot < count; ++slot) {
        const std::string at = where + "slot " + std::to_string(slot) + ": ";
        const std::uint32_t offset = le32(descriptors + kDescriptorEntry * slot);
        const std::uint32_t frames = le32(descriptors + kDescriptorEntry * slot + 4);
        // If slot 0 starts at kDescriptorArea with 3 frames, slot 1 must start at kDescriptorArea
        // + 3 * kFrame. A mismatch, like every early return below, also skips the leftover check.
        if (offset != cursor) {
            violation({"batch-descriptor",
                       at + "frames at byte " + std::to_string(offset) + ", not " +
                           std::to_string(cursor),
                       "byte " + std::to_string(cursor), "byte " + std::to_string(offset)});
            return;
        }
        // The division form avoids overflowing frames * kFrame. Because each accepted slot fits,
        // cursor never passes size.
        if (frames == 0 || frames > (size - cursor) / kFrame) {
            violation({"batch-descriptor",
                       at + std::to_string(frames) + " frames do not fit the transport buffer",
                       "1 to " + std::to_string((size - cursor) / kFrame) + " frames",
                       std::to_string(frames) + " frames"});
            return;
        }
        scratch_.resize(std::size_t{frames} * kFrame);
        if (!read_own(transport->address + offset, scratch_.data(), scratch_.size())) {
            violation(unreachable(at + "frames", transport->address + offset, scratch_.size()));
            return;
        }
        const std::uint8_t* frame = scratch_.data();
        // The tile is named by frame 0's second word, and every other frame must name the same
        // tile.
        const std::uint32_t physical = le32(frame + 4);
        Sha256 digest;
        std::string broken;
        for (std::uint32_t f = 0; f < frames; ++f, frame += kFrame) {
            // The digest covers kPayload bytes from byte 16 of every frame, broken frames
            // included.
            digest.update(frame + 16, kPayload);
            if (!broken.empty()) continue;  // the first broken frame of a tile says enough
            const std::string in = "frame " + std::to_string(f) + " ";
            // The checks run in this order: the frame's index, its tile, its flags (kLastFrame on
            // the last frame, 0 on the others), the zero word at byte 12, then the sixteen
            // trailing 0xff bytes.
            if (le32(frame) != f)
                broken = in + "has index " + std::to_string(le32(frame));
            else if (le32(frame + 4) != physical)
                broken = in + "names tile " + std::to_string(le32(frame + 4));
            else if (le32(frame + 8) != (f + 1 == frames ? kLastFrame : 0))
                broken = in + "has flags " + hex(le32(frame + 8));
            else if (le32(frame + 12) != 0)
                broken = in + "has " + hex(le32(frame + 12)) + " in its zero word";
            else if (!std::all_of(frame + kFrame - 16, frame + kFrame,
                                  [](std::uint8_t b) { return b == 0xFF; }))
                broken = in + "does not end in sixteen 0xff bytes";
        }
        const std::string tile = at + "tile " + std::to_string(physical) + ": ";
        if (!broken.empty())
            violation({"batch-frame", tile + broken,
                       "frames numbered from 0, one tile, the last flagged, ending in 0xff",
                       broken});
        // This is reported even when the frames did fit the buffer.
        if (frames > kMostFrames)
            violation({"tile-frames",
                       tile + std::to_string(frames) + " frames, more than the " +
                           std::to_string(kMostFrames) + " its memory holds",
                       "at most " + std::to_string(kMostFrames) + " frames",
                       std::to_string(frames) + " frames"});
        // loaded_ is cleared only by a clearing write, so a tile repeated in any batch of the same
        // load is caught.
        if (std::find(loaded_.begin(), loaded_.end(), physical) != loaded_.end())
            violation({"tile-loaded-twice", tile + "loaded twice", "each tile once",
                       "tile " + std::to_string(physical) + " again"});
        loaded_.push_back(physical);
        auto sum = digest.finish();
        // A failed digest leaves the sha256 field empty, and the record is still kept.
        TileRecord record{physical, frames, sum ? to_hex(*sum) : std::string(), batch, slot};
        if (package_ != nullptr) compare_tile(record, tile, violation);
        tiles.push_back(std::move(record));
        cursor += std::size_t{frames} * kFrame;
    }
    // The result is not used, since any failure has already been reported through the sink.
    check_leftovers(*transport, descriptors, count, cursor, where, violation);
}

// The host clears the whole buffer before each batch: nothing of an earlier batch may remain
// after the last descriptor or after the last frame. False when the buffer could not be read.
bool SecondaryLoader::check_leftovers(const Attachment& transport, const std::uint8_t* descriptors,
                                      unsigned count, std::size_t cursor, const std::string& where,
                                      const ViolationSink& violation) {
    // Every byte from the end of the batch's last descriptor to the end of the area must be 0.
    const std::size_t descriptors_end = kDescriptorEntry * count;
    if (auto at = first_non_zero(descriptors, descriptors_end, kDescriptorArea))
        violation({"batch-cleared",
                   where + "descriptor area byte " + std::to_string(*at) + " holds " +
                       hex(descriptors[*at]) + " after the last descriptor",
                   "zero after the last descriptor",
                   hex(descriptors[*at]) + " at byte " + std::to_string(*at)});
    scratch_.resize(kChunk);
    // The scan runs chunk by chunk from the end of the last frame to the end of the buffer.
    for (std::size_t from = cursor; from < transport.size;) {
        const std::size_t size = std::min<std::size_t>(kChunk, transport.size - from);
        if (!read_own(transport.address + from, scratch_.data(), size)) {
            violation(unreachable(where + "transport after the last frame",
                                  transport.address + from, size));
            return false;
        }
        if (auto at = first_non_zero(scratch_.data(), 0, size)) {
            violation({"batch-cleared",
                       where + "transport byte " + std::to_string(from + *at) + " holds " +
                           hex(scratch_[*at]) + " after the last frame",
                       "zero after the last frame",
                       hex(scratch_[*at]) + " at byte " + std::to_string(from + *at)});
            // Only the first non-zero byte after the frames is reported.
            return true;
        }
        from += size;
    }
    return true;
}

void SecondaryLoader::compare_tile(const TileRecord& tile, const std::string& where,
                                   const ViolationSink& violation) const {
    // The package's entry for the tile, matched on both frame count and sha256; a tile the package
    // lacks is reported on its own.
    const auto expected = package_->digest(tile.physical_tile);
    if (!expected) {
        violation({"package-tile", where + "not a tile of the package", "a tile of the package",
                   "tile " + std::to_string(tile.physical_tile)});
        return;
    }
    if (expected->frames != tile.frames || expected->sha256 != tile.sha256)
        violation({"package-tile", where + "differs from the package's image",
                   std::to_string(expected->frames) + " frames, sha256 " + expected->sha256,
                   std::to_string(tile.frames) + " frames, sha256 " + tile.sha256});
}

void SecondaryLoader::check_sentinel(const Attachment* transport, const ViolationSink& violation) {
    if (transport == nullptr || transport->gone) {
        violation({"sentinel-transport",
                   "execute sentinel: no transport buffer attached at index 0",
                   "a transport buffer at index 0", "none"});
        return;
    }
    // Every byte of the buffer must be 0xff. Each chunk is scanned eight bytes at a time, and the
    // byte loop then locates the first bad byte and also covers the tail under eight bytes.
    scratch_.resize(kChunk);
    for (std::size_t from = 0; from < transport->size;) {
        const std::size_t size = std::min<std::size_t>(kChunk, transport->size - from);
        if (!read_own(transport->address + from, scratch_.data(), size)) {
            violation(unreachable("execute sentinel", transport->address + from, size));
            return;
        }
        const auto* p = scratch_.data();
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word != ~std::uint64_t{0}) break;
        }
        for (; i < size; ++i) {
            if (p[i] != 0xFF) {
                // Only the first byte that is not 0xff is reported, and the check stops there.
                violation({"sentinel-bytes",
                           "execute sentinel: transport byte " + std::to_string(from + i) +
                               " holds " + hex(p[i]) + ", not 0xff",
                           "0xff", hex(p[i]) + " at byte " + std::to_string(from + i)});
                return;
            }
        }
        from += size;
    }
}

}  // namespace zor::devsim
