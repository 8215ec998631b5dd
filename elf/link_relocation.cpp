/*
 * Writes relocated values into a linked image. It provides bounds-checked little-endian reads and
 * writes, and apply_relocation, which checks that a value fits the field of its relocation type
 * before storing it. A value is stored either as whole bytes or by replacing only the field's bits
 * in a 32-bit word. Every check comes before any write, so a failing relocation returns an
 * ElfError and leaves the image as it was.
 */
#include "elf/link_relocation.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace zor::elf {

namespace {

ElfError outside() { return ElfError::link("relocation outside section"); }

// Tests offset first so that size - offset cannot wrap: with size 10 and offset 12 the difference
// alone would be huge and pass.
bool fits(std::size_t size, std::size_t offset, std::size_t width) {
    return offset <= size && size - offset >= width;
}

std::expected<void, ElfError> write_le(std::span<std::byte> image, std::size_t offset,
                                       std::uint64_t value, std::size_t width) {
    // Callers pass a width of 2, 4 or 8; the bytes beyond the width are neither used nor written.
    std::array<std::byte, 8> bytes{};
    for (std::size_t i = 0; i < width; ++i) bytes[i] = std::byte((value >> (8 * i)) & 0xFF);
    return write(image, offset, std::span(bytes).first(width));
}

// Replaces the bits of `mask` in the word at `offset` with `bits`.
std::expected<void, ElfError> patch_word(std::span<std::byte> image, std::size_t offset,
                                         std::uint32_t mask, std::uint32_t bits) {
    auto word = read_u32(image, offset);
    if (!word) return std::unexpected(word.error());
    // Reading first keeps the word's other bits: with mask 0x000FFFFF, word 0xABC00000 and bits
    // 0x12345, the stored word is 0xABC12345.
    return write_le(image, offset, (*word & ~mask) | (bits & mask), 4);
}

}  // namespace

std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::byte> image,
                                                std::size_t offset) {
    if (!fits(image.size(), offset, 4)) return std::unexpected(outside());
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= std::to_integer<std::uint32_t>(image[offset + i]) << (8 * i);
    }
    return value;
}

std::expected<void, ElfError> write(std::span<std::byte> image, std::size_t offset,
                                    std::span<const std::byte> bytes) {
    if (!fits(image.size(), offset, bytes.size())) return std::unexpected(outside());
    std::memcpy(image.data() + offset, bytes.data(), bytes.size());
    return {};
}

std::expected<void, ElfError> apply_relocation(std::span<std::byte> image, std::size_t offset,
                                               std::uint32_t type, std::uint64_t value,
                                               std::uint32_t base) {
    // Reports the number that failed its check: the raw value, or, for scaled types, the quotient
    // that overflowed the field.
    auto unrepresentable = [type](std::uint64_t shown) -> std::expected<void, ElfError> {
        return std::unexpected(ElfError::link(
            fmt::format("unrepresentable relocation type {} value 0x{:x}", type, shown)));
    };
    // Types 14-16: a 16-bit count of 8-, 16- or 32-byte units.
    auto scaled16 = [&](std::uint64_t unit) -> std::expected<void, ElfError> {
        // For type 15 (unit 16), value 0x120 stores 0x12, while 0x128 is rejected because it is
        // not a whole number of units.
        if (value % unit != 0) return unrepresentable(value);
        if (value / unit > 0xFFFF) return unrepresentable(value / unit);
        return write_le(image, offset, value / unit, 2);
    };
    switch (type) {
        case 0:
            return {};
        case 1:
            if (value > 0xFF) return unrepresentable(value);
            // The single-byte store does not go through write, so the bound is checked here, and a
            // byte outside the image is reported as unrepresentable.
            if (offset >= image.size()) return unrepresentable(value);
            image[offset] = std::byte(value);
            return {};
        case 2:
            if (value > 0xFFFF) return unrepresentable(value);
            return write_le(image, offset, value, 2);
        case 3:
            // A 20-bit field in the low bits of a word; the upper twelve bits are kept.
            if (value >= (1u << 20)) return unrepresentable(value);
            return patch_word(image, offset, 0x000FFFFF, static_cast<std::uint32_t>(value));
        case 4:
            if (value > 0xFFFFFFFF) return unrepresentable(value);
            return write_le(image, offset, value, 4);
        case 5:
            // No range check: any 64-bit value fits.
            return write_le(image, offset, value, 8);
        case 6: {
            // Stores a word offset from base: with base 0x1000, value 0x1010 stores 4. A value
            // below base, or one not four-byte aligned relative to base, fails.
            if (value < base) return unrepresentable(value);
            std::uint64_t difference = value - base;
            if (difference % 4 != 0) return unrepresentable(difference);
            if (difference / 4 > 0xFFFF) return unrepresentable(difference / 4);
            return write_le(image, offset, difference / 4, 2);
        }
        case 7:
            // Types 7 and 8 store a four-byte-aligned value divided by four in the low 18 or 19
            // bits of the word; value 0x100 stores 0x40.
            if (value % 4 != 0) return unrepresentable(value);
            if (value / 4 >= (1u << 18)) return unrepresentable(value / 4);
            return patch_word(image, offset, 0x0003FFFF, static_cast<std::uint32_t>(value / 4));
        case 8:
            if (value % 4 != 0) return unrepresentable(value);
            if (value / 4 >= (1u << 19)) return unrepresentable(value / 4);
            return patch_word(image, offset, 0x0007FFFF, static_cast<std::uint32_t>(value / 4));
        case 9: {
            if (value % 4 != 0) return unrepresentable(value);
            if (value < base) return unrepresentable(value);
            std::uint64_t w = (value - base) >> 2;
            if (w > 0xFFFF) return unrepresentable(w);
            // The 16-bit word offset is split: its top four bits go to bits 16-19 and its low
            // twelve bits to bits 0-11. For example, w = 0x1234 becomes 0x10234 under mask
            // 0x000F0FFF.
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
            if (value >= (1u << 21)) return unrepresentable(value);
            return patch_word(image, offset, 0x001FFFFF, static_cast<std::uint32_t>(value));
        default:
            break;
    }
    // Types 10 to 13 and every number above 17 reach this error.
    return std::unexpected(ElfError::link(fmt::format("unknown Meridian relocation {}", type)));
}

}  // namespace zor::elf
