/*
 * Table-driven tests for the option-value parsers that pin down both parsed values and the exact
 * messages users see. The three message constants repeat parse_unsigned's texts, so a changed
 * message fails here. A U32Case row is checked either for its value or for its message, depending
 * on whether a message is given.
 */
#include "cli/value_parsers.h"

#include <gtest/gtest.h>

namespace zor::cli {
namespace {

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kDigit = "invalid digit found in string";
constexpr const char* kLarge = "number too large to fit in target type";

struct U32Case {
    const char* text;
    std::uint32_t value;  // when message is null
    const char* message;
};

TEST(ParseU32Test, DecimalOrLowerCaseHexPrefix) {
    // Rows cover upper-case hex digits after a lower-case prefix, a plus after the prefix, leading
    // zeros, and both limits along with one past them. They also cover each kind of bad digit: an
    // upper-case prefix, a minus, a space, a separator, a doubled plus and a non-hex letter.
    const U32Case cases[] = {
        {"0x4c000", 311296, nullptr},
        {"311296", 311296, nullptr},
        {"0x4C000", 311296, nullptr},
        {"+7", 7, nullptr},
        {"0x+10", 16, nullptr},
        {"0xffffffff", 0xffffffff, nullptr},
        {"4294967295", 0xffffffff, nullptr},
        {"007", 7, nullptr},
        {"0X4c000", 0, kDigit},
        {"0x", 0, kEmpty},
        {"", 0, kEmpty},
        {"0x100000000", 0, kLarge},
        {"4294967296", 0, kLarge},
        {"-1", 0, kDigit},
        {" 1", 0, kDigit},
        {"1_000", 0, kDigit},
        {"+", 0, kDigit},
        {"++1", 0, kDigit},
        {"0xg", 0, kDigit},
        {"12a", 0, kDigit},
    };
    for (const auto& c : cases) {
        auto got = parse_u32(c.text);
        if (c.message == nullptr) {
            // ASSERT stops the whole test at the first failing row, so the rows after it go
            // unchecked until that row passes.
            ASSERT_TRUE(got) << c.text << ": " << got.error();
            EXPECT_EQ(*got, c.value) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), c.message) << c.text;
        }
    }
}

// Also covers the 64-bit decimal parser at its limit and one past it.
TEST(ParseDecimalU32Test, RejectsHex) {
    EXPECT_EQ(parse_decimal_u32("0x10").error(), kDigit);
    EXPECT_EQ(*parse_decimal_u32("4294967295"), 4294967295u);
    EXPECT_EQ(parse_decimal_u32("4294967296").error(), kLarge);
    EXPECT_EQ(*parse_decimal_u64("18446744073709551615"), 18446744073709551615u);
    EXPECT_EQ(parse_decimal_u64("18446744073709551616").error(), kLarge);
    EXPECT_EQ(parse_decimal_u64("0x10").error(), kDigit);
    EXPECT_EQ(parse_decimal_u32("").error(), kEmpty);
}

TEST(ParseSymbolTest, SplitsAtTheFirstEquals) {
    EXPECT_EQ(parse_symbol("foo").error(), "expected NAME=ADDRESS");
    EXPECT_EQ(*parse_symbol("=0x10"), (std::pair<std::string, std::uint32_t>{"", 16}));
    EXPECT_EQ(*parse_symbol("start=0x4c000"),
              (std::pair<std::string, std::uint32_t>{"start", 311296}));
    // Only the first '=' splits, so "b=1" becomes the address and fails at 'b'. An empty address
    // gives the empty-string message.
    EXPECT_EQ(parse_symbol("a=b=1").error(), kDigit);
    EXPECT_EQ(parse_symbol("a=").error(), kEmpty);
    EXPECT_EQ(parse_symbol("a=0x100000000").error(), kLarge);
}

TEST(ParseNamedPathTest, NeedsBothParts) {
    EXPECT_EQ(parse_named_path("x").error(), "expected NAME=PATH");
    EXPECT_EQ(parse_named_path("=a").error(), "expected non-empty NAME=PATH");
    EXPECT_EQ(parse_named_path("a=").error(), "expected non-empty NAME=PATH");
    EXPECT_EQ(*parse_named_path("a=b=c"), (std::pair<std::string, std::string>{"a", "b=c"}));
    EXPECT_EQ(parse_metadata("x").error(), "expected NAME=VALUE");
    EXPECT_EQ(parse_metadata("=a").error(), "expected non-empty NAME=VALUE");
    EXPECT_EQ(parse_metadata("a=").error(), "expected non-empty NAME=VALUE");
    EXPECT_EQ(*parse_metadata("a=b=c"), (std::pair<std::string, std::string>{"a", "b=c"}));
    EXPECT_EQ(*parse_named_path("step=/tmp/in.bin"),
              (std::pair<std::string, std::string>{"step", "/tmp/in.bin"}));
}

// Percentages in millionths: exact for up to six decimals, no sign, no exponent.
TEST(ParsePercentTest, ReadsNonNegativeDecimals) {
    // The same text parse_percent returns for a leading plus or a missing side of the dot.
    // "18446744073709" in the rows is the largest whole part its bound allows.
    const std::string kForm = "expected a non-negative decimal such as 10 or 2.5";
    // Rows with a plus, an empty side of the dot or no text at all fail inside parse_percent
    // itself. A minus, an exponent, a percent sign or a comma pass that check and then fail as an
    // invalid digit in parse_unsigned.
    struct Case {
        const char* text;
        std::expected<std::uint64_t, std::string> expected;
    } cases[] = {
        {"0", 0},
        {"10", 10000000},
        {"2.5", 2500000},
        {"0.000001", 1},
        {"007.250", 7250000},
        {"18446744073709", 18446744073709000000u},
        {"18446744073710", std::unexpected(kLarge)},
        {"1.0000001", std::unexpected("at most 6 decimals")},
        {"", std::unexpected(kForm)},
        {".5", std::unexpected(kForm)},
        {"5.", std::unexpected(kForm)},
        {"+5", std::unexpected(kForm)},
        {"5.+1", std::unexpected(kForm)},
        {"-1", std::unexpected(kDigit)},
        {"1e3", std::unexpected(kDigit)},
        {"1.5%", std::unexpected(kDigit)},
        {"1,5", std::unexpected(kDigit)},
    };
    // std::expected compares equal only when both hold equal values or both hold equal errors, so
    // one check covers either kind of row.
    for (const auto& c : cases) EXPECT_EQ(parse_percent(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace zor::cli
