#include "cli/object_input.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace zor::cli {
namespace {

std::filesystem::path write_temp(const std::string& name, const std::string& content) {
    auto path = std::filesystem::path(::testing::TempDir()) / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::string text(const ObjectInput& input) {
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
        auto input = ObjectInput::open(write_temp("input.o", content));
        ASSERT_TRUE(input) << input.error().display();
        EXPECT_EQ(text(*input), content);
    }
}

TEST(ObjectInput, APipeIsReadUpToTheLimit) {
    for (std::size_t length : {0, 7, 8}) {
        const Pipe pipe(std::string(length, 'o'));
        auto input = ObjectInput::open(pipe.path(), 8);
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
        auto input = ObjectInput::open(c.path, 8);
        ASSERT_FALSE(input) << c.path;
        EXPECT_EQ(chain(input.error()), c.chain);
    }
}

// Another program shortening a mapped input: the lost pages raise SIGBUS, which must end the run
// with the error report, not a crash.
TEST(ObjectInputDeathTest, AnInputShortenedWhileMappedEndsTheRunWithTheErrorReport) {
    const std::filesystem::path path = write_temp("shortened.o", std::string(3 * 4096, 'o'));
    EXPECT_EXIT(
        {
            auto input = ObjectInput::open(path);
            if (!input) std::_Exit(3);
            std::filesystem::resize_file(path, 0);
            volatile std::byte lost = input->bytes()[2 * 4096];
            (void)lost;
            std::_Exit(4);  // the page was still there
        },
        ::testing::ExitedWithCode(1),
        "^Error: read .*shortened\\.o\n\nCaused by:\n    the file was shortened while it was "
        "read\n$");
}

void count_bus_error(int) {}

// The handler is ours only while an input is mapped: afterwards SIGBUS goes where it went
// before, and a pipe read into memory never takes it over.
TEST(ObjectInput, TheSignalHandlerIsPutBackWhenTheLastMappedInputIsDropped) {
    struct sigaction mine {};
    mine.sa_handler = count_bus_error;
    sigemptyset(&mine.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGBUS, &mine, &before), 0);
    const auto handler = [] {
        struct sigaction now {};
        ::sigaction(SIGBUS, nullptr, &now);
        return now.sa_handler;
    };
    {
        auto first = ObjectInput::open(write_temp("first.o", "first"));
        auto second = ObjectInput::open(write_temp("second.o", "second"));
        ASSERT_TRUE(first && second);
        EXPECT_NE(handler(), &count_bus_error);
        first = std::unexpected(Error::msg("dropped"));
        EXPECT_NE(handler(), &count_bus_error) << "still one input mapped";
    }
    EXPECT_EQ(handler(), &count_bus_error);
    {
        const Pipe pipe("piped");
        auto piped = ObjectInput::open(pipe.path());
        ASSERT_TRUE(piped);
        EXPECT_EQ(handler(), &count_bus_error);
    }
    ::sigaction(SIGBUS, &before, nullptr);
}

}  // namespace
}  // namespace zor::cli
