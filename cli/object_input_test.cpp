/*
 * Tests open_object on regular files, pipes, missing paths and directories, checking what each
 * returns and the error chain of each failure. A final test shrinks a mapped file while it is
 * being read and checks that read_guarded reports it and that the error report reads as expected.
 */
#include "cli/object_input.h"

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
#include "tests/support/helpers.h"

namespace zor::cli {
namespace {

// Writes the content as binary into the test temp folder, replacing any earlier file of that name.
std::filesystem::path write_temp(const std::string& name, const std::string& content) {
    auto path = std::filesystem::path(::testing::TempDir()) / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::string text(const InputFile& input) {
    return std::string(reinterpret_cast<const char*>(input.bytes().data()), input.bytes().size());
}

using zor::testing::error_chain;
using zor::testing::FilledPipe;

// The length 10 keeps the embedded NUL in the first content; the empty second content checks that
// a zero-length file also opens.
TEST(ObjectInput, ARegularFileIsMappedWhole) {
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
    // With a limit of 8, a pipe holding exactly 8 bytes is still accepted; the nine-byte pipe
    // below is refused.
    for (std::size_t length : {0, 7, 8}) {
        const FilledPipe pipe(std::string(length, 'o'));
        auto input = open_object(pipe.path(), 8);
        ASSERT_TRUE(input) << input.error().display();
        EXPECT_EQ(text(*input), std::string(length, 'o'));
    }
}

TEST(ObjectInput, FailuresNameTheInput) {
    const FilledPipe longer("123456789");
    const auto dir = std::filesystem::path(::testing::TempDir());
    // The chain runs from the outer context, "read PATH", to its cause: the limit message, ENOENT
    // for a missing file, EISDIR for a folder.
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
        EXPECT_EQ(error_chain(input.error()), c.chain);
    }
}

// Another program shortening a mapped input while it is read: the lost pages read as zeros
// and the run ends with the usual error report, not SIGBUS.
TEST(ObjectInput, AnInputShortenedWhileReadEndsTheRunWithTheErrorReport) {
    // Three pages of data; after the resize to zero, the third page lies past the end of the file.
    const std::filesystem::path path = write_temp("shortened.o", std::string(3 * 4096, 'o'));
    auto input = open_object(path);
    ASSERT_TRUE(input) << input.error().display();
    std::filesystem::resize_file(path, 0);
    unsigned lost = 0;
    EXPECT_FALSE(input->read_guarded([&] {
        // The volatile read cannot be optimised away, so the lost page is really touched inside
        // the guard; it reads as zero and read_guarded returns false.
        lost =
            static_cast<unsigned>(static_cast<const volatile std::byte&>(input->bytes()[2 * 4096]));
    }));
    EXPECT_EQ(lost, 0u);
    EXPECT_THAT(format_error_report(object_shortened(path)),
                ::testing::MatchesRegex("Error: read .*shortened\\.o\n\nCaused by:\n    the file "
                                        "was shortened while it was read\n"));
}

}  // namespace
}  // namespace zor::cli
