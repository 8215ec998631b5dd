// object-link through the real binary.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/run_cli.h"
#include "tests/support/yaml_object.h"

namespace zor::testing {
namespace {

std::string linked_fixture(const std::string& name) {
    return std::string(ZOR_ELF_OBJECTS) + "/" + name;
}

// Links the two fixture objects with main as entry and mailbox supplied on the command line, then
// checks the one-line report and every byte of the image.
TEST(ObjectLinkCli, WritesTheImageAndReportsIt) {
    const std::string out = temp_dir() + "/tile.bin";
    auto result =
        run_cli({"object-link", linked_fixture("link_main.o"), linked_fixture("link_lib.o"), "-o",
                 out, "--entry", "main", "--symbol", "mailbox=0x1234"});
    ASSERT_EQ(result.status, 0) << result.err;
    // With no --base, the report's base and the entry are both 0x4c000 because main's 16 bytes are
    // placed first; bytes=32 counts the padded image, including the zero tail.
    EXPECT_EQ(report_lines(result.out), "base=0x4c000 entry=0x4c000 bytes=32 symbols=5\n");
    // main (16 bytes), lib_fn at 0x4c010, counter (.bss) at 0x4c018; unused sections left out.
    EXPECT_EQ(hex(read_file(out)),
              "043001e0"  // type 8: lib_fn / 4 into bits 0-18
              "070000f0"  // type 9: (counter + 4 - base) / 4
              "34120000"  // type 4: the --symbol address
              "0000aaaa"  // type 6: (main - base) / 4
              "18c01411"  // lib_fn's word with counter in bits 0-19
              "00000000"
              "0000000000000000");
}

// Only the placement moves to 0x50000; the report's base stays 0x4c000, which is the base
// relocations are computed against.
TEST(ObjectLinkCli, BaseMovesPlacementButNotTheRelocationBase) {
    const std::string out = temp_dir() + "/tile.bin";
    auto result = run_cli({"object-link", linked_fixture("link_main.o"),
                           linked_fixture("link_lib.o"), "-o", out, "--entry", "main", "--base",
                           "0x50000", "--symbol", "mailbox=1", "--symbol", "mailbox=2"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(report_lines(result.out), "base=0x4c000 entry=0x50000 bytes=32 symbols=5\n");
    const std::string image = hex(read_file(out));
    // Each 4-byte word takes 8 hex characters, so offset 16 is the third word, the type 4 slot;
    // mailbox=2 comes after mailbox=1 and is stored little-endian as 02000000.
    EXPECT_EQ(image.substr(16, 8), "02000000") << "the last --symbol wins";
    // Offset 24 is the low half of the fourth word, the type 6 slot: (0x50000 - 0x4c000) / 4 =
    // 0x1000, whose low byte comes first, giving "0010" where the first test had "0000".
    EXPECT_EQ(image.substr(24, 4), "0010") << "(0x50000 - 0x4c000) / 4";
}

// Each case must exit with status 1, print exactly its error, emit no report line and leave the
// existing output file unchanged.
TEST(ObjectLinkCli, FailuresLeaveTheOutputAsItWas) {
    const std::string dir = temp_dir();
    const std::string out = dir + "/tile.bin";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"entry_missing",
         {linked_fixture("link_main.o"), linked_fixture("link_lib.o"), "--entry", "start"},
         "Error: link error: missing retained symbol start\n"},
        {"mailbox_not_given",
         {linked_fixture("link_main.o"), linked_fixture("link_lib.o"), "--entry", "main"},
         "Error: link error: undefined symbol mailbox\n"},
        {"base_past_the_region",
         {linked_fixture("link_main.o"), linked_fixture("link_lib.o"), "--entry", "main", "--base",
          "0x80000"},
         "Error: link error: invalid executable region\n"},
        {"too_big",
         {linked_fixture("big_text.o"), "--entry", "main"},
         "Error: link error: retained section .text (262144 bytes, alignment 4) cannot fit "
         "executable regions [(311296, 524288)] (212992 bytes total, 0 image bytes already "
         "placed)\n"},
        {"duplicate",
         {linked_fixture("link_lib.o"), linked_fixture("link_lib.o"), "--entry", "lib_fn"},
         "Error: link error: duplicate symbol lib_fn\n"},
        {"unreadable",
         {linked_fixture("link_main.o"), dir + "/nothing.o", "--entry", "main"},
         "Error: read " + dir + "/nothing.o\n\nCaused by:\n    No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sentinel is rewritten before every case, so an earlier case's result cannot hide a
        // later case overwriting the file.
        write_file(out, "previous image");
        // Here -o comes before the input objects, while the other tests put it after them.
        std::vector<std::string> args = {"object-link", "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto result = run_cli(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.err);
        // report_lines(result.out) is empty, so a failed link prints no report line.
        EXPECT_EQ(report_lines(result.out), "");
        EXPECT_EQ(read_file(out), "previous image");
    }
    // Nothing but the output file in the directory: no temporary left behind.
    std::size_t entries = 0;
    // Only tile.bin should be counted; nothing.o never existed in this directory.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1u);
}

// Without link_lib.o the link fails, and an output path that did not exist before is not created.
TEST(ObjectLinkCli, AFailedLinkCreatesNoFile) {
    const std::string out = temp_dir() + "/tile.bin";
    auto result =
        run_cli({"object-link", linked_fixture("link_main.o"), "-o", out, "--entry", "main"});
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(std::filesystem::exists(out));
}

// The link itself succeeds and only the write fails, because the parent directories are missing.
TEST(ObjectLinkCli, WriteFailureIsReportedWithoutContext) {
    const std::string out = temp_dir() + "/no/such/dir/tile.bin";
    auto result =
        run_cli({"object-link", linked_fixture("link_main.o"), linked_fixture("link_lib.o"), "-o",
                 out, "--entry", "main", "--symbol", "mailbox=0"});
    EXPECT_EQ(result.status, 1);
    // Unlike the read failure above, this error has no "read <path>" context and no "Caused by"
    // block, only the system message.
    EXPECT_EQ(result.err, "Error: No such file or directory\n");
}

// The shell makes the tool's standard output a pipe into wc -c, and /dev/stdout is given as the -o
// target.
TEST(ObjectLinkCli, WritesToAPipe) {
    const std::string dir = temp_dir();
    auto result = run_program(
        "/bin/sh", {"-c", "'" + cli_path() + "' object-link '" + linked_fixture("link_main.o") +
                              "' '" + linked_fixture("link_lib.o") +
                              "' -o /dev/stdout --entry main --symbol mailbox=0 | wc -c"});
    EXPECT_EQ(result.status, 0) << result.err;
    // The 32 image bytes alone went down the pipe: no report line, and the log went to standard
    // error.
    EXPECT_EQ(std::stoul(result.out), 32u);
    // When standard output carries the image, the completion log must appear on standard error
    // instead.
    EXPECT_NE(result.err.find("command completed"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace zor::testing
