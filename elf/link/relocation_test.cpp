/*
 * Checks apply_relocation type by type through a table of cases. Each case gives a starting image,
 * a type, a value and an offset, plus either the expected image or the expected error text. Every
 * case runs against base 0x4c000, and a failing case must leave its image unchanged. Separate
 * tests cover read_u32's bounds and fields that cross section boundaries inside the image.
 */
#include "elf/link/relocation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zor::elf {
namespace {

// The image base for types 6 and 9. Values below it are refused.
constexpr std::uint32_t kBase = 0x4c000;

std::vector<std::byte> bytes(std::initializer_list<unsigned> values) {
    std::vector<std::byte> out;
    for (unsigned v : values) out.push_back(std::byte(v));
    return out;
}

// `after` is used only when `error` is empty. With an error, the image must instead still equal
// `before`.
struct Case {
    const char* name;
    std::uint32_t type;
    std::uint64_t value;
    std::size_t offset;
    std::vector<std::byte> before;
    // Expected image after the call, or the expected link error text.
    std::vector<std::byte> after;
    std::optional<std::string> error;
};

// gtest prints parameters through PrintTo, so failure output names the case instead of dumping its
// byte vectors.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<std::byte> ones(std::size_t n) {
    return std::vector<std::byte>(n, std::byte{0xFF});
}

