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

#include "cli/error_report.h"

namespace zor::cli {
namespace {

std::filesystem::path write_temp(const std::string& name, const std::string& content) {
    auto path = std::filesystem::path(::testing::TempDir()) / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::string text(const InputFile& input) {
    return std::string(reinterpret_cast<const char*>(input.bytes().data()), input.bytes().size());
}

// The error's display and its causes, one per line.
std::string chain(const Error& error) {
    std::string out = error.display();
    for (const ErrorSource* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
        out += "\n" + cause->display();
    }
    return out;
}

// A pipe holding `content`, written whole before it is read, named as /proc names it.
class Pipe {
  public:
    explicit Pipe(const std::string& content) {
        EXPECT_EQ(::pipe(fds_), 0);
        EXPECT_EQ(::write(fds_[1], content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ::close(fds_[1]);
    }
    ~Pipe() { ::close(fds_[0]); }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fds_[0]); }

  private:
    int fds_[2] = {-1, -1};
};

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
    for (std::size_t length : {0, 7, 8}) {
        const Pipe pipe(std::string(length, 'o'));
        auto input = open_object(pipe.path(), 8);
        ASSERT_TRUE(input) << input.error().display();
        EXPECT_EQ(text(*input), std::string(length, 'o'));
    }
}

TEST(ObjectInput, FailuresNameTheInput) {
    const Pipe longer("123456789");
    const auto dir = std::filesystem::path(::testing::TempDir());
    const struct {
        std::string path;
        std::string chain;
    } cases[] = {
        {longer.path(), "read " + longer.path() +
                            "\ninput is longer than 8 bytes, more than an ELF32 object can use"},
        {(dir / "no-such.o").string(),
         "read " + (dir / "no-such.o").string() + "\n" + std::strerror(ENOENT)},
        {dir.string(), "read " + dir.string() + "\n" + std::strerror(EISDIR)},
    };
    for (const auto& c : cases) {
        auto input = open_object(c.path, 8);
        ASSERT_FALSE(input) << c.path;
        EXPECT_EQ(chain(input.error()), c.chain);
    }
}

// Another program shortening a mapped input while it is read: the lost pages read as zeros
// and the run ends with the usual error report, not SIGBUS.
TEST(ObjectInput, AnInputShortenedWhileReadEndsTheRunWithTheErrorReport) {
    const std::filesystem::path path = write_temp("shortened.o", std::string(3 * 4096, 'o'));
    auto input = open_object(path);
    ASSERT_TRUE(input) << input.error().display();
    std::filesystem::resize_file(path, 0);
    unsigned lost = 0;
    EXPECT_FALSE(input->read_guarded([&] {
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
