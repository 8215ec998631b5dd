#include "common/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zor::text {
namespace {

struct QuoteCase {
    std::string name;
    std::string expected;
};

TEST(QuotedTest, EscapesWhatIsNotPlainlyPrintable) {
    const QuoteCase cases[] = {
        {"in/x", R"("in/x")"},
        {"a\"b", R"("a\"b")"},
        {"back\\slash", R"("back\\slash")"},
        {"t\tr\rn\n", R"("t\tr\rn\n")"},
        {std::string("nul\0", 4), R"("nul\0")"},
        {"bell\x07", R"("bell\u{7}")"},
        {"del\x7f", R"("del\u{7f}")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},       // é is printable
        {"e\xcc\x81", R"("e\u{301}")"},           // combining acute accent
        {"nb\xc2\xa0sp", R"("nb\u{a0}sp")"},      // no-break space is a separator
        {"zw\xe2\x80\x8dj", R"("zw\u{200d}j")"},  // zero-width joiner (format)
        // A skin-tone modifier extends an emoji but is a symbol, not a combining mark; a
        // half-width voiced sound mark is a letter that extends a grapheme all the same.
        {"ok\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbb", "\"ok\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbb\""},
        {"\xef\xbd\xb6\xef\xbe\x9e", "\"\xef\xbd\xb6\\u{ff9e}\""},
        {"\xe6\xbc\xa2\xe5\xad\x97", "\"\xe6\xbc\xa2\xe5\xad\x97\""},  // CJK as is
        {"it's", R"("it's")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::quoted(c.name), c.expected) << c.name;
}

TEST(EscapedTest, FileTextCannotColourTheTerminalOrStartALine) {
    const QuoteCase cases[] = {
        {"brinc 4.2.1 (build 7)", "brinc 4.2.1 (build 7)"},
        {"float32", "float32"},
        {"say \"hi\"", "say \"hi\""},  // no enclosing quotes, so none to escape
        {"brinc\x1b[31m\nfake=1", R"(brinc\u{1b}[31m\nfake=1)"},
        {"a\rb\tc", R"(a\rb\tc)"},
        {"back\\slash", R"(back\\slash)"},
        {"\xff", R"(\u{fffd})"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::escaped(c.name), c.expected) << c.name;
}

TEST(JsonStringTest, UsesTheShortEscapesAndLowerCaseHex) {
    EXPECT_EQ(json_string("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(json_string("\b\f\n\r\t"), R"("\b\f\n\r\t")");
    EXPECT_EQ(json_string(std::string("\x01\x1f\0", 3)), R"("\u0001\u001f\u0000")");
    EXPECT_EQ(json_string("</script>\x7f\xc3\xa9"), "\"</script>\x7f\xc3\xa9\"");
}

TEST(JsonDoubleTest, ShortestRoundTripKeepingAFraction) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {25.0, "25.0"},
        {0.0, "0.0"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {2.5e-7, "2.5e-07"},
        // Whole values with trailing zeros stay plain although an exponent would be shorter.
        {100000.0, "100000.0"},
        {2e6, "2000000.0"},
        {1e14, "100000000000000.0"},
        {1.5e14, "150000000000000.0"},
        {-300000.0, "-300000.0"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-5, "1e-05"},
        {1e15, "1e+15"},
        {1.25e300, "1.25e+300"},
        {-2.5e-123, "-2.5e-123"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_double(c.value), c.text) << c.value;
    EXPECT_EQ(json_double(std::numeric_limits<double>::quiet_NaN()), "null");
    double parsed = std::stod(json_double(0.1 + 0.2));
    EXPECT_EQ(parsed, 0.1 + 0.2);
}

}  // namespace
}  // namespace zor::text