std::vector<Case> cases() {
    const auto zero12 = std::vector<std::byte>(12);
    // Returns a copy of `image` with `b` written at `at`. The caller must keep at + b.size()
    // within the image.
    auto with = [](std::vector<std::byte> image, std::size_t at, std::vector<std::byte> b) {
        std::copy(b.begin(), b.end(), image.begin() + at);
        return image;
    };
    // Worked examples from the table. For type7_too_big, 0x100000 / 4 = 0x40000, one past the
    // 18-bit field. For type8_largest_field, 0x1FFFFC / 4 = 0x7FFFF, which fills the 19 bits as FF
    // FF 07 00. For type6_too_far, 0x40000 / 4 = 0x10000, just over a halfword.
    return {
        {"type0_does_nothing_even_past_the_image", 0, 0x123456789, 100, zero12, zero12, {}},
        {"type1_byte", 1, 0xAB, 3, zero12, with(zero12, 3, bytes({0xAB})), {}},
        {"type1_too_big", 1, 0x100, 0, zero12, {}, "unrepresentable relocation type 1 value 0x100"},
        {"type1_offset_at_end_reports_value",
         1,
         0x12,
         12,
         zero12,
         {},
         "unrepresentable relocation type 1 value 0x12"},
        {"type2_halfword", 2, 0xBEEF, 10, zero12, with(zero12, 10, bytes({0xEF, 0xBE})), {}},
        {"type2_too_big",
         2,
         0x10000,
         0,
         zero12,
         {},
         "unrepresentable relocation type 2 value 0x10000"},
        {"type2_past_end", 2, 1, 11, zero12, {}, "relocation outside section"},
        {"type3_keeps_high_bits", 3, 0xFFFFF, 0, ones(4), bytes({0xFF, 0xFF, 0xFF, 0xFF}), {}},
        {"type3_sets_low_20_bits", 3, 0x12345, 0, ones(4), bytes({0x45, 0x23, 0xF1, 0xFF}), {}},
        {"type3_keeps_bits_20_up", 3, 0x1, 0, ones(4), bytes({0x01, 0x00, 0xF0, 0xFF}), {}},
        {"type3_too_big",
         3,
         0x100000,
         0,
         ones(4),
         {},
         "unrepresentable relocation type 3 value 0x100000"},
        {"type4_word", 4, 0x4c010, 8, zero12, with(zero12, 8, bytes({0x10, 0xc0, 0x04, 0x00})), {}},
        {"type4_too_big",
         4,
         0x100000000,
         0,
         zero12,
         {},
         "unrepresentable relocation type 4 value 0x100000000"},
        {"type4_past_end", 4, 0, 9, zero12, {}, "relocation outside section"},
        {"type5_eight_bytes",
         5,
         0x0102030405060708,
         4,
         zero12,
         with(zero12, 4, bytes({8, 7, 6, 5, 4, 3, 2, 1})),
         {}},
        {"type5_past_end", 5, 1, 5, zero12, {}, "relocation outside section"},
        {"type6_base_relative", 6, 0x4c010, 0, zero12, with(zero12, 0, bytes({0x04, 0x00})), {}},
        {"type6_below_base",
         6,
         0x4bffc,
         0,
         zero12,
         {},
         "unrepresentable relocation type 6 value 0x4bffc"},
        {"type6_unaligned_difference",
         6,
         0x4c002,
         0,
         zero12,
         {},
         "unrepresentable relocation type 6 value 0x2"},
        {"type6_too_far",
         6,
         kBase + 0x40000,
         0,
         zero12,
         {},
         "unrepresentable relocation type 6 value 0x10000"},
        {"type7_word_scaled", 7, 0x4c010, 0, ones(4), bytes({0x04, 0x30, 0xFD, 0xFF}), {}},
        {"type7_keeps_bits_18_up", 7, 0x4, 0, ones(4), bytes({0x01, 0x00, 0xFC, 0xFF}), {}},
        {"type7_unaligned",
         7,
         0x4c002,
         0,
         ones(4),
         {},
         "unrepresentable relocation type 7 value 0x4c002"},
        {"type7_too_big",
         7,
         0x100000,
         0,
         ones(4),
         {},
         "unrepresentable relocation type 7 value 0x40000"},
        // Partial-word fields start from a word of all ones, so that a mask one bit too wide
        // shows as a cleared bit outside the field.
        {"type8_keeps_bits_19_up", 8, 0x4, 0, ones(4), bytes({0x01, 0x00, 0xF8, 0xFF}), {}},
        {"type8_largest_field",
         8,
         0x1FFFFC,
         0,
         bytes({0, 0, 0, 0}),
         bytes({0xFF, 0xFF, 0x07, 0x00}),
         {}},
        {"type8_too_big",
         8,
         0x200000,
         0,
         ones(4),
         {},
         "unrepresentable relocation type 8 value 0x80000"},
        {"type8_value_checked_before_offset",
         8,
         0x2,
         100,
         ones(4),
         {},
         "unrepresentable relocation type 8 value 0x2"},
        {"type8_bad_offset", 8, 0x4, 1, ones(4), {}, "relocation outside section"},
        {"type9_split_field", 9, 0x5c000, 0, ones(4), bytes({0x00, 0xF0, 0xF4, 0xFF}), {}},
        {"type9_low_and_high_parts",
         9,
         kBase + 4 * 0xA123,
         0,
         bytes({0, 0, 0, 0}),
         bytes({0x23, 0x01, 0x0A, 0x00}),
         {}},
        {"type9_keeps_bits_between_and_above",
         9,
         kBase + 4 * 0xA123,
         0,
         ones(4),
         bytes({0x23, 0xF1, 0xFA, 0xFF}),
         {}},
        {"type9_unaligned",
         9,
         0x4c002,
         0,
         ones(4),
         {},
         "unrepresentable relocation type 9 value 0x4c002"},
        {"type9_below_base",
         9,
         0x4bffc,
         0,
         ones(4),
         {},
         "unrepresentable relocation type 9 value 0x4bffc"},
        {"type9_too_far",
         9,
         0x8c000,
         0,
         ones(4),
         {},
         "unrepresentable relocation type 9 value 0x10000"},
        {"type10_unknown", 10, 0, 0, zero12, {}, "unknown Meridian relocation 10"},
        {"type13_unknown", 13, 0, 0, zero12, {}, "unknown Meridian relocation 13"},
        {"type14_eighths", 14, 0x4c008, 0, zero12, with(zero12, 0, bytes({0x01, 0x98})), {}},
        {"type14_unaligned",
         14,
         0x4c004,
         0,
         zero12,
         {},
         "unrepresentable relocation type 14 value 0x4c004"},
        {"type14_too_big",
         14,
         0x80000,
         0,
         zero12,
         {},
         "unrepresentable relocation type 14 value 0x10000"},
        {"type15_sixteenths", 15, 0x4c010, 2, zero12, with(zero12, 2, bytes({0x01, 0x4C})), {}},
        {"type15_unaligned",
         15,
         0x4c008,
         0,
         zero12,
         {},
         "unrepresentable relocation type 15 value 0x4c008"},
        {"type15_too_big",
         15,
         0x100000,
         0,
         zero12,
         {},
         "unrepresentable relocation type 15 value 0x10000"},
        {"type16_thirty_seconds", 16, 0x4c020, 0, zero12, with(zero12, 0, bytes({0x01, 0x26})), {}},
        {"type16_unaligned",
         16,
         0x4c010,
         0,
         zero12,
         {},
         "unrepresentable relocation type 16 value 0x4c010"},
        {"type16_too_big",
         16,
         0x200000,
         0,
         zero12,
         {},
         "unrepresentable relocation type 16 value 0x10000"},
        {"type16_past_end", 16, 0x20, 11, zero12, {}, "relocation outside section"},
        {"type17_low_21_bits",
         17,
         0x1FFFFF,
         0,
         bytes({0, 0, 0, 0}),
         bytes({0xFF, 0xFF, 0x1F, 0x00}),
         {}},
        {"type17_keeps_bits_21_up", 17, 0x1, 0, ones(4), bytes({0x01, 0x00, 0xE0, 0xFF}), {}},
        {"type17_too_big",
         17,
         0x200000,
         0,
         ones(4),
         {},
         "unrepresentable relocation type 17 value 0x200000"},
        {"type18_unknown", 18, 0, 0, zero12, {}, "unknown Meridian relocation 18"},
        {"huge_type_unknown",
         0xFFFFFFFF,
         0,
         0,
         zero12,
         {},
         "unknown Meridian relocation 4294967295"},
        {"offset_near_size_max", 4, 1, SIZE_MAX - 1, zero12, {}, "relocation outside section"},
    };
}

