// The timeline answer's layout: what is written reads back, the bytes are those the page reads,
// and a short or overlong answer is refused by the reader.

#include "cli/profile/serve/timeline_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zor::cli {
namespace {

// Writes each word little-endian byte by byte, whatever the host's byte order, so the expected
// strings spell out the format itself.
std::string bytes(std::initializer_list<std::uint32_t> words) {
    std::string out;
    for (std::uint32_t w : words) {
        for (int shift : {0, 8, 16, 24}) out += static_cast<char>(w >> shift);
    }
    return out;
}

// After the header (mode 0, rows 3, width 640, samples 3) come the counts 2, 0 and 1, then the
// triples of rows 0 and 2.
TEST(TimelineEncoding, SamplesAreCountsThenTriplesRowByRow) {
    TimelineSamplesWriter writer(3, 640, 3, 3);
    writer.add(7, 0, 10);
    writer.add(8, 10, 0x01020304);
    writer.end_row();
    writer.end_row();  // an empty row in the middle
    writer.add(0, 5, 1);
    writer.end_row();
    const std::string answer = std::move(writer).finish();
    EXPECT_EQ(answer, bytes({0, 3, 640, 3, 2, 0, 1, 7, 0, 10, 8, 10, 0x01020304, 0, 5, 1}));

    const auto decoded = decode_timeline(answer);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->header, (TimelineHeader{TimelineMode::Samples, 3, 640, 3}));
    EXPECT_EQ(decoded->rows, (std::vector<std::vector<std::uint32_t>>{
                                 {7, 0, 10, 8, 10, 0x01020304}, {}, {0, 5, 1}}));
}

TEST(TimelineEncoding, SummaryIsRowsTimesWidthWords) {
    // The header reads mode 1, rows 2, width 3 and the saturated sample count, followed by row 0's
    // three words and then row 1's.
    std::string answer = timeline_summary(2, 3, 0xffffffff);
    const std::vector<std::uint32_t> first = {0, 1, 2}, second = {9, 0, 0x80000000};
    put_summary_row(answer, 3, 1, second);  // rows may come in any order
    put_summary_row(answer, 3, 0, first);
    EXPECT_EQ(answer, bytes({1, 2, 3, 0xffffffff, 0, 1, 2, 9, 0, 0x80000000}));
    const auto decoded = decode_timeline(answer);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->header, (TimelineHeader{TimelineMode::Summary, 2, 3, 0xffffffff}));
    EXPECT_EQ(decoded->rows, (std::vector<std::vector<std::uint32_t>>{first, second}));
}

// With no rows, either layout is only the 16-byte header.
TEST(TimelineEncoding, NoRowsIsJustTheHeader) {
    EXPECT_EQ(std::move(TimelineSamplesWriter(0, 1, 0, 0)).finish(), bytes({0, 0, 1, 0}));
    EXPECT_EQ(timeline_summary(0, 5, 0), bytes({1, 0, 5, 0}));
}

TEST(TimelineEncoding, AnswersThatDoNotFitAreRefused) {
    struct Case {
        const char* what;
        std::string answer;
    };
    // In summary short, rows 2 by width 2 need 4 words and get 3. In summary long, rows 1 by width
    // 2 need 2 and get 3. The huge count is refused without overflow.
    const Case cases[] = {
        {"empty", ""},
        {"short header", bytes({0, 0, 1})},
        {"a word cut", bytes({0, 0, 1, 0}) + "x"},
        {"unknown mode", bytes({2, 0, 1, 0})},
        {"row counts missing", bytes({0, 2, 1, 0, 0})},
        {"a count past the end", bytes({0, 1, 1, 1, 2, 0, 0, 1})},
        {"a huge count", bytes({0, 1, 1, 1, 0xffffffff, 0, 0, 1})},
        {"words after the last row", bytes({0, 1, 1, 1, 1, 0, 0, 1, 5})},
        {"summary short", bytes({1, 2, 2, 0, 1, 2, 3})},
        {"summary long", bytes({1, 1, 2, 0, 1, 2, 3})},
    };
    // Each case names itself on failure.
    for (const auto& c : cases) EXPECT_FALSE(decode_timeline(c.answer)) << c.what;
}

}  // namespace
}  // namespace zor::cli
