/*
 * Tests the input openers. open_object is tried on regular files, pipes and failing paths,
 * including a mapped file shortened while it is read. with_input_file is tried on host-run inputs,
 * including the same shortening while every signal is blocked. Temporary files are written into
 * the test directory, and FilledPipe supplies pipes whose path the opener reads like any other
 * file.
 */
#include "cli/inputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/error_report.h"
#include "common/input_file.h"
#include "tests/support/helpers.h"

namespace zor::cli {
namespace {

std::filesystem::path write_temp(const std::string& name, const std::string& content) {
    auto path = std::filesystem::path(::testing::TempDir()) / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Copies the InputFile's bytes into a string so expectations compare text, embedded NULs included.
std::string text(const InputFile& input) {
    return std::string(reinterpret_cast<const char*>(input.bytes().data()), input.bytes().size());
}

using zor::testing::error_chain;
using zor::testing::FilledPipe;

TEST(ObjectInput, ARegularFileIsMappedWhole) {
    // The explicit length 10 keeps the NUL inside the content; the empty string checks that a
    // zero-length file also opens.
    for (const std::string& content : {std::string("\x7f"
                                                   "ELF\0object",
                                                   10),
                                       std::string()}) {
        auto input = open_object(write_temp("input.o", content));
        ASSERT_TRUE(input) << input.error().display();
        EXPECT_EQ(text(*input), content);
    }
}

TEST(ObjectInput, APipeIsReadUpToTheLimit) {
    // Lengths 0, 7 and 8 all fit the limit of 8: a pipe holding exactly the limit is accepted, and
    // only more is refused.
    for (std::size_t length : {0, 7, 8}) {
        const FilledPipe pipe(std::string(length, 'o'));
        auto input = open_object(pipe.path(), 8);
        ASSERT_TRUE(input) << input.error().display();
        EXPECT_EQ(text(*input), std::string(length, 'o'));
    }
}

TEST(ObjectInput, FailuresNameTheInput) {
    // Nine bytes, one over the limit of 8 passed in every case below.
    const FilledPipe longer("123456789");
    const auto dir = std::filesystem::path(::testing::TempDir());
    const struct {
        std::string path;
        std::vector<std::string> chain;
    } cases[] = {
        {longer.path(),
         {"read " + longer.path(),
          "input is longer than 8 bytes, more than an ELF32 object can use"}},
        {(dir / "no-such.o").string(),
         {"read " + (dir / "no-such.o").string(), std::strerror(ENOENT)}},
        {dir.string(), {"read " + dir.string(), std::strerror(EISDIR)}},
    };
    for (const auto& c : cases) {
        auto input = open_object(c.path, 8);
        ASSERT_FALSE(input) << c.path;
        // The chain lists the top message first and then each cause, so the context precedes the
        // reason.
        EXPECT_EQ(error_chain(input.error()), c.chain);
    }
}

// Another program shortening a mapped input while it is read: the lost pages read as zeros
// and the run ends with the usual error report, not SIGBUS.
TEST(ObjectInput, AnInputShortenedWhileReadEndsTheRunWithTheErrorReport) {
    // Three pages, so the byte at offset 2 * 4096 lies in a page the shrink removes.
    const std::filesystem::path path = write_temp("shortened.o", std::string(3 * 4096, 'o'));
    auto input = open_object(path);
    ASSERT_TRUE(input) << input.error().display();
    // Shortened to zero after mapping, so every mapped page now lies past the end of the file.
    std::filesystem::resize_file(path, 0);
    unsigned lost = 0;
    // read_guarded reports false when the read hit a lost page. The volatile access forces the
    // byte to be loaded rather than optimised away.
    EXPECT_FALSE(input->read_guarded([&] {
        lost =
            static_cast<unsigned>(static_cast<const volatile std::byte&>(input->bytes()[2 * 4096]));
    }));
    EXPECT_EQ(lost, 0u);
    // The report an object command prints for this failure: "read PATH" with one unnumbered cause.
    EXPECT_THAT(format_error_report(object_shortened(path)),
                ::testing::MatchesRegex("Error: read .*shortened\\.o\n\nCaused by:\n    the file "
                                        "was shortened while it was read\n"));
}

// host-run's input files

using Bytes = std::vector<std::uint8_t>;

// Collects what `with_input_file` hands over.
std::expected<void, Error> read_into(const std::filesystem::path& path, Bytes& seen) {
    // Copies the span before returning, since it points into the InputFile that with_input_file
    // owns and drops on return.
    return with_input_file(path, [&](std::span<const std::uint8_t> bytes) {
        seen.assign(bytes.begin(), bytes.end());
        return std::expected<void, Error>{};
    });
}

TEST(HostInput, HandsOverTheWholeFile) {
    for (const std::string& content : {std::string("abc\0def", 7), std::string()}) {
        // Starts non-empty, so the empty-file case shows the callback ran and assigned nothing.
        Bytes seen = {1};
        ASSERT_TRUE(read_into(write_temp("input.bin", content), seen));
        EXPECT_EQ(seen, Bytes(content.begin(), content.end()));
    }
}

TEST(HostInput, APipeIsReadWhole) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "piped", 5), 5);
    ::close(fds[1]);
    Bytes seen;
    // The writer is closed first, so the read finds the end after five bytes. The /proc/self/fd
    // path gives the opener a non-regular file, which it reads rather than maps.
    auto r = read_into("/proc/self/fd/" + std::to_string(fds[0]), seen);
    ::close(fds[0]);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(seen, Bytes({'p', 'i', 'p', 'e', 'd'}));
}