class ApplyRelocation : public ::testing::TestWithParam<Case> {};

TEST_P(ApplyRelocation, PatchesOrRefuses) {
    const Case& c = GetParam();
    std::vector<std::byte> image = c.before;
    // Patches a copy so that c.before stays available for checking that a failure changed nothing.
    auto result = apply_relocation(image, c.offset, c.type, c.value, kBase);
    if (c.error) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ElfError::Kind::Link);
        EXPECT_EQ(result.error().display(), "link error: " + *c.error);
        EXPECT_EQ(image, c.before) << "a failing relocation must leave the image unchanged";
    } else {
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(image, c.after);
    }
}

// Test names come from the case names, so each one must be unique and a valid gtest name.
INSTANTIATE_TEST_SUITE_P(Types, ApplyRelocation, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadU32, LittleEndianInsideOnly) {
    auto image = bytes({1, 2, 3, 4, 5});
    // Bytes 2, 3, 4 and 5 read little-endian give 0x05040302. From offset 2 only three bytes
    // remain.
    EXPECT_EQ(read_u32(image, 1).value(), 0x05040302u);
    EXPECT_EQ(read_u32(image, 2).error().text(), "relocation outside section");
}

TEST(ApplyRelocation, FieldMayRunIntoTheNextSectionButNotPastTheImage) {
    // Bounds are those of the whole image: offset 2 of a 6-byte image takes four bytes.
    std::vector<std::byte> image(6);
    // Offset 2 plus 4 bytes ends exactly at the end of the 6-byte image, so the write succeeds.
    ASSERT_TRUE(apply_relocation(image, 2, 4, 0x11223344, kBase).has_value());
    EXPECT_EQ(image, bytes({0, 0, 0x44, 0x33, 0x22, 0x11}));
}

}  // namespace
}  // namespace zor::elf
