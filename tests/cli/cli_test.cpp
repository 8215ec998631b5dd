// The program as a user runs it: exit statuses, the error frame, log output and
// profile-inspect.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tests/support/helpers.h"
#include "tests/support/run_cli.h"

namespace zor::testing {
namespace {

// The example profile is found under the build directory that the build passes in as
// ZOR_BINARY_DIR.
const std::string kExample = std::string(ZOR_BINARY_DIR) + "/examples/example.profile";

// Encodes a profile from its text form into a file of its own.
std::string encode_profile(const std::string& text) {
    // A running counter gives each encoded profile a distinct name, so cases within one test do
    // not overwrite each other's files.
    static int encoded = 0;
    return zor::testing::encode_profile("cli-" + std::to_string(encoded++), text);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each newline, so a trailing newline does not add an empty last line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(CliTest, NoArgumentsIsAUsageErrorWithHelp) {
    // Status 2 marks a usage error; the help text goes to standard error and nothing goes to
    // standard output.
    auto r = run_cli({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("profile-query"), std::string::npos);
}

TEST(CliTest, VersionAndHelpSucceedOnStandardOutput) {
    auto v = run_cli({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "zor-cli 0.1.0\n");
    EXPECT_EQ(v.err, "");
    auto h = run_cli({"help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("Low-level Veltrane ZOR tools"), std::string::npos);
    EXPECT_EQ(h.err, "");
}

TEST(CliTest, UsageErrorRunsNoHandlerAndLogsNothing) {
    // "0X4c000" with an upper-case X fails to parse as a number, so the command is rejected before
    // any handler runs.
    auto r = run_cli({"object-link", "a.o", "-o", "x", "--entry", "e", "--base", "0X4c000"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("invalid digit found in string"), std::string::npos) << r.err;
}

TEST(CliTest, ProfileInspectPrintsTheSummaryThenCompletes) {
    auto r = run_cli({"profile-inspect", kExample});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto lines = lines_of(r.out);
    // There are exactly two lines on standard output: the summary, then the INFO completion log.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "clockHz=1850000000 tiles=4 samples=17");
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z +INFO command completed)")))
        << lines[1];
}

TEST(CliTest, ProfileInspectCountsEmptyTilesAndDefaults) {
    // A profile with only a schema version reports zeros. The second case has two tiles with the
    // same physical tile, a sample that ends before it starts and an empty sample, and all of them
    // are still counted.
    const std::pair<std::string, std::string> cases[] = {
        {"(schemaVersion = 1)", "clockHz=0 tiles=0 samples=0\n"},
        {"(schemaVersion = 3, clockHz = 5, tiles = [(physicalTile = 2), (physicalTile = 2, "
         "samples = [(startCycle = 9, endCycle = 1), ()])])",
         "clockHz=5 tiles=2 samples=2\n"},
    };
    for (const auto& [text, expected] : cases) {
        auto r = run_cli({"profile-inspect", encode_profile(text)});
        EXPECT_EQ(r.status, 0) << text << r.err;
        EXPECT_EQ(report_lines(r.out), expected) << text;
    }
}

TEST(CliTest, JsonLogLinesAreOneObjectEach) {
    auto r = run_cli({"profile-inspect", kExample}, {.env = {{"ZOR_LOG_FORMAT", "json"}}});
    ASSERT_EQ(r.status, 0);
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u);
    // ordered_json keeps keys in the order they appear, so the key order of the log line is
    // checked too.
    auto event = nlohmann::ordered_json::parse(lines[1]);
    std::vector<std::string> keys;
    for (auto& [key, value] : event.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields"}));
    EXPECT_EQ(event["fields"], nlohmann::ordered_json({{"message", "command completed"}}));
    EXPECT_TRUE(std::regex_match(event["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z)")));

    // Only the exact lower-case value selects JSON.
    auto upper = run_cli({"profile-inspect", kExample}, {.env = {{"ZOR_LOG_FORMAT", "JSON"}}});
    EXPECT_EQ(lines_of(upper.out)[1].find('{'), std::string::npos);
}

TEST(CliTest, FilterVariableSilencesOrKeepsInfo) {
    struct Case {
        std::optional<std::string> filter;
        bool completed_logged;
    };
    for (const auto& c :
         {Case{std::nullopt, true}, Case{"warn", false}, Case{"not a filter=", true},
          Case{"error,zor_stack=info", true}, Case{"off", false}}) {
        // A nullopt value leaves the variable unset. "warn" and "off" hide the INFO line, while an
        // unparsable filter, or an error default with zor_stack at info, still logs it.
        auto r = run_cli({"profile-inspect", kExample}, {.env = {{"ZOR_LOG", c.filter}}});
        EXPECT_EQ(r.out.find("command completed") != std::string::npos, c.completed_logged)
            << c.filter.value_or("(unset)");
    }
}

TEST(CliTest, ColourUnlessNoColorIsSet) {
    // Colour escapes stay when NO_COLOR is unset or empty; only a non-empty value turns them off.
    auto coloured = run_cli({"profile-inspect", kExample}, {.env = {{"NO_COLOR", std::nullopt}}});
    EXPECT_NE(coloured.out.find("\x1b["), std::string::npos);
    auto empty = run_cli({"profile-inspect", kExample}, {.env = {{"NO_COLOR", ""}}});
    EXPECT_NE(empty.out.find("\x1b["), std::string::npos);
    auto plain = run_cli({"profile-inspect", kExample}, {.env = {{"NO_COLOR", "1"}}});
    EXPECT_EQ(plain.out.find("\x1b["), std::string::npos);
}

TEST(CliTest, HandlerFailureUsesTheErrorFrame) {
    // A handler failure exits with status 1, prints a single "Error:" line on standard error and
    // logs no completion.
    auto missing = run_cli({"profile-inspect", "/nonexistent/p.profile"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: No such file or directory\n");
    EXPECT_EQ(missing.out.find("command completed"), std::string::npos);

    auto version = run_cli({"profile-inspect", encode_profile("(schemaVersion = 4)")});
    EXPECT_EQ(version.status, 1);
    EXPECT_EQ(version.err, "Error: invalid package: unsupported profile schema version 4\n");
    EXPECT_EQ(version.out.find("command completed"), std::string::npos);
    EXPECT_EQ(report_lines(version.out), "");

    // A profile that never sets schemaVersion reads as version 0, which is rejected as well.
    auto unset = run_cli({"profile-inspect", encode_profile("(clockHz = 1)")});
    EXPECT_EQ(unset.err, "Error: invalid package: unsupported profile schema version 0\n");
}

TEST(CliTest, BadProfileFilesFailCleanly) {
    std::string dir = temp_dir();
    std::string good = read_file(kExample);
    // Each file is unreadable in a different way, and each must fail in the decoder with a cause
    // chain and no summary.
    const std::pair<std::string, std::string> files[] = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() / 2)},
        {"garbage", std::string(4096, '\x5a')},
        {"header only", std::string("\0\0\0\0\xff\xff\xff\x0f", 8)},
    };
    for (const auto& [name, bytes] : files) {
        write_file(dir + "/" + name, bytes);
        auto r = run_cli({"profile-inspect", dir + "/" + name});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_TRUE(r.err.starts_with("Error: Cap'n Proto error: ")) << name << ": " << r.err;
        EXPECT_NE(r.err.find("\n\nCaused by:\n    "), std::string::npos) << name;
        EXPECT_EQ(report_lines(r.out), "") << name;
    }
    // Passing the directory itself fails when it is read, with the OS message.
    auto dir_as_file = run_cli({"profile-inspect", dir});
    EXPECT_EQ(dir_as_file.status, 1);
    EXPECT_NE(dir_as_file.err.find("Is a directory"), std::string::npos) << dir_as_file.err;
}

TEST(CliTest, KindOutOfRangeNamesTheValue) {
    // The text form cannot say kind 4, so patch the encoded byte of a known step.
    std::string path = encode_profile(
        "(schemaVersion = 1, tiles = [(samples = [(step = (localIndex = 305419896, kind = "
        "idle))])])");
    std::string bytes = read_file(path);
    // localIndex sits in the step's first data word and kind at bits 96..111 after it.
    auto at = bytes.find(std::string("\x78\x56\x34\x12", 4));
    ASSERT_NE(at, std::string::npos);
    // The byte must hold 3 before it is changed to 4, so a layout change fails this assertion
    // instead of patching the wrong byte.
    ASSERT_EQ(bytes[at + 12], '\x03');
    bytes[at + 12] = '\x04';
    write_file(path, bytes);
    auto r = run_cli({"profile-inspect", path});
    EXPECT_EQ(r.status, 1);
    // The unknown value appears twice: in the error message and again as its cause.
    EXPECT_EQ(r.err, "Error: unknown schema enum value: 4\n\nCaused by:\n    4\n");
}

}  // namespace
}  // namespace zor::testing
