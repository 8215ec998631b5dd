#include "devsim/secondary_loader.h"

#include <algorithm>
#include <cstring>

#include "common/sha256.h"

namespace zor::devsim {

namespace {

constexpr std::uint32_t kZone = 0x2000000;
constexpr std::uint32_t kSecondZone = 0x209C000;
constexpr std::uint32_t kBusy = 0x100;
constexpr std::uint32_t kBatchRegister = 0x3044;
constexpr std::uint32_t kCcsr = 0x2000;
constexpr std::size_t kDescriptorArea = 4096;
constexpr std::size_t kFrame = 1024;
constexpr std::size_t kPayload = 992;
constexpr std::uint32_t kLastFrame = 0x08000000;

std::string hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

std::uint32_t le32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint32_t exchange_block(unsigned instance) {
    return (instance < 8 ? 0x5404u : 0x19804u) + 0x400u * instance;
}

std::uint32_t control_word(std::uint32_t request_id) {
    const std::uint32_t id = request_id & 0x3F;
    return 2 | id << 3 | id << 9 | id << 15 | id << 21;
}

}  // namespace

bool SecondaryLoader::autoloader_write(std::uint32_t offset, std::uint32_t value,
                                       const Violation& violation) {
    if (offset == kAutoloaderStatus && value == 0) {
        // The clearing write opens a new programming: a new load begins.
        programming_ = true;
        bootloader_.clear();
        zone_words_.clear();
        control_ = {0};
        tile_count_.reset();
        state_ = State::Idle;
        loaded_.clear();
        return false;
    }
    if (!programming_) return false;
    if (offset == kAutoloaderData) {
        for (int i = 0; i < 4; ++i)
            bootloader_.push_back(static_cast<std::uint8_t>(value >> 8 * i));
        return false;
    }
    if (offset == kAutoloaderZone) {
        zone_words_.push_back(value);
        return false;
    }
    if (offset != kAutoloaderStatus) return false;
    control_.push_back(value);
    if (control_.size() < 3) return false;
    // The third write starts the second zone and names the tiles: (count - 1) << 9.
    programming_ = false;
    tile_count_ = (value >> 9) + 1;
    check_programming(violation);
    if (*tile_count_ % kTilesPerBatch != 0)
        violation("autoloader programmed for " + std::to_string(*tile_count_) +
                  " tiles, not whole batches of 64");
    batches_ = (*tile_count_ + kTilesPerBatch - 1) / kTilesPerBatch;
    next_batch_ = 0;
    state_ = State::Batches;
    return true;
}

// The zone words and the load pointer follow from the bootloader's length; a host that wrote
// anything else programmed the autoloader for some other image.
void SecondaryLoader::check_programming(const Violation& violation) const {
    const std::size_t length = bootloader_.size();
    if (length == 0 || length % 1024 != 0 || length > 4096) {
        violation("bootloader of " + std::to_string(length) +
                  " bytes is not 1 to 4 KiB in whole KiB");
        return;
    }
    const std::uint32_t kib = static_cast<std::uint32_t>(length >> 10);
    const std::uint32_t load_pointer = static_cast<std::uint32_t>(length / 4 - 1) & 0x3F;
    const std::vector<std::uint32_t> zones = {kib << 10 | kZone, kib | kSecondZone};
    if (zone_words_ != zones)
        violation("autoloader zone words do not match a bootloader of " + std::to_string(kib) +
                  " KiB");
    if ((control_[1] & ~kBusy) != (load_pointer | 0x100000) ||
        (control_[2] & 0x1FF & ~kBusy) != load_pointer || !(control_[1] & kBusy) ||
        !(control_[2] & kBusy))
        violation("autoloader control words " + hex(control_[1]) + " and " + hex(control_[2]) +
                  " do not start both zones with load pointer " + std::to_string(load_pointer));
}

LoaderMark SecondaryLoader::next_mark() {
    switch (state_) {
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
        default:
            return {};
    }
}

void SecondaryLoader::run_batch(unsigned batch, const Attachment* transport,
                                const ReadRegister& reg, const Violation& violation,
                                std::vector<TileRecord>& tiles) {
    const std::string where = "batch " + std::to_string(batch) + ": ";
    if (reg(kBatchRegister) != 2048)
        violation(where + "register 0x3044 holds " + std::to_string(reg(kBatchRegister)) +
                  ", not 2048");
    for (unsigned i = 0; i < 16; ++i) {
        const std::uint32_t expected = control_word(i < 8 ? 0 : 63);
        if (reg(exchange_block(i)) != expected)
            violation(where + "exchange block " + std::to_string(i) + " holds " +
                      hex(reg(exchange_block(i))) + ", not " + hex(expected));
    }
    if (reg(kCcsr) & 0x402) violation(where + "CCSR " + hex(reg(kCcsr)) + " is not parked");
    if (transport == nullptr || transport->unmapped) {
        violation(where + "no transport buffer attached at index 0");
        return;
    }
    if (transport->size != kTransportBytes)
        violation(where + "transport buffer of " + std::to_string(transport->size) +
                  " bytes, not " + std::to_string(kTransportBytes));
    if (transport->size < kDescriptorArea) return;
    const auto* base = reinterpret_cast<const std::uint8_t*>(transport->address);
    const std::size_t size = transport->size;
    const unsigned first = batch * kTilesPerBatch;
    const unsigned count = std::min<unsigned>(
        kTilesPerBatch, tile_count_.value_or(0) > first ? *tile_count_ - first : 0);
    std::size_t cursor = kDescriptorArea;
    for (unsigned slot = 0; slot < count; ++slot) {
        const std::string at = where + "slot " + std::to_string(slot) + ": ";
        const std::uint32_t offset = le32(base + 8 * slot);
        const std::uint32_t frames = le32(base + 8 * slot + 4);
        if (offset != cursor) {
            violation(at + "frames at byte " + std::to_string(offset) + ", not " +
                      std::to_string(cursor));
            return;
        }
        if (frames == 0 || frames > (size - cursor) / kFrame) {
            violation(at + std::to_string(frames) + " frames do not fit the transport buffer");
            return;
        }
        const std::uint8_t* frame = base + offset;
        const std::uint32_t physical = le32(frame + 4);
        Sha256 digest;
        std::string broken;
        for (std::uint32_t f = 0; f < frames; ++f, frame += kFrame) {
            digest.update(frame + 16, kPayload);
            if (!broken.empty()) continue;  // the first broken frame of a tile says enough
            const std::string in = "frame " + std::to_string(f) + " ";
            if (le32(frame) != f)
                broken = in + "has index " + std::to_string(le32(frame));
            else if (le32(frame + 4) != physical)
                broken = in + "names tile " + std::to_string(le32(frame + 4));
            else if (le32(frame + 8) != (f + 1 == frames ? kLastFrame : 0))
                broken = in + "has flags " + hex(le32(frame + 8));
            else if (le32(frame + 12) != 0)
                broken = in + "has " + hex(le32(frame + 12)) + " in its zero word";
            else if (!std::all_of(frame + 1008, frame + kFrame,
                                  [](std::uint8_t b) { return b == 0xFF; }))
                broken = in + "does not end in sixteen 0xff bytes";
        }
        const std::string tile = at + "tile " + std::to_string(physical) + ": ";
        if (!broken.empty()) violation(tile + broken);
        if (frames > kMostFrames)
            violation(tile + std::to_string(frames) + " frames, more than the " +
                      std::to_string(kMostFrames) + " its memory holds");
        if (std::find(loaded_.begin(), loaded_.end(), physical) != loaded_.end())
            violation(tile + "loaded twice");
        loaded_.push_back(physical);
        auto sum = digest.finish();
        tiles.push_back({physical, frames, sum ? to_hex(*sum) : std::string(), batch, slot});
        cursor += std::size_t{frames} * kFrame;
    }
}

void SecondaryLoader::check_sentinel(const Attachment* transport,
                                     const Violation& violation) const {
    if (transport == nullptr || transport->unmapped) {
        violation("execute sentinel: no transport buffer attached at index 0");
        return;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(transport->address);
    const std::size_t size = transport->size;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word != ~std::uint64_t{0}) break;
    }
    for (; i < size; ++i) {
        if (p[i] != 0xFF) {
            violation("execute sentinel: transport byte " + std::to_string(i) + " holds " +
                      hex(p[i]) + ", not 0xff");
            return;
        }
    }
}

}  // namespace zor::devsim
