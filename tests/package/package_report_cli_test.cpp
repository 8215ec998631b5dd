// package-inspect end to end: the real binary on small packages written in Cap'n Proto text form
// (and, for a hostile file the text form cannot say, built word by word).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/package_test_support.h"
#include "tests/support/run_cli.h"

namespace {

using zor::testing::report_lines;
using zor::testing::run_cli;

// Header fields wrapped around every encoded package unless a test passes its own; the version-2
// case below shows that changing only schemaVersion is enough to make the reader reject the
// header.
const std::string kHeader =
    "schemaVersion = 3, target = \"zor21\", tileMemoryBase = 0x4c000, tileMemorySize = 0x9c000";

// Encodes a package given in Cap'n Proto text form (without the outer parentheses and header)
// and returns the file's path.
std::string encode_package(const std::string& name, const std::string& body,
                           const std::string& header = kHeader,
                           const std::string& schema = "package/application.capnp",
                           const std::string& root = "Application") {
    // Computed once per process and shared by every call, so the name alone tells packages apart
    // and reusing a name overwrites the earlier files.
    static const std::string dir = zor::testing::temp_dir();
    std::string source = dir + "/" + name + ".txt";
    std::string path = dir + "/" + name + ".pkg";
    // An empty body drops the separating comma, so "" yields just "(schemaVersion = 3, ...)"
    // rather than a text form with a dangling comma.
    zor::testing::write_file(source, "(" + header + (body.empty() ? "" : ", ") + body + ")");
    // Runs the capnp tool on the given schema and root struct; --no-standard-import with
    // -I/usr/include and the source directory lets the schema's imports resolve, and encoded bytes
    // go straight to the .pkg path.
    zor::testing::shell(std::string(ZOR_CAPNP) + " encode --no-standard-import -I/usr/include -I" +
                        ZOR_SOURCE_DIR + " " + ZOR_SOURCE_DIR + "/" + schema + " " + root + " < " +
                        source + " > " + path);
    return path;
}

// Writes the bytes unchanged, for files the text form cannot express: empty, plain text, truncated
// or built word by word.
std::string write_package(const std::string& name, const std::string& bytes) {
    static const std::string dir = zor::testing::temp_dir();
    std::string path = dir + "/" + name + ".pkg";
    zor::testing::write_file(path, bytes);
    return path;
}

// Tile 3 with its entry point at the window base and no segments; tile 0 with three segments.
const std::string& two_tiles() {
    // Static, so the package is encoded once and reused by each test that calls this; tile 3's
    // entryPoint 311296 is 0x4c000, which is exactly tileMemoryBase.
    static const std::string path = encode_package("two_tiles", R"(
      compilerVersion = "brinc 2.3.1",
      tiles = [
        ( physicalTile = 0, entryPoint = 0x4c010, commandAddress = 0xe7f00, diagnosticAddress = 0,
          segments = [
            ( address = 0x4c000, memorySize = 0x100, flags = 0x5, data = "0123456789" ),
            ( address = 0x50000, memorySize = 4096, flags = 0 ),
            ( address = 0xe0000, memorySize = 6, flags = 0xffffffff, data = 0x"010203040506" ) ] ),
        ( physicalTile = 3, entryPoint = 311296 ) ],
      inputs = [ ( name = "in/x", dtype = "f16", shape = [1, 3, 224, 224],
                   slices = [ ( tile = 0, tileAddress = 0x60000, size = 16 ),
                              ( tile = 3, tileAddress = 0x60000, fileOffset = 16, size = 16 ) ] ) ],
      outputs = [ ( name = "out", dtype = "f32", shape = [] ) ],
      weights = [ ( name = "w0", dtype = "i8", shape = [7] ), ( name = "w1", dtype = "bf16", shape = [2, 2] ) ],
      entryPoints = [ ( name = "main" ), ( name = "aux" ), ( name = "more" ) ],
      hostExchange = ( pages = [ ( index = 0, size = 4096 ) ],
                       calls = [ ( name = "a" ), ( name = "b", invocations = 2 ) ] )
    )");
    // The reference stays valid because the string is a function-local static.
    return path;
}

// Counts come straight from the fixture: 2 tiles, 1 input, 1 output, 2 weights, 3 entry points, 2
// host calls; with no --bindings or --tile only this one line is reported.
TEST(PackageInspect, SummaryIsOneLine) {
    auto r = run_cli({"package-inspect", two_tiles()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(report_lines(r.out),
              "producer=brinc 2.3.1 tiles=2 storedBytes=16 inputs=1 outputs=1 weights=2 entries=3 "
              "calls=2\n");
}

// Log events share standard output with the report, so their order is checked by position; a
// missing marker gives npos, the largest value, which makes the comparisons around it fail.
TEST(PackageInspect, LogEventsFrameTheReport) {
    auto r = run_cli({"package-inspect", two_tiles(), "--tile", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto reading = r.out.find("reading application package");
    auto read = r.out.find("application package read");
    auto summary = r.out.find("producer=");
    // The trailing space makes this match the tile line itself, not the start of a longer number.
    auto tile = r.out.find("tile=3 ");
    auto completed = r.out.find("command completed");
    ASSERT_NE(completed, std::string::npos) << r.out;
    EXPECT_LT(reading, read);
    EXPECT_LT(read, summary);
    EXPECT_LT(summary, tile);
    EXPECT_LT(tile, completed);
    // The result event names the tile count and the producer.
    auto line_end = r.out.find('\n', read);
    // Slices from the "application package read" event to the end of its own line, so the fields
    // below must come from that event.
    std::string event = r.out.substr(read, line_end - read);
    EXPECT_NE(event.find("tiles=2"), std::string::npos) << event;
    EXPECT_NE(event.find("compiler=brinc 2.3.1"), std::string::npos) << event;
}

// Bindings follow group order (inputs, outputs, weights) and file order within a group; shapes
// join with ", " and an empty shape prints as [].
TEST(PackageInspect, BindingsInGroupOrderWithShapes) {
    auto r = run_cli({"package-inspect", two_tiles(), "--bindings"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report_lines(r.out),
              "producer=brinc 2.3.1 tiles=2 storedBytes=16 inputs=1 outputs=1 weights=2 entries=3 "
              "calls=2\n"
              "binding kind=input name=\"in/x\" dtype=f16 shape=[1, 3, 224, 224] slices=2\n"
              "binding kind=output name=\"out\" dtype=f32 shape=[] slices=0\n"
              "binding kind=weight name=\"w0\" dtype=i8 shape=[7] slices=0\n"
              "binding kind=weight name=\"w1\" dtype=bf16 shape=[2, 2] slices=0\n");
}

// Tile 3 sets no command or diagnostic address, so both print as 0x0, and its decimal entry 311296
// prints as 0x4c000.
TEST(PackageInspect, TileWithoutSegments) {
    auto r = run_cli({"package-inspect", two_tiles(), "--tile", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report_lines(r.out),
              "producer=brinc 2.3.1 tiles=2 storedBytes=16 inputs=1 outputs=1 weights=2 entries=3 "
              "calls=2\n"
              "tile=3 entry=0x4c000 command=0x0 diagnostic=0x0 segments=0\n");
}

// The tile block comes after the bindings; memorySize prints in decimal (0x100 becomes 256), flags
// in hex, and dataBytes is the data length: 10 for "0123456789", 6 for the hex blob, 0 when
// absent.
TEST(PackageInspect, BindingsThenTileAndItsSegments) {
    auto r = run_cli({"package-inspect", two_tiles(), "--bindings", "--tile", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report_lines(r.out),
              "producer=brinc 2.3.1 tiles=2 storedBytes=16 inputs=1 outputs=1 weights=2 entries=3 "
              "calls=2\n"
              "binding kind=input name=\"in/x\" dtype=f16 shape=[1, 3, 224, 224] slices=2\n"
              "binding kind=output name=\"out\" dtype=f32 shape=[] slices=0\n"
              "binding kind=weight name=\"w0\" dtype=i8 shape=[7] slices=0\n"
              "binding kind=weight name=\"w1\" dtype=bf16 shape=[2, 2] slices=0\n"
              "tile=0 entry=0x4c010 command=0xe7f00 diagnostic=0x0 segments=3\n"
              "segment address=0x4c000 memorySize=256 dataBytes=10 flags=0x5\n"
              "segment address=0x50000 memorySize=4096 dataBytes=0 flags=0x0\n"
              "segment address=0xe0000 memorySize=6 dataBytes=6 flags=0xffffffff\n");
}

// The tile is looked up only after the summary and bindings are printed, so they survive the
// failure while no tile line and no completion event appear.
TEST(PackageInspect, UnknownTileFailsAfterTheReport) {
    auto r = run_cli({"package-inspect", two_tiles(), "--bindings", "--tile", "99"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: package has no physical tile 99\n");
    std::string report = report_lines(r.out);
    EXPECT_TRUE(report.starts_with("producer=brinc 2.3.1 tiles=2 ")) << report;
    EXPECT_NE(report.find("binding kind=weight name=\"w1\""), std::string::npos) << report;
    EXPECT_EQ(report.find("tile="), std::string::npos) << report;
    EXPECT_EQ(r.out.find("command completed"), std::string::npos);

    // The largest tile number is a number like any other.
    auto max = run_cli({"package-inspect", two_tiles(), "--tile", "4294967295"});
    EXPECT_EQ(max.status, 1);
    EXPECT_EQ(max.err, "Error: package has no physical tile 4294967295\n");
}

TEST(PackageInspect, NoBindingsPrintsOnlyTheSummary) {
    // Without compilerVersion the producer field prints empty, and with no bindings --bindings
    // adds no lines.
    std::string path = encode_package("bare", "tiles = [ ( physicalTile = 1 ) ]");
    auto r = run_cli({"package-inspect", path, "--bindings"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report_lines(r.out),
              "producer= tiles=1 storedBytes=0 inputs=0 outputs=0 weights=0 entries=0 calls=0\n");
}

TEST(PackageInspect, NamesAreQuoted) {
    struct Case {
        const char* text_form;  // the name as a Cap'n Proto text literal
        const char* printed;
    };
    const std::vector<Case> cases = {
        {R"("in/x")", R"("in/x")"},
        {R"("say \"hi\"")", R"("say \"hi\"")"},
        {R"("a\\b")", R"("a\\b")"},
        {R"("t\tr\rn\nz\0.")", R"("t\tr\rn\nz\0.")"},
        {R"("bell\x07del\x7f")", R"("bell\u{7}del\u{7f}")"},
        // e followed by a combining acute accent; a combining mark at the start as well.
        {R"("e\xcc\x81")", R"("e\u{301}")"},
        {R"("\xcc\x81x")", R"("\u{301}x")"},
        // A zero-width joiner (a format character) and a no-break space are not printable.
        {R"("a\xe2\x80\x8db\xc2\xa0c")", R"("a\u{200d}b\u{a0}c")"},
        {R"("norm γ é 名前 😀 ok")", R"("norm γ é 名前 😀 ok")"},
        // A skin-tone modifier is a symbol, not a combining mark.
        {R"("thumbs 👍🏽")", R"("thumbs 👍🏽")"},
    };
    std::string inputs;
    std::string want;
    for (const auto& c : cases) {
        // All cases go into one inputs list, comma-separated; each expected line has an empty
        // dtype because none is given.
        inputs += std::string(inputs.empty() ? "" : ", ") + "( name = " + c.text_form + " )";
        want += std::string("binding kind=input name=") + c.printed + " dtype= shape=[] slices=0\n";
    }
    std::string path =
        encode_package("names", "tiles = [ ( physicalTile = 0 ) ], inputs = [" + inputs + "]");
    auto r = run_cli({"package-inspect", path, "--bindings"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string report = report_lines(r.out);
    // The first report line is the summary; only the binding lines after it are compared.
    ASSERT_NE(report.find('\n'), std::string::npos);
    EXPECT_EQ(report.substr(report.find('\n') + 1), want);

    // An empty name fails validation.
    std::string empty = encode_package(
        "empty_name", "tiles = [ ( physicalTile = 0 ) ], outputs = [ ( name = \"\" ) ]");
    auto e = run_cli({"package-inspect", empty, "--bindings"});
    EXPECT_EQ(e.status, 1);
    // The message ends in a space before the newline because the empty name follows "binding ".
    EXPECT_EQ(e.err, "Error: invalid package: empty or duplicate binding \n");
}

// A package that fails to read leaves nothing on standard output but the log events.
void expect_failure(const std::string& path, const std::string& err) {
    // Both report flags are passed to show that even a requested report prints nothing when
    // reading fails.
    auto r = run_cli({"package-inspect", path, "--bindings", "--tile", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(report_lines(r.out), "");
    EXPECT_EQ(r.out.find("application package read"), std::string::npos);
    EXPECT_EQ(r.out.find("command completed"), std::string::npos);
}

// A wrapped reader error: its text on the first line and again as the one cause.
void expect_wrapped_failure(const std::string& path, const std::string& prefix) {
    // Only the summary is requested, since the reader fails before any report.
    auto r = run_cli({"package-inspect", path});
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(r.err.starts_with("Error: " + prefix)) << r.err;
    auto first_end = r.err.find('\n');
    // 7 is the length of "Error: "; inner is the text between the prefix and the first newline,
    // e.g. after "invalid UTF-8 text: " (20 characters) it starts at offset 27.
    std::string inner = r.err.substr(7 + prefix.size(), first_end - 7 - prefix.size());
    EXPECT_FALSE(inner.empty());
    // After the first line must come a blank line, "Caused by:", and the same inner text indented
    // by four spaces, with nothing else.
    EXPECT_EQ(r.err.substr(first_end), "\n\nCaused by:\n    " + inner + "\n");
    EXPECT_EQ(report_lines(r.out), "");
}

TEST(PackageInspect, UnreadablePackages) {
    // A missing file reports only the system message, with no "invalid package" prefix and no
    // cause.
    expect_failure(zor::testing::temp_dir() + "/missing.pkg", "Error: No such file or directory\n");
    // Same fields as kHeader except schemaVersion = 2.
    expect_failure(
        encode_package("version2", "tiles = [ ( physicalTile = 0 ) ]",
                       "schemaVersion = 2, target = \"zor21\", tileMemoryBase = 0x4c000, "
                       "tileMemorySize = 0x9c000"),
        "Error: invalid package: incompatible package header\n");
    expect_failure(
        encode_package("duplicate", "tiles = [ ( physicalTile = 3 ), ( physicalTile = 3 ) ]"),
        "Error: invalid package: duplicate physical tile 3\n");
    // inputBatchEnds [1, 2] stops at slice 2 while the call lists 3 input slices, so validation
    // fails.
    expect_failure(encode_package("batches", R"(tiles = [ ( physicalTile = 0 ) ],
        hostExchange = ( pages = [ ( index = 0, size = 64 ) ],
          calls = [ ( name = "fetch", inputs = [ (page = 0, size = 1), (page = 0, size = 1),
                                                  (page = 0, size = 1) ],
                      inputBatchEnds = [1, 2] ) ] ))"),
                   "Error: invalid package: host call fetch input batches cover 2 of 3 slices\n");
    // A separate schema lets the text form carry enum value 4 for a step kind; the reader does not
    // know it and reports the number as the cause.
    expect_failure(
        encode_package("kind4",
                       "tiles = [ ( physicalTile = 0 ) ], profileTiles = [ ( physicalTile = 0, "
                       "steps = [ ( kind = 4 ) ] ) ]",
                       kHeader, "tests/package/raw_kind_package.capnp", "RawKindApplication"),
        "Error: unknown schema enum value: 4\n\nCaused by:\n    4\n");
    // The text form accepts the raw byte 0xff, which is not valid UTF-8, so the reader fails
    // decoding the producer string.
    expect_wrapped_failure(encode_package("bad_utf8", R"(compilerVersion = "brinc\xff",
                                          tiles = [ ( physicalTile = 0 ) ])"),
                           "invalid UTF-8 text: ");
}

TEST(PackageInspect, BrokenFilesAreCapnpErrors) {
    // Each broken file yields a Cap'n Proto error wrapped the same way as the UTF-8 failure.
    expect_wrapped_failure(write_package("empty", ""), "Cap'n Proto error: ");
    expect_wrapped_failure(write_package("text", "not a package at all, only some text\n"),
                           "Cap'n Proto error: ");
    std::string whole = zor::testing::read_file(two_tiles());
    // The first half of the valid two_tiles package: a cut that the text form cannot produce.
    expect_wrapped_failure(write_package("truncated", whole.substr(0, whole.size() / 2)),
                           "Cap'n Proto error: ");
    auto words = zor::package::fixture::aliasing_package(4096, 16384);
    // Each capnp::word is 8 bytes, so the file is the fixture's words laid out byte for byte.
    std::string alias(reinterpret_cast<const char*>(words.data()),
                      words.size() * sizeof(capnp::word));
    expect_wrapped_failure(write_package("alias", alias), "Cap'n Proto error: ");
}

// Only decimal tile numbers parse; the argument error exits with 2, unlike the 1 for read
// failures, and prints no report.
TEST(PackageInspect, TileMustBeDecimal) {
    auto r = run_cli({"package-inspect", two_tiles(), "--tile", "0x3"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(report_lines(r.out), "");
}

// ESC and LF in the producer, CR and BEL in the dtype are escaped like names but left unquoted, so
// no colour code reaches the terminal and "fake=1" stays on the summary line.
TEST(PackageInspect, TextFromThePackageCannotColourTheTerminalOrForgeALine) {
    auto path = encode_package("hostile_text", R"(
      compilerVersion = "brinc\x1b[31m\nfake=1",
      tiles = [ ( physicalTile = 0, entryPoint = 0x4c000 ) ],
      inputs = [ ( name = "x", dtype = "f16\r\x07" ) ]
    )");
    auto r = run_cli({"package-inspect", path, "--bindings"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report_lines(r.out),
              "producer=brinc\\u{1b}[31m\\nfake=1 tiles=1 storedBytes=0 inputs=1 outputs=0 "
              "weights=0 entries=0 calls=0\n"
              "binding kind=input name=\"x\" dtype=f16\\r\\u{7} shape=[] slices=0\n");
    // The log event that names the compiler is escaped the same way.
    EXPECT_NE(r.out.find(" compiler=brinc\\u{1b}[31m\\nfake=1\n"), std::string::npos) << r.out;
    // No raw ESC byte appears anywhere on standard output, log events included.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST(PackageInspect, ExamplePackage) {
    // The example package comes from the build directory, not from encode_package.
    auto r = run_cli({"package-inspect", std::string(ZOR_BINARY_DIR) + "/examples/example.pkg",
                      "--bindings", "--tile", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The weight name holds quotes and γ: the quotes are escaped inside the quoted name while γ
    // prints as is.
    EXPECT_EQ(report_lines(r.out),
              "producer=brinc 2.3.1 tiles=4 storedBytes=76 inputs=1 outputs=1 weights=3 entries=2 "
              "calls=2\n"
              "binding kind=input name=\"image\" dtype=f16 shape=[1, 3, 224, 224] slices=2\n"
              "binding kind=output name=\"logits\" dtype=f32 shape=[1, 1000] slices=1\n"
              "binding kind=weight name=\"stem/kernel\" dtype=f16 shape=[64, 3, 7, 7] slices=2\n"
              "binding kind=weight name=\"head/bias\" dtype=f32 shape=[1000] slices=1\n"
              "binding kind=weight name=\"norm \\\"γ\\\"\" dtype=f32 shape=[] slices=1\n"
              "tile=4 entry=0x4c040 command=0xe7f00 diagnostic=0xe7f80 segments=2\n"
              "segment address=0x4c000 memorySize=2048 dataBytes=24 flags=0x5\n"
              "segment address=0x60000 memorySize=8192 dataBytes=0 flags=0x6\n");
}

}  // namespace
