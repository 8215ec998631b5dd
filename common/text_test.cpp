#include "common/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace zor::text {
namespace {

// U+FFFD, as the lossy reading writes it.
#define FFFD "\xEF\xBF\xBD"

using Status = Utf8Sequence::Status;

struct Utf8Case {
    std::string bytes;
    // The first ill-formed sequence: where it starts, what is wrong and how many bytes it
    // spans (unused for well-formed text).
    std::size_t offset;
    Status status;
    std::size_t length;
    std::string lossy;
};

// Well-formed text, the edges of each sequence length included.
const Utf8Case kWellFormed[] = {
    {"", 0, Status::Valid, 0, ""},
    {"plain", 0, Status::Valid, 0, "plain"},
    {std::string("a\0b", 3), 0, Status::Valid, 0, std::string("a\0b", 3)},
    {"\x7f", 0, Status::Valid, 0, "\x7f"},
    {"\xc2\x80", 0, Status::Valid, 0, "\xc2\x80"},                  // U+0080
    {"\xdf\xbf", 0, Status::Valid, 0, "\xdf\xbf"},                  // U+07FF
    {"\xe0\xa0\x80", 0, Status::Valid, 0, "\xe0\xa0\x80"},          // U+0800
    {"\xed\x9f\xbf", 0, Status::Valid, 0, "\xed\x9f\xbf"},          // U+D7FF
    {"\xee\x80\x80", 0, Status::Valid, 0, "\xee\x80\x80"},          // U+E000
    {"\xef\xbf\xbf", 0, Status::Valid, 0, "\xef\xbf\xbf"},          // U+FFFF
    {"\xf0\x90\x80\x80", 0, Status::Valid, 0, "\xf0\x90\x80\x80"},  // U+10000
    {"\xf4\x8f\xbf\xbf", 0, Status::Valid, 0, "\xf4\x8f\xbf\xbf"},  // U+10FFFF
    {"caf\xc3\xa9 \xf0\x9f\x98\x80", 0, Status::Valid, 0, "caf\xc3\xa9 \xf0\x9f\x98\x80"},
};

// Ill-formed text. The lossy reading replaces the longest start of a well-formed sequence
// as one U+FFFD and every byte that cannot start one as another.
const Utf8Case kIllFormed[] = {
    {"\x80", 0, Status::BadLead, 1, FFFD},  // a continuation byte alone
    {"ab\xbf", 2, Status::BadLead, 1, "ab" FFFD},
    {"\xc0\xaf", 0, Status::BadLead, 1, FFFD FFFD},  // overlong '/'
    {"\xc1\xbf", 0, Status::BadLead, 1, FFFD FFFD},
    {"\xe0\x80\xaf", 0, Status::BadContinuation, 1, FFFD FFFD FFFD},           // overlong
    {"\xf0\x80\x80\xaf", 0, Status::BadContinuation, 1, FFFD FFFD FFFD FFFD},  // overlong
    {"\xed\xa0\x80", 0, Status::BadContinuation, 1, FFFD FFFD FFFD},           // surrogate D800
    {"\xed\xbf\xbf", 0, Status::BadContinuation, 1, FFFD FFFD FFFD},           // surrogate DFFF
    {"\xf4\x90\x80\x80", 0, Status::BadContinuation, 1, FFFD FFFD FFFD FFFD},  // U+110000
    {"\xf5\x80\x80\x80", 0, Status::BadLead, 1, FFFD FFFD FFFD FFFD},
    {"\xf8\x88\x80\x80\x80", 0, Status::BadLead, 1, FFFD FFFD FFFD FFFD FFFD},
    {"\xfe", 0, Status::BadLead, 1, FFFD},
    {"\xff", 0, Status::BadLead, 1, FFFD},
    {"\xc3", 0, Status::Truncated, 1, FFFD},
    {"\xe0", 0, Status::Truncated, 1, FFFD},
    {"a\xe2\x82", 1, Status::Truncated, 2, "a" FFFD},
    {"\xf0\x9f\x98", 0, Status::Truncated, 3, FFFD},
    {"\xf0\x9f\x98\x80\xf0\x9f", 4, Status::Truncated, 2, "\xf0\x9f\x98\x80" FFFD},
    // Cut short by a byte that cannot continue: not truncated, although the text ends soon
    // after.
    {"\xe0\x80", 0, Status::BadContinuation, 1, FFFD FFFD},
    {"\xe2\x82x", 0, Status::BadContinuation, 2, FFFD "x"},
    {"\xe2(\xa1", 0, Status::BadContinuation, 1, FFFD "(" FFFD},
    {"\xf0\x9f\x98x", 0, Status::BadContinuation, 3, FFFD "x"},
    {"\xc2\xc2\x80", 0, Status::BadContinuation, 1, FFFD "\xc2\x80"},
    {"ok\xc3\xa9\xff", 4, Status::BadLead, 1, "ok\xc3\xa9" FFFD},
    {"\xf4\x8f\xbf\xbf\xed\xa0", 4, Status::BadContinuation, 1, "\xf4\x8f\xbf\xbf" FFFD FFFD},
};

std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x} ", b);
    return out;
}

TEST(Utf8Test, WellFormedTextDecodesToItsCodePoints) {
    for (const auto& c : kWellFormed) {
        EXPECT_TRUE(valid_utf8(c.bytes)) << hex(c.bytes);
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << hex(c.bytes);
    }
    const std::pair<std::string, char32_t> points[] = {
        {"A", U'A'},
        {"\xc2\x80", 0x80},
        {"\xdf\xbf", 0x7FF},
        {"\xe0\xa0\x80", 0x800},
        {"\xed\x9f\xbf", 0xD7FF},
        {"\xef\xbf\xbd", 0xFFFD},
        {"\xf0\x9f\x98\x80", 0x1F600},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF},
    };
    for (const auto& [bytes, cp] : points) {
        const Utf8Sequence seq = decode_utf8(bytes + "tail");
        EXPECT_EQ(seq.status, Status::Valid) << hex(bytes);
        EXPECT_EQ(seq.length, bytes.size()) << hex(bytes);
        EXPECT_EQ(seq.code_point, cp) << hex(bytes);
    }
}

TEST(Utf8Test, IllFormedTextIsFoundWhereItStartsAndReplacedBySequence) {
    for (const auto& c : kIllFormed) {
        EXPECT_FALSE(valid_utf8(c.bytes)) << hex(c.bytes);
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << hex(c.bytes);
        // Everything before the offset is well-formed; the decoder stops at the offset.
        EXPECT_TRUE(valid_utf8(std::string_view(c.bytes).substr(0, c.offset))) << hex(c.bytes);
        const Utf8Sequence seq = decode_utf8(std::string_view(c.bytes).substr(c.offset));
        EXPECT_EQ(seq.status, c.status) << hex(c.bytes);
        EXPECT_EQ(seq.length, c.length) << hex(c.bytes);
    }
}

TEST(Utf8Test, EscapingReplacesEachIllFormedByteOnItsOwn) {
    // Unlike the lossy reading, the escaped form keeps one replacement per byte.
    EXPECT_EQ(escaped("a\xe2\x82"), R"(a\u{fffd}\u{fffd})");
    EXPECT_EQ(escaped("\xf0\x9f\x98x"), R"(\u{fffd}\u{fffd}\u{fffd}x)");
    EXPECT_EQ(quoted("\xed\xa0\x80\xc3\xa9"), R"("\u{fffd}\u{fffd}\u{fffd}é")");
}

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

}  // namespace
}  // namespace zor::text
