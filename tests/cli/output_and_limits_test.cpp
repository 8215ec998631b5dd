// The program against a hostile environment: standard output that fails or is closed, inputs
// far larger than memory. Every failure ends in the error frame with
// status 1, never in an abort or a lost report that exits 0.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_cli.h"

namespace zor::testing {
namespace {

const std::string kProfile = std::string(ZOR_BINARY_DIR) + "/examples/example.profile";
const std::string kPackage = std::string(ZOR_BINARY_DIR) + "/examples/example.pkg";

// Runs zor-cli with its arguments through the shell, with `redirect` applied to it.
RunResult run_redirected(const std::string& args, const std::string& redirect) {
    return run_program("/bin/sh", {"-c", "\"$ZOR_CLI\" " + args + " " + redirect},
                       {.env = {{"ZOR_CLI", cli_path()}}});
}

TEST(StandardOutput, AnyFailureToWriteItIsAnErrorWithStatusOne) {
    struct Case {
        const char* what;
        std::string args;
        std::string redirect;
        std::string cause;
    };
    // A query of every sample as JSON is far more than one buffer of standard output, so it
    // fails while the report is written; the summary fails only at the final flush.
    const Case cases[] = {
        {"small report, full device", "profile-inspect " + kProfile, ">/dev/full",
         "No space left on device"},
        {"large report, full device",
         "profile-query " + kProfile + " --json --limit 0 --group-by operation",
         ">/dev/full", "No space left on device"},
        {"closed standard output", "package-inspect " + kPackage + " --bindings", ">&-",
         "Bad file descriptor"},
        {"help text, full device", "--help", ">/dev/full", "No space left on device"},
    };
    for (const Case& c : cases) {
        auto r = run_redirected(c.args, c.redirect);
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
        EXPECT_TRUE(r.err.starts_with("Error: cannot write to standard output\n\nCaused by:\n    " +
                                      c.cause))
            << c.what << ":\n"
            << r.err;
    }
}

TEST(StandardOutput, TheLargeReportReallyIsLargerThanABuffer) {
    // Keeps the case above honest: the report must not fit in standard output's buffer.
    auto r = run_cli({"profile-query", kProfile, "--json", "--limit", "0", "--group-by",
                      "operation"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(r.out.size(), 8192u);
}

TEST(HugeInput, AFileFarLargerThanMemoryIsReadOnlyAsFarAsItsMessage) {
    // A sparse file of 100 GB of zeros: its segment table declares one empty segment.
    std::string dir = temp_dir();
    std::string huge = dir + "/huge";
    shell("truncate -s 100G '" + huge + "'");
    const std::vector<std::string> commands[] = {
        {"profile-inspect", huge},
        {"profile-query", huge},
        {"profile-render", huge, "-o", dir + "/out.html"},
        {"package-inspect", huge},
    };
    for (const auto& args : commands) {
        auto r = run_cli(args);
        EXPECT_EQ(r.status, 1) << args[0] << "\n" << r.err;
        EXPECT_TRUE(r.err.starts_with("Error: ")) << args[0] << "\n" << r.err;
    }
}

}  // namespace
}  // namespace zor::testing
