// The program against a hostile environment: standard output that fails or is closed, inputs
// far larger than memory. Every failure ends in the error frame with
// status 1, never in an abort or a lost report that exits 0.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/run_cli.h"
#include "tests/support/yaml_object.h"

namespace zor::testing {
namespace {

const std::string kProfile = std::string(ZOR_BINARY_DIR) + "/examples/example.profile";
const std::string kPackage = std::string(ZOR_BINARY_DIR) + "/examples/example.pkg";

// An object whose summary is far longer than one buffer of standard output: many symbols.
const std::string& many_symbols_object() {
    static const std::string path = [] {
        std::string yaml =
            "Sections:\n"
            "  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], "
            "Content: \"00000000\" }\nSymbols:\n";
        for (int i = 0; i < 1000; ++i) {
            yaml += "  - { Name: a_rather_long_symbol_name_" + std::to_string(i) +
                    ", Section: .text, Binding: STB_GLOBAL }\n";
        }
        std::string file = temp_dir() + "/many.o";
        write_file(file, meridian_object(yaml));
        return file;
    }();
    return path;
}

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
    // The summary of an object of many symbols is far more than one buffer of standard output,
    // so it fails while the report is written; the short reports fail at the final flush.
    const Case cases[] = {
        {"small report, full device", "profile-inspect " + kProfile, ">/dev/full",
         "No space left on device"},
        {"large report, full device", "object-inspect " + many_symbols_object(), ">/dev/full",
         "No space left on device"},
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
    auto r = run_cli({"object-inspect", many_symbols_object()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(r.out.size(), 4u * BUFSIZ);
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
