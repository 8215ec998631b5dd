#include "package/message.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "package/application.h"
#include "package/profile_report.h"

namespace zor::package {
namespace {

// ---- messages written word by word, for what a schema builder cannot write -------------------

using Words = std::vector<std::uint64_t>;

std::uint64_t struct_pointer(std::int32_t offset, std::uint16_t data, std::uint16_t pointers) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2)) |
           std::uint64_t{data} << 32 | std::uint64_t{pointers} << 48;
}

// Element size codes: 2 byte, 7 inline composite (then `count` is the words after the tag).
std::uint64_t list_pointer(std::int32_t offset, unsigned size_code, std::uint32_t count) {
    return 1 | static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2) |
           std::uint64_t{size_code} << 32 | std::uint64_t{count} << 35;
}

// The tag of an inline composite list: `elements` structs of the given size.
std::uint64_t list_tag(std::uint32_t elements, std::uint16_t data, std::uint16_t pointers) {
    return static_cast<std::uint64_t>(elements) << 2 | std::uint64_t{data} << 32 |
           std::uint64_t{pointers} << 48;
}

// One segment in the stream framing.
std::string framed(const Words& segment) {
    std::string out(8, '\0');
    std::uint32_t table[2] = {0, static_cast<std::uint32_t>(segment.size())};
    std::memcpy(out.data(), table, 8);
    out.append(reinterpret_cast<const char*>(segment.data()), segment.size() * 8);
    return out;
}

// A package with a valid header whose host-exchange call list holds `calls` zero-size structs.
std::string package_of_empty_calls(std::uint32_t calls) {
    Words w(20, 0);
    w[0] = struct_pointer(0, 2, 10);           // Application at w1
    w[1] = 3 | std::uint64_t{0x4C000} << 32;   // schemaVersion, tileMemoryBase
    w[2] = 0x9C000;                            // tileMemorySize
    w[3 + 1] = list_pointer(13 - 5, 2, 6);     // target: "zor21" at w13
    w[3 + 6] = struct_pointer(14 - 10, 2, 3);  // hostExchange at w14
    std::memcpy(&w[13], "zor21", 6);
    w[16 + 2] = list_pointer(19 - 19, 7, 0);  // calls at w19
    w[19] = list_tag(calls, 0, 0);
    return framed(w);
}

// A profile with one tile whose samples are `samples` structs of `data` words and no pointer.
std::string profile_of_samples(std::uint32_t samples, std::uint16_t data) {
    Words w(8, 0);
    w[0] = struct_pointer(0, 2, 1);  // Profile at w1
    w[1] = 3;                        // schemaVersion
    w[3] = list_pointer(0, 7, 2);    // tiles at w4: one element of 1 data word, 1 pointer
    w[4] = list_tag(1, 1, 1);
    w[6] = list_pointer(0, 7, samples * data);  // samples at w7
    w[7] = list_tag(samples, data, 0);
    w.resize(8 + std::size_t{samples} * data, 0);
    return framed(w);
}

// ---- reading exactly one message -------------------------------------------------------------

