// object-inspect through the real binary.
#include <gtest/gtest.h>

#include "tests/support/run_cli.h"
#include "tests/support/yaml_object.h"

namespace zor::testing {
namespace {

std::string fixture(const std::string& name) {
    return std::string(ZOR_ELF_OBJECTS) + "/" + name;
}

// The summary is JSON indented by two spaces, with sections in file order and relocation types as
// numbers.
TEST(ObjectInspectCli, PrintsTheSummaryAsPrettyJson) {
    auto result = run_cli({"object-inspect", fixture("example.o")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(report_lines(result.out), R"({
  "architecture": "Meridian",
  "sections": [
    ".text",
    ".data",
    ".bss",
    ".rela.text",
    ".symtab",
    ".strtab",
    ".shstrtab"
  ],
  "defined_symbols": [
    "main"
  ],
  "undefined_symbols": [
    "memcpy"
  ],
  "relocation_types": [
    4,
    7
  ]
}
)");
    EXPECT_EQ(result.err, "");
    // The completion log goes to standard output along with the report, so report_lines must leave
    // it out for the exact comparison above to hold.
    EXPECT_NE(result.out.find("command completed"), std::string::npos);
}

// A pipe is read, not mapped, and gives the same summary as the file.
TEST(ObjectInspectCli, AnObjectFromAPipeReadsAsFromItsFile) {
    const auto from_file = run_cli({"object-inspect", fixture("example.o")});
    RunOptions piped;
    // Passing the bytes through stdin_text makes /dev/stdin a pipe rather than the fixture file.
    piped.stdin_text = read_file(fixture("example.o"));
    const auto from_pipe = run_cli({"object-inspect", "/dev/stdin"}, piped);
    EXPECT_EQ(from_pipe.status, 0) << from_pipe.err;
    EXPECT_EQ(report_lines(from_pipe.out), report_lines(from_file.out));
    // This rules out both runs agreeing only because both produced nothing.
    EXPECT_NE(report_lines(from_pipe.out).find("\"main\""), std::string::npos);
}

// no_symtab.o has no symbol table and no relocation sections, so each list prints as [] on one
// line.
TEST(ObjectInspectCli, EmptyListsPrintAsEmptyArrays) {
    auto result = run_cli({"object-inspect", fixture("no_symtab.o")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(report_lines(result.out), R"({
  "architecture": "Meridian",
  "sections": [
    ".text",
    ".comment",
    ".strtab",
    ".shstrtab"
  ],
  "defined_symbols": [],
  "undefined_symbols": [],
  "relocation_types": []
}
)");
}

TEST(ObjectInspectCli, Failures) {
    const std::string dir = temp_dir();
    std::string truncated = read_file(fixture("example.o"));
    // At 60 bytes the 52-byte ELF32 header is whole, but the section headers it points to are
    // gone.
    truncated.resize(60);
    write_file(dir + "/truncated.o", truncated);
    write_file(dir + "/script.sh", "#!/bin/sh\nexit 0\n");
    // The header is built from YAML with machine EM_X86_64, which appears as 0x3e in the error.
    write_file(dir + "/x86.o", yaml_object(R"(--- !ELF
FileHeader: { Class: ELFCLASS32, Data: ELFDATA2LSB, Type: ET_REL, Machine: EM_X86_64 }
)"));
    struct Case {
        std::string path;
        std::string err;
    } cases[] = {
        {dir + "/script.sh", "Error: link error: kernel object is not little-endian ELF32\n"},
        {dir + "/x86.o", "Error: link error: ELF machine 0x3e is not Meridian\n"},
        {dir + "/missing.o",
         "Error: read " + dir + "/missing.o\n\nCaused by:\n    No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = run_cli({"object-inspect", c.path});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(report_lines(result.out), "");
        // A failed command must not log completion.
        EXPECT_EQ(result.out.find("command completed"), std::string::npos);
    }

    // A malformed Meridian object: the reader's text, repeated as the cause.
    auto result = run_cli({"object-inspect", dir + "/truncated.o"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("Error: object error: ")) << result.err;
    // 21 is the length of "Error: object error: ", so text runs from there to the first newline;
    // the check then accepts any wording from the reader.
    const std::string text = result.err.substr(21, result.err.find('\n') - 21);
    EXPECT_EQ(result.err, "Error: object error: " + text + "\n\nCaused by:\n    " + text + "\n");
}

}  // namespace
}  // namespace zor::testing
