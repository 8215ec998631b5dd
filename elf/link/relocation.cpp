/*
 * Resolves the relocations of placed sections and patches them into a linked image. relocate walks
 * the placement records in order and visits each section's relocations. For each one it finds the
 * target address S through quick_target, or through target_address when that gives nothing, adds
 * the addend, and patches the image at the section's image offset plus the relocation's offset.
 * Patching goes through quick_word for in-range 32-bit words and through apply_relocation for
 * everything else, with bounds checked by read_u32 and write. The quick paths give up silently,
 * and the slow paths redo the work and supply the error, so both must compute the same results.
 */
#include "elf/link/relocation.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "common/little_endian.h"
#include "common/text.h"

namespace zor::elf {

namespace {

// Shared by read_u32 and write for any access that runs past the image end.
ElfError outside() {
    return ElfError::link("relocation outside section");
}

bool fits(std::size_t size, std::size_t offset, std::size_t width) {
    // Tests offset <= size first so that size - offset cannot wrap. For example, size 12 with
    // offset SIZE_MAX - 1 is rejected before the subtraction happens.
    return offset <= size && size - offset >= width;
}

std::expected<void, ElfError> write_le(std::span<std::byte> image, std::size_t offset,
                                       std::uint64_t value, std::size_t width) {
    std::array<std::byte, 8> bytes{};
    // Stores all eight little-endian bytes and then copies only the low `width` of them. Every
    // caller range-checks the value first, so the bytes dropped here are zero.
    le::store(bytes.data(), value);
    return write(image, offset, std::span(bytes).first(width));
}

// Replaces the bits of `mask` in the word at `offset` with `bits`.
std::expected<void, ElfError> patch_word(std::span<std::byte> image, std::size_t offset,
                                         std::uint32_t mask, std::uint32_t bits) {
    // The read fails before anything is written, so an out-of-range word leaves the image
    // untouched. `bits & mask` keeps bits outside the field from leaking in.
    auto word = read_u32(image, offset);
    if (!word) return std::unexpected(word.error());
    return write_le(image, offset, (*word & ~mask) | (bits & mask), 4);
}

// S, the address relocation `r` of object `o` refers to: an undefined symbol's through the
// symbol table, a defined one's through its own object's placement.
std::expected<std::uint64_t, ElfError> target_address(const ElfFile& object, std::size_t o,
                                                      const Relocation& r,
                                                      const PlacementIndex& placed,
                                                      const SymbolTable& symbols,
                                                      const SymbolAddresses& addresses) {
    // Symbol index 0 names no symbol to resolve.
    if (r.symbol == 0) {
        return std::unexpected(ElfError::link("unsupported relocation target Absolute"));
    }
    auto symbol = object.symbol(r.symbol);
    if (!symbol) return std::unexpected(symbol.error());
    const Symbol& s = *symbol;
    if (s.place == SymbolPlace::Undefined) {
        // The name is looked up in the symbol table. kNoName sends the code to read the name from
        // the object purely for the message, or to report that read's own error.
        const NameId name = symbols.name_of(o, r.symbol);
        if (name == kNoName) {
            // Every readable name of an undefined symbol is in the table.
            auto unreadable = object.read_symbol_name(s);
            if (!unreadable) return std::unexpected(unreadable.error());
            return std::unexpected(
                ElfError::link(fmt::format("undefined symbol {}", text::escaped(*unreadable))));
        }
        // A name with no entry in `addresses` is reported in escaped form.
        if (auto address = addresses.find(name)) return *address;
        return std::unexpected(
            ElfError::link(fmt::format("undefined symbol {}", text::escaped(symbols.name(name)))));
    }
    // Absolute symbols give their value as is and need no placement.
    if (s.place == SymbolPlace::Absolute) return s.value;
    if (!s.has_section()) {
        return std::unexpected(ElfError::link("relocation symbol has no section"));
    }
    // Fails when the symbol's section was not placed. Otherwise S is the section's placed address
    // plus the symbol value, for example 0x4c100 + 8 = 0x4c108.
    auto record = placement(placed, o, s.section);
    if (!record) return std::unexpected(record.error());
    std::uint64_t address;
    if (__builtin_add_overflow(std::uint64_t{(*record)->address}, s.value, &address)) {
        return std::unexpected(ElfError::link("relocation value overflow"));
    }
    return address;
}

// S for the common cases, or nothing for every other one (and every failure), which
// target_address then works out with its reason.
std::optional<std::uint64_t> quick_target(const ElfFile& object, std::size_t o, const Relocation& r,
                                          const PlacementIndex& placed, const SymbolTable& symbols,
                                          const SymbolAddresses& addresses) {
    // Checks the index itself instead of calling object.symbol, so an out-of-range index just
    // defers to target_address, which reports the problem.
    if (r.symbol == 0 || r.symbol >= object.symbols().size()) return std::nullopt;
    const Symbol s = object.symbols()[r.symbol];
    if (s.place == SymbolPlace::Undefined) {
        const NameId name = symbols.name_of(o, r.symbol);
        if (name == kNoName) return std::nullopt;
        return addresses.find(name);
    }
    // Absolute symbols and symbols in any other place are left to target_address.
    if (s.place != SymbolPlace::Section) return std::nullopt;
    // find returns null for an unplaced section, where placement() would return an error.
    const PlacedSection* record = placed.find(o, s.section);
    if (record == nullptr) return std::nullopt;
    std::uint64_t address;
    if (__builtin_add_overflow(std::uint64_t{record->address}, s.value, &address)) {
        return std::nullopt;
    }
    return address;
}

// Patches a relocation of the most common type, a 32-bit word, and says whether it did;
// apply_relocation handles every other case and every failure.
bool quick_word(std::span<std::byte> image, std::size_t offset, std::uint32_t type,
                std::uint64_t value) {
    // Writes only type 4 values that fit in 32 bits at an offset that fits the image. Everything
    // else goes to apply_relocation, which writes the same bytes or says why it cannot.
    if (type != 4 || value > 0xFFFFFFFF || !fits(image.size(), offset, 4)) return false;
    le::store(image.data() + offset, static_cast<std::uint32_t>(value));
    return true;
}

}  // namespace

std::expected<void, ElfError> relocate(std::span<const ElfFile> objects,
                                       std::span<const PlacedSection> records,
                                       const PlacementIndex& placed, const SymbolTable& symbols,
                                       const SymbolAddresses& addresses, std::uint32_t image_base,
                                       std::span<std::byte> image) {
    // Highest object index prefetched so far. The first record of object 0 prefetches object 1; a
    // later record of object 1 (1 <= 1) prefetches object 2; a return to object 0 prefetches
    // nothing.
    std::size_t prefetched = 0;
    for (const PlacedSection& record : records) {
        const ElfFile& object = objects[record.object_index];
        if (record.object_index + 1 < objects.size() && prefetched <= record.object_index) {
            prefetched = record.object_index + 1;
            objects[prefetched].prefetch_relocations();
        }
        auto ok = object.visit_relocations(
            record.section_index, [&](const Relocation& r) -> std::expected<void, ElfError> {
                // quick_target's nullopt becomes the UINT64_MAX sentinel. A real S of UINT64_MAX
                // also takes the slow path, which only recomputes it.
                std::expected<std::uint64_t, ElfError> s =
                    quick_target(object, record.object_index, r, placed, symbols, addresses)
                        .value_or(UINT64_MAX);
                if (*s == UINT64_MAX) {
                    s = target_address(object, record.object_index, r, placed, symbols, addresses);
                }
                if (!s) return std::unexpected(s.error());
                std::int64_t value;
                // S must fit in int64 before the signed addend is added. A negative sum, such as S
                // = 0x10 with addend -0x20, is refused rather than wrapped.
                if (*s > static_cast<std::uint64_t>(INT64_MAX) ||
                    __builtin_add_overflow(static_cast<std::int64_t>(*s), r.addend, &value)) {
                    return std::unexpected(ElfError::link("relocation value overflow"));
                }
                if (value < 0) return std::unexpected(ElfError::link("negative relocation value"));
                std::size_t offset;
                // The patch site is the section's image offset plus the relocation's offset within
                // that section. Its bounds are checked later, against the whole image.
                if (__builtin_add_overflow(record.offset, r.offset, &offset)) {
                    return std::unexpected(ElfError::link("relocation offset overflow"));
                }
                // Returning early skips apply_relocation, which would produce the same bytes here.
                if (quick_word(image, offset, r.type, static_cast<std::uint64_t>(value))) return {};
                return apply_relocation(image, offset, r.type, static_cast<std::uint64_t>(value),
                                        image_base);
            });
        if (!ok) return std::unexpected(ok.error());
    }
    return {};
}

std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::byte> image,
                                                std::size_t offset) {
    // The word may run into the next section, as long as it stays inside the image.
    if (!fits(image.size(), offset, 4)) return std::unexpected(outside());
    return le::load<std::uint32_t>(image.data() + offset);
}

