/*
 * Tests run() by starting /bin/sh with small scripts and checking the result. A zero exit
 * succeeds; nonzero exits and deaths by signal become Tool errors whose text has the label and the
 * wait status. Programs that cannot start become Io with a cause. Arguments must pass through
 * unchanged, standard output must go to the given descriptor, and the environment must be
 * inherited except for the ZOR_KERNEL_CACHE_REMOTE* variables. Tests that set variables unset them
 * afterwards, because every test in the binary shares one process environment.
 */
#include "elf/kernel/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zor::elf {
namespace {

// The process id in the name keeps concurrent runs of this binary apart. Tests in one process
// reuse the folder, and create_directories accepts one that already exists.
std::filesystem::path scratch() {
    auto dir =
        std::filesystem::path(::testing::TempDir()) / ("kernel_run_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(Run, SuccessfulToolReturnsNothing) {
    EXPECT_TRUE(run({"/bin/sh", {"-c", "exit 0"}}, "sh"));
}

TEST(Run, FailuresCarryTheLabelAndTheStatus) {
    struct Case {
        const char* script;
        const char* display;
    };
    const Case cases[] = {
        {"exit 2", "tool failed: brinc exited with exit status: 2"},
        {"exit 1", "tool failed: brinc exited with exit status: 1"},
        {"kill -s KILL $$", "tool failed: brinc exited with signal: 9 (SIGKILL)"},
        {"kill -s TERM $$", "tool failed: brinc exited with signal: 15 (SIGTERM)"},
    };
    for (const Case& c : cases) {
        auto result = run({"/bin/sh", {"-c", c.script}}, "brinc");
        ASSERT_FALSE(result) << c.script;
        EXPECT_EQ(result.error().kind(), ElfError::Kind::Tool);
        EXPECT_EQ(result.error().display(), c.display);
        // Only the Io failures below carry a cause; a tool's nonzero exit has none.
        EXPECT_EQ(result.error().cause(), nullptr);
    }
}

TEST(Run, ToolThatCannotStartIsIo) {
    auto dir = scratch();
    std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
    // There are three ways a program can fail to start: the path does not exist, the file was
    // created without execute bits, or the path is a directory.
    const std::filesystem::path missing[] = {dir / "missing-tool", dir / "not-executable", dir};
    for (const auto& program : missing) {
        auto result = run({program, {}}, "brinc");
        ASSERT_FALSE(result) << program;
        EXPECT_EQ(result.error().kind(), ElfError::Kind::Io) << program;
        EXPECT_NE(result.error().cause(), nullptr);
    }
}

TEST(Run, PassesArgumentsVerbatimAndRedirectsStandardOutput) {
    auto dir = scratch();
    auto out_path = dir / "out.txt";
    // The descriptor is close-on-exec, so the output file can only be filled through the stdout_fd
    // redirection.
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto result = run(
        {"/bin/sh", {"-c", "printf '[%s]' \"$0\" \"$@\"", "first arg", "", "-o", "a b"}, fd}, "sh");
    ::close(fd);
    ASSERT_TRUE(result);
    std::ifstream in(out_path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "[first arg][][-o][a b]");
}

TEST(Run, InheritsTheEnvironment) {
    ASSERT_EQ(::setenv("ZOR_KERNEL_RUN_PROBE", "seen", 1), 0);
    auto result = run({"/bin/sh", {"-c", "test \"$ZOR_KERNEL_RUN_PROBE\" = seen"}}, "sh");
    ::unsetenv("ZOR_KERNEL_RUN_PROBE");
    EXPECT_TRUE(result);
}

// The remote cache's settings hold a password: the tools never see them, whatever else they
// inherit.
TEST(Run, ToolsDoNotSeeTheRemoteCacheSettings) {
    // The bare prefix and REMOTEX match only as prefixes, so this shows that the filter is
    // starts_with on the name and not a list of exact names.
    const char* const ours[] = {"ZOR_KERNEL_CACHE_REMOTE", "ZOR_KERNEL_CACHE_REMOTE_MODE",
                                "ZOR_KERNEL_CACHE_REMOTE_NAMESPACE", "ZOR_KERNEL_CACHE_REMOTEX"};
    for (const char* name : ours) ASSERT_EQ(::setenv(name, "redis://:pw@h", 1), 0);
    // This name shares the prefix up to the cache part and lacks _REMOTE, so it must still reach
    // the child.
    ASSERT_EQ(::setenv("ZOR_KERNEL_CACHE", "/kept", 1), 0);
    auto result = run({"/bin/sh",
                       {"-c",
                        "env | grep -q '^ZOR_KERNEL_CACHE_REMOTE' && exit 3; "
                        "test \"$ZOR_KERNEL_CACHE\" = /kept"}},
                      "sh");
    for (const char* name : ours) ::unsetenv(name);
    ::unsetenv("ZOR_KERNEL_CACHE");
    EXPECT_TRUE(result) << result.error().display();
}

}  // namespace
}  // namespace zor::elf