struct Pipe {
    Pipe() {
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // Large enough for the messages below, so that the test writes them before reading.
        ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

TEST(ReadMessageWords, ReadsTheSegmentTableThenExactlyTheDeclaredBytes) {
    // The writer keeps its end open and never ends the stream: a reader that waits for the end
    // of the input would find the pipe empty (the read end does not block) and fail.
    struct Case {
        const char* what;
        std::string message;
    };
    std::string two_segments(16, '\0');
    std::uint32_t table[4] = {1, 1, 2, 0};
    std::memcpy(two_segments.data(), table, 16);
    two_segments.append(24, 'x');
    const Case cases[] = {
        {"one segment", profile_of_samples(3, 1)},
        {"two segments, padded table", two_segments},
        {"empty segment", std::string(8, '\0')},
    };
    for (const Case& c : cases) {
        Pipe pipe;
        ASSERT_EQ(::fcntl(pipe.fds[0], F_SETFL, O_NONBLOCK), 0);
        std::string after = "the next message";
        std::string input = c.message + after;
        ASSERT_EQ(::write(pipe.fds[1], input.data(), input.size()),
                  static_cast<ssize_t>(input.size()));
        auto words = read_message_words(pipe.fds[0]);
        ASSERT_TRUE(words) << c.what << ": " << words.error().display();
        ASSERT_EQ(words->size_bytes(), c.message.size()) << c.what;
        EXPECT_EQ(std::memcmp(words->words().begin(), c.message.data(), c.message.size()), 0);
        std::string rest(after.size(), '\0');
        EXPECT_EQ(::read(pipe.fds[0], rest.data(), rest.size()),
                  static_cast<ssize_t>(after.size()));
        EXPECT_EQ(rest, after) << c.what;
    }
}

TEST(ReadMessageWords, AnEndlessInputOfZerosIsOneEmptyMessage) {
    int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto words = read_message_words(fd);
    ::close(fd);
    ASSERT_TRUE(words);
    EXPECT_EQ(words->size_bytes(), 8u);
}

TEST(ReadMessageWords, AShortInputComesBackShortForTheFramingCheck) {
    const std::string cases[] = {
        "", std::string("\x00\x00\x00", 3),
        std::string("\x00\x00\x00\x00\x04\x00\x00\x00", 8) + "twelve bytes",
        std::string("\x02\x00\x00\x00\x01\x00\x00\x00", 8),  // table cut short
    };
    for (const std::string& input : cases) {
        Pipe pipe;
        ASSERT_EQ(::write(pipe.fds[1], input.data(), input.size()),
                  static_cast<ssize_t>(input.size()));
        ::close(pipe.fds[1]);
        pipe.fds[1] = -1;
        auto words = read_message_words(pipe.fds[0]);
        ASSERT_TRUE(words);
        EXPECT_EQ(words->size_bytes(), input.size());
        auto report = ProfileReport::read(*words);
        ASSERT_FALSE(report) << input.size();
        EXPECT_EQ(report.error().kind(), PackageError::Kind::Capnp);
    }
}

// ---- memory in proportion to the message ----------------------------------------------------

TEST(RecordBudget, ListsOfEmptyStructsCannotAskForFarMoreMemoryThanTheFile) {
    // 60000 empty calls take 160 bytes of file and would take over 8 MB of records.
    std::string package = package_of_empty_calls(60000);
    auto words = message_words_from_bytes(package);
    auto app = read_application(words.words());
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().display(),
              "Cap'n Proto error: the message's lists would take more memory than a message of "
              "its size can hold");

    auto few = message_words_from_bytes(package_of_empty_calls(2));
    auto small = read_application(few.words());
    ASSERT_FALSE(small);  // the budget has room; validation has the say
    EXPECT_EQ(small.error().display(), "invalid package: application has no tiles");
}

TEST(RecordBudget, ProfileSamplesAreChargedByTheirSizeInMemory) {
    struct Case {
        std::uint32_t samples;
        std::uint16_t data_words;
        bool read;
    };
    const Case cases[] = {
        {60000, 0, false},  // empty samples: 64 bytes of file, 1.4 MB of records
        {200000, 1, true},  // the smallest honest sample: 8 bytes each, 12 in memory
        {1000, 0, true},    // a few empty ones fit in the slack
    };
    for (const Case& c : cases) {
        auto words = message_words_from_bytes(profile_of_samples(c.samples, c.data_words));
        auto report = ProfileReport::read(words);
        EXPECT_EQ(report.has_value(), c.read) << c.samples << " of " << c.data_words;
        if (report) {
            EXPECT_EQ(report->sample_count(), c.samples);
        } else {
            EXPECT_EQ(report.error().kind(), PackageError::Kind::Capnp);
        }
    }
}

TEST(Utf8Error, NamesWhatIsWrongAndWhereTheSequenceStarts) {
    struct Case {
        std::string bytes;
        const char* text;  // nullptr for well-formed text
    };
    const Case cases[] = {
        {"", nullptr},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", nullptr},
        {"ok\xff", "invalid byte 0xff at offset 2"},
        {"\xc0\xaf", "invalid byte 0xc0 at offset 0"},
        {"a\x80", "invalid byte 0x80 at offset 1"},
        {"ab\xe2\x82", "incomplete sequence at offset 2"},
        {"\xe0\x80", "invalid sequence at offset 0"},          // overlong, not incomplete
        {"x\xed\xa0\x80", "invalid sequence at offset 1"},     // surrogate
        {"\xf4\x90\x80\x80", "invalid sequence at offset 0"},  // past U+10FFFF
        {"\xc3\xa9\xe2\x82x", "invalid sequence at offset 2"},
    };
    for (const Case& c : cases) {
        auto error = utf8_error(c.bytes);
        if (c.text == nullptr) {
            EXPECT_FALSE(error) << *error;
        } else {
            ASSERT_TRUE(error) << c.text;
            EXPECT_EQ(*error, c.text);
        }
    }
}

}  // namespace
}  // namespace zor::package
