/*
 * Tests the JSON writer by exact text: string escaping, double formatting and both layouts. Then
 * nlohmann::json, as an independent parser, reads back random strings and random bit-pattern
 * doubles. write_sample feeds one fixed sequence of calls to a Writer of each layout, so the two
 * expected texts in WritesBothLayouts describe the same document. The tests share no state; each
 * builds its own string and Writer.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

namespace zor::json {
namespace {

TEST(JsonStringTest, UsesTheShortEscapesAndLowerCaseHex) {
    EXPECT_EQ(string_text("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(string_text("\b\f\n\r\t"), R"("\b\f\n\r\t")");
    EXPECT_EQ(string_text(std::string("\x01\x1f\0", 3)), R"("\u0001\u001f\u0000")");
    // Plain mode leaves </script>, DEL (0x7f) and well-formed multi-byte text untouched: only
    // bytes below 0x20, the quote and the backslash are escaped.
    EXPECT_EQ(string_text("</script>\x7f\xc3\xa9"), "\"</script>\x7f\xc3\xa9\"");
}

// Script-safe strings can sit in an HTML script element: no closing tag, no entity, same value.
TEST(JsonStringTest, ScriptSafeEscapesAngleBracketsAndAmpersands) {
    const struct {
        std::string in;
        const char* plain;
        const char* script_safe;
    } cases[] = {
        {"</script>", R"("</script>")", R"("\u003c/script\u003e")"},
        {"a&amp;b", R"("a&amp;b")", R"("a\u0026amp;b")"},
        {"<\"\n\xff>", "\"<\\\"\\n\xef\xbf\xbd>\"", "\"\\u003c\\\"\\n\xef\xbf\xbd\\u003e\""},
    };
    // Each input is written in both modes, showing that ScriptSafe adds only its three escapes and
    // otherwise matches Plain, including the quote, the newline and the replacement of a bad byte.
    for (const auto& c : cases) {
        EXPECT_EQ(string_text(c.in), c.plain);
        EXPECT_EQ(string_text(c.in, Strings::ScriptSafe), c.script_safe);
    }
    // The Writer's Strings setting reaches keys as well as values, since key() calls append_string
    // with strings_.
    std::string out;
    Writer json(out, Layout::Compact, Strings::ScriptSafe);
    json.begin_object();
    json.member("<k>", "&");
    json.end_object();
    EXPECT_EQ(out, R"({"\u003ck\u003e":"\u0026"})");
}

// Text that is not UTF-8 (a path or a field from a file) still gives valid JSON: each longest
// start of a well-formed sequence, or lone byte, becomes one U+FFFD.
TEST(JsonStringTest, ReplacesWhatIsNotUtf8) {
    // The UTF-8 bytes of U+FFFD, the replacement each bad sequence below turns into.
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        // well-formed at each length, and the boundaries of the ranges
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xe2\x82\xac", "\xe2\x82\xac"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xe0\xa0\x80\xed\x9f\xbf\xf4\x8f\xbf\xbf", "\xe0\xa0\x80\xed\x9f\xbf\xf4\x8f\xbf\xbf"},
        // a lone continuation byte, bytes that never start a sequence
        {"a\x80z", "a" + r + "z"},
        {"\xc0\xaf", r + r},
        {"\xf5\x80\xff", r + r + r},
        // overlong, surrogate, past U+10FFFF: the second byte is out of range
        {"\xe0\x9f\xbf", r + r + r},
        {"\xed\xa0\x80", r + r + r},
        {"\xf4\x90\x80\x80", r + r + r + r},
        // a sequence cut short is one replacement, and the byte that cut it is read again
        {"\xe2\x82z", r + "z"},
        {"\xf0\x9f\x98\"", r + "\\\""},
        {"\xe2\x82\xe2\x82\xac", r + "\xe2\x82\xac"},
        // the text ends inside a sequence
        {"ok\xf0\x9f\x98", "ok" + r},
        {"\xc3", r},
    };
    // The quotes are added here so the cases list only the string body. Streaming c.in labels a
    // failure with its input.
    for (const auto& c : cases) EXPECT_EQ(string_text(c.in), '"' + c.out + '"') << c.in;
}

TEST(JsonDoubleTest, ShortestRoundTripKeepingAFraction) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {25.0, "25.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {2.5e-7, "2.5e-07"},
        // Whole values with trailing zeros stay plain although an exponent would be shorter.
        {100000.0, "100000.0"},
        {2e6, "2000000.0"},
        {1e14, "100000000000000.0"},
        {1.5e14, "150000000000000.0"},
        {999999999999999.0, "999999999999999.0"},
        {123456789012345.6, "123456789012345.6"},
        {-300000.0, "-300000.0"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-5, "1e-05"},
        {1e15, "1e+15"},
        {1234567890123456.0, "1.234567890123456e+15"},
        {1.25e300, "1.25e+300"},
        {-2.5e-123, "-2.5e-123"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
    };
    // The streamed value labels the failing case.
    for (const auto& c : cases) EXPECT_EQ(double_text(c.value), c.text) << c.value;
    // NaN and both infinities have no JSON form, so each is written as null rather than as text a
    // parser would reject.
    EXPECT_EQ(double_text(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(double_text(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(double_text(-std::numeric_limits<double>::infinity()), "null");
    // 0.1 + 0.2 has no short exact decimal. Reading the text back with std::stod and comparing for
    // equality shows the shortest text still keeps every bit of the sum.
    double parsed = std::stod(double_text(0.1 + 0.2));
    EXPECT_EQ(parsed, 0.1 + 0.2);
}

// One document written through every kind of call, in both layouts.
void write_sample(Writer& json) {
    json.begin_object();
    json.member("name", "a\"b");
    json.member("count", std::uint64_t{3});
    json.member("delta", std::int64_t{-7});
    // member() passes a single argument, so the sign-and-magnitude form needs a separate key()
    // call; negative with magnitude 5 writes -5.
    json.key("change");
    json.value(true, 5);
    json.key("none");
    json.value(true, 0);  // a negative zero is written as 0
    json.member("ratio", 25.0);
    json.member("ok", false);
    // null() takes no value, so it also follows a separate key() call.
    json.key("missing");
    json.null();
    // Closing a container nothing was written into skips the newline and indent, giving [] and {}
    // in both layouts.
    json.key("empty_list");
    json.begin_array();
    json.end_array();
    json.key("empty_object");
    json.begin_object();
    json.end_object();
    json.key("rows");
    // One array holding a scalar, an array and an object checks the commas between elements of
    // different kinds and the deeper indent of nested contents.
    json.begin_array();
    json.value(std::uint32_t{1});
    json.begin_array();
    json.value("x");
    json.end_array();
    json.begin_object();
    // A std::string binds to value(std::string_view) through member's const T&: no other overload
    // accepts it.
    json.member("k", std::string("v"));
    json.end_object();
    json.end_array();
    json.end_object();
}

// The Pretty text shows the layout traced through: a comma before each newline after the first
// element, two spaces per open container, ": " after keys, and a closing bracket on its own line
// at its parent's indent.
TEST(JsonWriterTest, WritesBothLayouts) {
    const struct {
        Layout layout;
        const char* text;
    } cases[] = {
        {Layout::Pretty, R"({
  "name": "a\"b",
  "count": 3,
  "delta": -7,
  "change": -5,
  "none": 0,
  "ratio": 25.0,
  "ok": false,
  "missing": null,
  "empty_list": [],
  "empty_object": {},
  "rows": [
    1,
    [
      "x"
    ],
    {
      "k": "v"
    }
  ]
})"},
        {Layout::Compact,
         R"({"name":"a\"b","count":3,"delta":-7,"change":-5,"none":0,"ratio":25.0,"ok":false,)"
         R"("missing":null,"empty_list":[],"empty_object":{},"rows":[1,["x"],{"k":"v"}]})"},
    };
    // A fresh string and Writer per layout, so nothing written for one layout reaches the other.
    for (const auto& c : cases) {
        std::string out;
        Writer json(out, c.layout);
        write_sample(json);
        EXPECT_EQ(out, c.text);
    }
}

TEST(JsonWriterTest, TopLevelValuesAndEmptyContainers) {
    const struct {
        std::function<void(Writer&)> write;
        const char* pretty;
        const char* compact;
    } cases[] = {
        {[](Writer& j) { j.value(std::int64_t{std::numeric_limits<std::int64_t>::min()}); },
         "-9223372036854775808", "-9223372036854775808"},
        {[](Writer& j) { j.value(std::numeric_limits<std::uint64_t>::max()); },
         "18446744073709551615", "18446744073709551615"},
        {[](Writer& j) { j.value(true, std::numeric_limits<std::uint64_t>::max()); },
         "-18446744073709551615", "-18446744073709551615"},
        {[](Writer& j) { j.value(1e300 * 1e300); }, "null", "null"},
        {[](Writer& j) { j.null(); }, "null", "null"},
        {[](Writer& j) {
             // An array opened and closed at the top with nothing inside prints [] in both
             // layouts.
             j.begin_array();
             j.end_array();
         },
         "[]", "[]"},
        {[](Writer& j) {
             // Empty children of a non-empty array: the outer array breaks lines, while each child
             // closes right after opening, giving "[\n  {},\n  []\n]".
             j.begin_array();
             j.begin_object();
             j.end_object();
             j.begin_array();
             j.end_array();
             j.end_array();
         },
         "[\n  {},\n  []\n]", "[{},[]]"},
        {[](Writer& j) {
             j.begin_object();
             // A key is escaped like any string, so its newline becomes \n and cannot break the
             // Pretty layout.
             j.key("a\nb");
             j.begin_object();
             j.key("c");
             j.begin_array();
             j.value(0.5);
             j.end_array();
             j.end_object();
             j.end_object();
         },
         "{\n  \"a\\nb\": {\n    \"c\": [\n      0.5\n    ]\n  }\n}", R"({"a\nb":{"c":[0.5]}})"},
    };
    // Each case goes to a Pretty and a Compact writer. The extreme integers fit the 24-byte
    // to_chars buffer; the sign-and-magnitude call writes -18446744073709551615, a value no
    // int64_t holds; 1e300 * 1e300 overflows to infinity and becomes null.
    for (const auto& c : cases) {
        std::string pretty, compact;
        Writer p(pretty, Layout::Pretty), k(compact, Layout::Compact);
        c.write(p);
        c.write(k);
        EXPECT_EQ(pretty, c.pretty);
        EXPECT_EQ(compact, c.compact);
    }
}

// With no open container and no pending key, start_value writes no comma, so the writer only
// appends after whatever the string already holds, here the caller's own trailing comma.
TEST(JsonWriterTest, AppendsToWhatTheStringHolds) {
    std::string out = "{\"seq\":1,";
    Writer json(out, Layout::Compact);
    json.value("x");
    EXPECT_EQ(out, "{\"seq\":1,\"x\"");
}

// An independent parser reads back what the writer wrote: random text (control characters,
// quotes, multi-byte characters, stray bytes) and random doubles keep their value, and text
// that was not UTF-8 still parses.
TEST(JsonWriterTest, AnIndependentParserReadsBackRandomValues) {
    // A fixed seed draws the same 4000 cases on every run, so a failure reproduces.
    std::mt19937_64 random(20261213);
    const std::string pieces[] = {
        "\"", "\\", "/", "a", " ", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        // Zero to 15 pieces per string. Choice 0 adds a control byte; choice 1 adds a byte from
        // 0x80 to 0xFF one time in four; the other six choices add a fixed piece.
        for (auto n = random() % 16; n > 0; --n) {
            switch (random() % 8) {
                case 0:
                    text += static_cast<char>(random() % 0x20);
                    break;
                case 1:
                    if (random() % 4 == 0) text += static_cast<char>(0x80 + random() % 0x80);
                    break;
                default:
                    text += pieces[random() % std::size(pieces)];
            }
        }
        // Every 64-bit pattern becomes a double through memcpy, so NaNs, infinities, subnormals
        // and negative zero all turn up.
        std::uint64_t bits = random();
        double number;
        std::memcpy(&number, &bits, sizeof number);
        std::string out;
        // Odd rounds use Pretty, even rounds Compact.
        Writer json(out, round % 2 ? Layout::Pretty : Layout::Compact);
        json.begin_object();
        json.member("text", text);
        json.member("number", number);
        json.end_object();

        nlohmann::json parsed;
        // Parsing must succeed for every text, even one that was not UTF-8, because the writer
        // replaced those bytes.
        ASSERT_NO_THROW(parsed = nlohmann::json::parse(out)) << out;
        // nlohmann::json throws type_error when dumping a string that is not UTF-8. That marks the
        // texts the writer had to change, whose value is not compared.
        bool utf8 = true;
        try {
            (void)nlohmann::json(text).dump();  // refuses text that is not UTF-8
        } catch (const nlohmann::json::type_error&) {
            utf8 = false;
        }
        if (utf8) {
            EXPECT_EQ(parsed["text"].get<std::string>(), text) << out;
        }
        // A finite double must read back equal; a NaN or an infinity must have become null.
        if (std::isfinite(number)) {
            EXPECT_EQ(parsed["number"].get<double>(), number) << out;
        } else {
            EXPECT_TRUE(parsed["number"].is_null()) << out;
        }
    }
}

}  // namespace
}  // namespace zor::json
