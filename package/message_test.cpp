#include "package/message.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "package/application.h"
#include "package/profile_report.h"
#include "tests/support/run_cli.h"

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

TEST(FramedMessageBytes, GrowsWithWhatTheHeldBytesTell) {
    auto with_table = [](std::vector<std::uint32_t> table, std::size_t more) {
        std::string bytes(table.size() * 4, '\0');
        std::memcpy(bytes.data(), table.data(), bytes.size());
        return bytes + std::string(more, 'x');
    };
    struct Case {
        const char* what;
        std::string held;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {"nothing yet: the first word", "", 8},
        {"part of the first word", std::string(5, '\0'), 8},
        {"one empty segment", with_table({0, 0}, 0), 8},
        {"one segment", with_table({0, 3}, 0), 8 + 24},
        {"one segment, more held than it takes", with_table({0, 3}, 100), 8 + 24},
        {"three segments, table not yet held", with_table({2, 1}, 0), 16},
        {"three segments, padded table", with_table({2, 1, 2, 3}, 0), 16 + 48},
        {"the most segments the framing allows", with_table({511, 0}, 0), 2056},  // padded
        {"more segments than the framing allows", with_table({512, 1}, 4096), 8},
        {"the largest sizes", with_table({1, 0xffffffff, 0xffffffff, 0}, 0),
         16 + 2 * std::uint64_t{0xffffffff} * 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(framed_message_bytes(c.held), c.bytes) << c.what;
    }
}

// ---- a regular file is mapped, anything else read -------------------------------------------

// What reading `fd` as a profile gives: the report's counts, or the error's display.
std::string profile_outcome(int fd) {
    auto report = ProfileReport::read(fd);
    if (!report) return report.error().display();
    return "tiles=" + std::to_string(report->tiles.size()) +
           " samples=" + std::to_string(report->sample_count()) +
           " steps=" + std::to_string(report->steps.size());
}

// Reads `bytes` as a profile through a pipe, written by another thread as the reader goes;
// whatever the reader leaves is drained so that the writer can finish.
std::string profile_outcome_through_pipe(const std::string& bytes) {
    Pipe pipe;
    std::thread writer([&]() {
        for (std::size_t at = 0; at < bytes.size();) {
            ssize_t n = ::write(pipe.fds[1], bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(pipe.fds[1]);
        pipe.fds[1] = -1;
    });
    std::string outcome = profile_outcome(pipe.fds[0]);
    char sink[65536];
    while (::read(pipe.fds[0], sink, sizeof sink) > 0) {
    }
    writer.join();
    return outcome;
}

// The old way, reading, is what a pipe still gets; a regular file must give the same result
// byte for byte, whatever follows the message or however its framing is broken.
TEST(WithMessageWords, AFileReadsAsAPipeOfTheSameBytes) {
    const std::string good = profile_of_samples(3, 1);
    std::string too_many_segments(8, '\0');
    std::uint32_t table[2] = {600, 1};
    std::memcpy(too_many_segments.data(), table, 8);
    too_many_segments += std::string(8 * 1024, '\0');
    // 60,000 empty samples are refused for the memory their records take; the budget is that
    // of the message, however large the file behind it.
    const std::string empty_samples = profile_of_samples(60000, 0);
    const std::string refused_lists =
        "Cap'n Proto error: the message's lists would take more memory than a message of its size "
        "can hold";
    const std::string read = "tiles=1 samples=3 steps=1";
    struct Case {
        const char* what;
        std::string bytes;
        std::string outcome;  // the report's counts, or the start of an error's display
    };
    const Case cases[] = {
        {"one message", good, read},
        {"another message after it", good + profile_of_samples(5, 1), read},
        {"a partial word after it", good + "abc", read},
        {"empty", "", "Cap'n Proto error: "},
        {"part of the first word", std::string(3, '\0'), "Cap'n Proto error: "},
        {"table cut short", std::string("\x02\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00", 12),
         "Cap'n Proto error: "},
        {"segment cut short", good.substr(0, good.size() - 8), "Cap'n Proto error: "},
        {"more segments than the framing allows", too_many_segments, "Cap'n Proto error: "},
        {"small records of a large file", empty_samples + std::string(4 << 20, '\0'),
         refused_lists},
    };
    for (const Case& c : cases) {
        zor::testing::TempFile file(c.bytes);
        const std::string from_file = profile_outcome(file.fd());
        EXPECT_EQ(from_file, profile_outcome_through_pipe(c.bytes)) << c.what;
        EXPECT_TRUE(from_file.starts_with(c.outcome)) << c.what << ": " << from_file;
    }
    // A descriptor already moved past a prefix is read from where it stands.
    zor::testing::TempFile behind_prefix("12345678" + good);
    ASSERT_EQ(::lseek(behind_prefix.fd(), 8, SEEK_SET), 8);
    EXPECT_EQ(profile_outcome(behind_prefix.fd()), read);
}

// A file shortened by someone else while its words are converted: the lost pages read as zeros
// instead of ending the process, and whatever the conversion made of them is refused.
TEST(WithMessageWords, AFileShortenedWhileItIsReadIsAnError) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::string profile = profile_of_samples(4 * page / 8, 1);  // five pages and more
    for (std::size_t keep : {std::size_t{0}, page}) {
        zor::testing::TempFile file(profile);
        bool converted = false;
        auto r = with_message_words(file.fd(), [&](kj::ArrayPtr<const capnp::word> words) {
            ASSERT_EQ(words.size() * 8, profile.size());
            ASSERT_EQ(::ftruncate(file.fd(), static_cast<off_t>(keep)), 0);
            (void)ProfileReport::read(words);
            converted = true;
        });
        EXPECT_TRUE(converted) << keep;
        ASSERT_FALSE(r) << keep;
        EXPECT_EQ(r.error().kind(), PackageError::Kind::Capnp);
        EXPECT_EQ(r.error().display(),
                  "Cap'n Proto error: the file was shortened while it was read");
    }
    // The next read of a file left alone is whole again.
    zor::testing::TempFile intact(profile);
    EXPECT_EQ(profile_outcome(intact.fd()),
              "tiles=1 samples=" + std::to_string(4 * page / 8) + " steps=1");
}

// Two profiles read at once on two threads, as a comparison reads them: the one shortened
// under its reader fails, the other reads whole.
TEST(WithMessageWords, ConcurrentReadsAreGuardedEachOnItsOwn) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::uint32_t samples = static_cast<std::uint32_t>(4 * page / 8);
    const std::string profile = profile_of_samples(samples, 1);
    for (int shortened = 0; shortened < 2; ++shortened) {
        zor::testing::TempFile files[2] = {zor::testing::TempFile(profile),
                                           zor::testing::TempFile(profile)};
        std::barrier both_mapped(2);
        std::expected<ProfileReport, PackageError> reports[2];
        std::expected<void, PackageError> reads[2];
        auto read_one = [&](int i) {
            reads[i] = with_message_words(files[i].fd(), [&](kj::ArrayPtr<const capnp::word> w) {
                both_mapped.arrive_and_wait();
                if (i == shortened) {
                    EXPECT_EQ(::ftruncate(files[i].fd(), 0), 0);
                }
                both_mapped.arrive_and_wait();
                reports[i] = ProfileReport::read(w);
            });
        };
        std::thread other(read_one, 1);
        read_one(0);
        other.join();
        for (int i = 0; i < 2; ++i) {
            if (i == shortened) {
                ASSERT_FALSE(reads[i]) << i;
                EXPECT_EQ(reads[i].error().display(),
                          "Cap'n Proto error: the file was shortened while it was read");
            } else {
                ASSERT_TRUE(reads[i]) << i << ": " << reads[i].error().display();
                ASSERT_TRUE(reports[i]) << i << ": " << reports[i].error().display();
                EXPECT_EQ(reports[i]->sample_count(), samples);
            }
        }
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
