#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/fs.h"

namespace zor::process {
namespace {

namespace stdfs = std::filesystem;

// Wait statuses as the kernel encodes them: exit code in bits 8-15, terminating signal in
// bits 0-6, core flag in bit 7.
constexpr int exited(int code) {
    return code << 8;
}
constexpr int killed(int sig, bool core = false) {
    return sig | (core ? 0x80 : 0);
}

TEST(DescribeWaitStatus, ExitsAndSignals) {
    struct Case {
        int status;
        const char* text;
    };
    const Case cases[] = {
        {exited(0), "exit status: 0"},
        {exited(2), "exit status: 2"},
        {exited(255), "exit status: 255"},
        {killed(SIGKILL), "signal: 9 (SIGKILL)"},
        {killed(SIGTERM), "signal: 15 (SIGTERM)"},
        {killed(SIGSEGV, true), "signal: 11 (SIGSEGV) (core dumped)"},
        {killed(SIGABRT, true), "signal: 6 (SIGABRT) (core dumped)"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe_wait_status(c.status), c.text);
}

Command sh(std::string script) {
    return {"/bin/sh", {"-c", std::move(script)}};
}

class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (stdfs::temp_directory_path() / "zor-process-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    stdfs::path dir_;
};

TEST_F(ProcessTest, RunReturnsTheWaitStatus) {
    struct Case {
        const char* script;
        int status;
    };
    const Case cases[] = {
        {"exit 0", exited(0)},
        {"exit 3", exited(3)},
        {"kill -s KILL $$", killed(SIGKILL)},
    };
    for (const Case& c : cases) {
        auto status = run(sh(c.script));
        ASSERT_TRUE(status) << c.script;
        EXPECT_EQ(*status, c.status) << c.script;
    }
}

TEST_F(ProcessTest, AProgramThatCannotStartIsTheError) {
    std::ofstream(dir_ / "not-executable") << "#!/bin/sh\n";
    struct Case {
        Command command;
        int error;
    };
    const Case cases[] = {
        {{dir_ / "missing"}, ENOENT},
        {{dir_ / "not-executable"}, EACCES},
        {{dir_}, EACCES},
        // A bare name is a path in the working directory unless the PATH is searched.
        {{"sh"}, ENOENT},
        {{"zor-no-such-program-anywhere", {}, true}, ENOENT},
    };
    for (const Case& c : cases) {
        auto status = run(c.command);
        ASSERT_FALSE(status) << c.command.program;
        EXPECT_EQ(status.error().code(), c.error) << c.command.program;
        auto captured = run_captured(c.command, "input");
        ASSERT_FALSE(captured) << c.command.program;
        EXPECT_EQ(captured.error().code(), c.error) << c.command.program;
    }
}

TEST_F(ProcessTest, RunPassesArgumentsVerbatimAndRedirectsStandardOutput) {
    auto path = dir_ / "out.txt";
    fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    Command command{"/bin/sh", {"-c", "printf '[%s]' \"$0\" \"$@\"", "first arg", "", "-o", "a b"}};
    auto status = run(command, {.out = fd.get()});
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(*fs::read_file(path), "[first arg][][-o][a b]");
}

TEST_F(ProcessTest, CapturesBothOutputsSeparatelyAndFeedsTheInput) {
    auto result = run_captured(sh("cat; echo err >&2; exit 4"), "line one\nline two\n");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "line one\nline two\n");
    EXPECT_EQ(result->err, "err\n");
    EXPECT_EQ(result->status, exited(4));
}

TEST_F(ProcessTest, LargeInputAndOutputsFlowTogether) {
    // Far more than a pipe holds, each way: the child writes both outputs while its input is
    // still arriving, and stalls for good if the parent writes without draining.
    std::string input(1 << 20, 'x');
    for (std::size_t i = 0; i < input.size(); i += 64) input[i] = '\n';
    auto result = run_captured(sh("tee /dev/stderr"), input);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0);
    EXPECT_EQ(result->out, input);
    EXPECT_EQ(result->err, input);
}

TEST_F(ProcessTest, AChildThatDoesNotReadItsInputEndsNormally) {
    // The rest of the input cannot be delivered; the parent must not die of SIGPIPE for it.
    auto result = run_captured(sh("echo done"), std::string(1 << 20, 'x'));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0);
    EXPECT_EQ(result->out, "done\n");
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST_F(ProcessTest, EnvironmentAndWorkingDirectoryAreTheCommands) {
    ASSERT_EQ(::setenv("ZOR_PROCESS_PROBE", "parent", 1), 0);
    auto inherited = run_captured(sh("printf %s \"$ZOR_PROCESS_PROBE\"; pwd -P"));
    Command command = sh("printf %s \"${ZOR_PROCESS_PROBE-unset}\" \"$OWN\"; pwd -P");
    command.env = std::vector<std::string>{"OWN=own value"};
    command.cwd = dir_;
    auto replaced = run_captured(command);
    ::unsetenv("ZOR_PROCESS_PROBE");
    ASSERT_TRUE(inherited && replaced);
    EXPECT_EQ(inherited->out, "parent" + stdfs::current_path().string() + "\n");
    EXPECT_EQ(replaced->out, "unsetown value" + stdfs::canonical(dir_).string() + "\n");
}

TEST_F(ProcessTest, SearchesThePathOnlyWhenAsked) {
    auto result = run_captured({"sh", {"-c", "echo found"}, true});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "found\n");
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(ProcessTest, LeavesNoDescriptorOpenInTheParentOrTheChild) {
    const std::size_t before = open_descriptors();
    // The descriptors a shell holds: with its input and outputs captured, the same numbers as
    // with nothing captured (whatever the test itself inherited included), so no other end of
    // the pipes leaked into it.
    const std::string list = "cd /proc/$$/fd && echo *";
    auto path = dir_ / "plain";
    {
        fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_GE(fd.get(), 0);
        ASSERT_TRUE(run(sh(list), {.out = fd.get()}));
    }
    auto captured = run_captured(sh(list), "x");
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->out, *fs::read_file(path));
    EXPECT_FALSE(run_captured({dir_ / "missing"}, "x"));
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace zor::process