TEST(HostInput, FailuresAreTheSystemsAndTheUsersOwn) {
    Bytes seen;
    auto missing = read_into(std::filesystem::path(::testing::TempDir()) / "no-such-input", seen);
    ASSERT_FALSE(missing);
    // The system's text alone, without the path context that open_object adds.
    EXPECT_EQ(missing.error().display(), std::strerror(ENOENT));
    // With the file intact, the callback's own error comes back unchanged.
    auto refused = with_input_file(write_temp("input.bin", "x"), [](auto) {
        return std::expected<void, Error>(std::unexpected(Error::msg("no thanks")));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "no thanks");
}

// A null new set leaves the mask unchanged and only reports it in `now`.
bool bus_blocked() {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGBUS) == 1;
}

// As in a device command: every signal blocked, so a fault on the mapping would end the
// process unless the copy opens SIGBUS for its guard. The call copies the bytes under the
// input's guard, as the host session does, and runs its handshakes outside it: SIGBUS stays
// blocked there.
TEST(HostInput, AFileShortenedWhileReadIsAnError) {
    sigset_t all, before;
    sigfillset(&all);
    // Blocks every signal, saving the previous mask in `before` to restore at the end.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &all, &before), 0);
    const auto path = write_temp("shrinking.bin", std::string(3 * 4096, 'z'));
    unsigned sum = 0;
    bool blocked_outside_copy = false, blocked_in_copy = true;
    auto r = with_input_file(path, [&](std::span<const std::uint8_t> bytes) {
        // Shortens the file inside the callback, after with_input_file has already mapped it.
        std::filesystem::resize_file(path, 0);
        blocked_outside_copy = bus_blocked();
        // The Guard unblocks SIGBUS for its lifetime, which the next check observes.
        InputFile::Guard copying;
        blocked_in_copy = bus_blocked();
        // Every byte read from the lost pages is zero, so the sum stays 0 and the process
        // survives.
        for (std::uint8_t b : bytes) sum += b;
        return std::expected<void, Error>{};
    });
    sigset_t after;
    // Restores the old mask and captures the one in force just before it, showing SIGBUS is
    // blocked again once the guard has ended.
    pthread_sigmask(SIG_SETMASK, &before, &after);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), path.string() + ": the file was shortened while it was read");
    EXPECT_EQ(sigismember(&after, SIGBUS), 1);
    EXPECT_TRUE(blocked_outside_copy);
    EXPECT_FALSE(blocked_in_copy);
    EXPECT_EQ(sum, 0u);  // the lost pages read as zeros
}

}  // namespace
}  // namespace zor::cli