std::expected<void, ElfError> write(std::span<std::byte> image, std::size_t offset,
                                    std::span<const std::byte> bytes) {
    // A failed check copies nothing.
    if (!fits(image.size(), offset, bytes.size())) return std::unexpected(outside());
    std::memcpy(image.data() + offset, bytes.data(), bytes.size());
    return {};
}

std::expected<void, ElfError> apply_relocation(std::span<std::byte> image, std::size_t offset,
                                               std::uint32_t type, std::uint64_t value,
                                               std::uint32_t base) {
    // The value shown is whatever was checked: the raw value, its difference from base, or a
    // quotient.
    auto unrepresentable = [type](std::uint64_t shown) -> std::expected<void, ElfError> {
        return std::unexpected(ElfError::link(
            fmt::format("unrepresentable relocation type {} value 0x{:x}", type, shown)));
    };
    // Types 14-16: a 16-bit count of 8-, 16- or 32-byte units.
    auto scaled16 = [&](std::uint64_t unit) -> std::expected<void, ElfError> {
        // For example, type 14 with 0x4c008 gives 0x4c008 / 8 = 0x9801, stored as the bytes 01 98.
        if (value % unit != 0) return unrepresentable(value);
        if (value / unit > 0xFFFF) return unrepresentable(value / unit);
        return write_le(image, offset, value / unit, 2);
    };
    // Each case checks the value before the offset, so a bad value is reported even when the
    // offset is also out of range. Every failure returns before any write, which leaves the image
    // unchanged. Only types 6 and 9 use `base`.
    switch (type) {
        case 0:
            // Type 0 writes nothing, so even an offset past the image succeeds.
            return {};
        case 1:
            if (value > 0xFF) return unrepresentable(value);
            // An out-of-range offset for type 1 is reported as an unrepresentable value, not as
            // outside the section.
            if (offset >= image.size()) return unrepresentable(value);
            image[offset] = std::byte(value);
            return {};
        case 2:
            if (value > 0xFFFF) return unrepresentable(value);
            return write_le(image, offset, value, 2);
        case 3:
            // Replaces the low 20 bits of the word and keeps bits 20 and up.
            if (value >= (1u << 20)) return unrepresentable(value);
            return patch_word(image, offset, 0x000FFFFF, static_cast<std::uint32_t>(value));
        case 4:
            if (value > 0xFFFFFFFF) return unrepresentable(value);
            return write_le(image, offset, value, 4);
        case 5:
            // Any 64-bit value fits in this field, so only the bounds check can fail.
            return write_le(image, offset, value, 8);
        case 6: {
            if (value < base) return unrepresentable(value);
            // A base-relative halfword counting 4-byte units: value 0x4c010 with base 0x4c000
            // gives 0x10 / 4 = 4.
            std::uint64_t difference = value - base;
            if (difference % 4 != 0) return unrepresentable(difference);
            if (difference / 4 > 0xFFFF) return unrepresentable(difference / 4);
            return write_le(image, offset, difference / 4, 2);
        }
        case 7:
            // An 18-bit field counting 4-byte units: 0x4c010 / 4 = 0x13004 replaces the low 18
            // bits.
            if (value % 4 != 0) return unrepresentable(value);
            if (value / 4 >= (1u << 18)) return unrepresentable(value / 4);
            return patch_word(image, offset, 0x0003FFFF, static_cast<std::uint32_t>(value / 4));
        case 8:
            // The same as type 7, but with a 19-bit field.
            if (value % 4 != 0) return unrepresentable(value);
            if (value / 4 >= (1u << 19)) return unrepresentable(value / 4);
            return patch_word(image, offset, 0x0007FFFF, static_cast<std::uint32_t>(value / 4));
        case 9: {
            if (value % 4 != 0) return unrepresentable(value);
            if (value < base) return unrepresentable(value);
            // Splits the 16-bit count: its top four bits go to bits 16..19 and its low twelve to
            // bits 0..11, while bits 12..15 keep their old value. For value 0x5c000 and base
            // 0x4c000, w = 0x4000, which becomes 0x40000.
            std::uint64_t w = (value - base) >> 2;
            if (w > 0xFFFF) return unrepresentable(w);
            auto bits = static_cast<std::uint32_t>(((w & 0xF000) << 4) | (w & 0x0FFF));
            return patch_word(image, offset, 0x000F0FFF, bits);
        }
        case 14:
            return scaled16(8);
        case 15:
            return scaled16(16);
        case 16:
            return scaled16(32);
        case 17:
            // Replaces the low 21 bits of the word and keeps bits 21 and up.
            if (value >= (1u << 21)) return unrepresentable(value);
            return patch_word(image, offset, 0x001FFFFF, static_cast<std::uint32_t>(value));
        default:
            break;
    }
    // Types 10 to 13, type 18 and above, and any other unlisted number end here.
    return std::unexpected(ElfError::link(fmt::format("unknown Meridian relocation {}", type)));
}

}  // namespace zor::elf
