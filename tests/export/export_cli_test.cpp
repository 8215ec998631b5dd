// profile-export end to end: the real binary on small profiles written in Cap'n Proto text form;
// every trace read back by the independent readers of tests/support/trace_model.h.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/helpers.h"
#include "tests/support/importer_model.h"
#include "tests/support/run_cli.h"
#include "tests/support/trace_model.h"

namespace {

using zor::testing::encode_profile;
using zor::testing::read_file;
using zor::testing::report_lines;
using zor::testing::run_cli;
using zor::testing::Trace;

// Tile 7 before tile 3 in the file, at 1 MHz (a cycle is 1000 ns); tile 9 has no samples.
const char* const kMixed = R"((
  schemaVersion = 3,
  clockHz = 1000000,
  tiles = [
    ( physicalTile = 7, samples = [
      ( step = (phase = 1, operation = "conv2d_fwd", kind = compute, kernel = "conv"),
        startCycle = 50, endCycle = 350 ),
      ( step = (phase = 3, operation = "conv2d_bwd", kind = compute, kernel = "conv"),
        startCycle = 360, endCycle = 960 ) ] ),
    ( physicalTile = 3, samples = [
      ( step = (phase = 1, operation = "conv2d_fwd", kind = compute, kernel = "conv",
                metadata = [(name = "layer", value = "enc.0")]),
        startCycle = 1000, endCycle = 1400 ),
      ( step = (phase = 2, operation = "exchange_in", kind = exchange),
        startCycle = 1400, endCycle = 1500 ) ] ),
    ( physicalTile = 9 )
  ]
))";

const std::string& mixed() {
    static const std::string path = encode_profile("mixed", kMixed);
    return path;
}

struct Format {
    const char* name;
    Trace (*read)(const std::string&);
};
const Format kFormats[] = {{"trace-event", zor::testing::read_trace_event},
                           {"perfetto", zor::testing::read_perfetto}};

std::vector<std::string> slice_names(const Trace& trace) {
    std::vector<std::string> names;
    for (const auto& s : trace.slices) names.push_back(s.track + " " + s.name);
    return names;
}

TEST(ProfileExport, WritesTheSelectedSamplesInEitherFormat) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> slices;
    };
    const Case cases[] = {
        {{}, {"tile 3 conv2d_fwd", "tile 3 exchange_in", "tile 7 conv2d_fwd", "tile 7 conv2d_bwd"}},
        {{"--tile", "7", "--tile", "9"}, {"tile 7 conv2d_fwd", "tile 7 conv2d_bwd"}},
        {{"--kind", "exchange"}, {"tile 3 exchange_in"}},
        {{"--kernel", "conv", "--phase", "1"}, {"tile 3 conv2d_fwd", "tile 7 conv2d_fwd"}},
        {{"--operation-contains", "bwd"}, {"tile 7 conv2d_bwd"}},
        // Only tile 3's first step carries the entry; every --metadata must match.
        {{"--metadata", "layer=enc.0"}, {"tile 3 conv2d_fwd"}},
        {{"--metadata", "layer=enc.0", "--metadata", "layer=dec.0"}, {}},
        // An empty selection is an empty trace, not an error.
        {{"--phase", "42"}, {}},
    };
    const std::string out = zor::testing::temp_dir() + "/trace";
    for (const auto& f : kFormats) {
        for (const auto& c : cases) {
            std::vector<std::string> args = {"profile-export", mixed(), "-o", out};
            if (std::string(f.name) != "trace-event") args.insert(args.end(), {"--format", f.name});
            args.insert(args.end(), c.options.begin(), c.options.end());
            SCOPED_TRACE(::testing::PrintToString(args));
            auto result = run_cli(args);
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err, "");
            std::set<std::string> tracks;
            for (const auto& s : c.slices) tracks.insert(s.substr(0, s.find(' ', 5)));
            EXPECT_EQ(report_lines(result.out), "profile=" + mixed() + " format=" + f.name +
                                                    " samples=" + std::to_string(c.slices.size()) +
                                                    " tracks=" + std::to_string(tracks.size()) +
                                                    " output=" + out + "\n");
            Trace trace = f.read(read_file(out));
            EXPECT_EQ(trace.device, "ZOR device");
            EXPECT_EQ(trace.labels, "clock 1000000 Hz, 3 tiles");
            EXPECT_EQ(slice_names(trace), c.slices);
        }
    }
}

// The times of the viewer page: each tile from its first sample, a cycle as 1000 ns here.
TEST(ProfileExport, TimesCountFromEachTilesFirstSample) {
    const std::string out = zor::testing::temp_dir() + "/trace.pb";
    ASSERT_EQ(run_cli({"profile-export", mixed(), "-o", out, "--format", "perfetto"}).status, 0);
    Trace trace = zor::testing::read_perfetto(read_file(out));
    ASSERT_EQ(trace.slices.size(), 4u);
    EXPECT_EQ(trace.slices[0].start, 0u);
    EXPECT_EQ(trace.slices[0].end, 400'000u);
    EXPECT_EQ(trace.slices[0].args, "phase=1 epoch=0 kernel=conv layer=enc.0");
    EXPECT_EQ(trace.slices[3].start, 310'000u);
    EXPECT_EQ(trace.slices[3].end, 910'000u);
}

TEST(ProfileExport, UnknownFormatIsAUsageError) {
    auto result = run_cli({"profile-export", mixed(), "-o", "/tmp/never", "--format", "json"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("trace-event"), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists("/tmp/never"));
    // The time cursor and the sample list of profile-query do not apply to a trace.
    for (const char* option : {"--at-offset", "--samples", "--limit", "--group-by"}) {
        auto r = run_cli({"profile-export", mixed(), "-o", "/tmp/never", option, "1"});
        EXPECT_EQ(r.status, 2) << option;
    }
}

// A failed export names the output and the system's error, and leaves an old file as it was.
TEST(ProfileExport, AnOutputThatCannotBeWrittenIsAnError) {
    const std::string dir = zor::testing::temp_dir();
    const std::string kept = dir + "/kept.json";
    zor::testing::write_file(kept, "old trace");
    std::filesystem::create_directory(dir + "/folder");
    struct Case {
        std::string output;
        std::string error;
    };
    const Case cases[] = {
        {dir + "/missing/trace.json", "No such file or directory"},
        {dir + "/folder", "Is a directory"},
        // A device that takes nothing: the first write fails.
        {"/dev/full", "No space left on device"},
    };
    for (const auto& c : cases) {
        auto result = run_cli({"profile-export", mixed(), "-o", c.output});
        EXPECT_EQ(result.status, 1) << c.output;
        EXPECT_EQ(result.err, "Error: write " + c.output + "\n\nCaused by:\n    " + c.error + "\n");
        EXPECT_EQ(report_lines(result.out), "");
    }
    // A profile that cannot be read writes nothing.
    auto result = run_cli({"profile-export", dir + "/absent.profile", "-o", kept});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(kept), "old trace");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              2);  // kept.json and folder: no temporary left behind
}

// Straight into a pipe as it is written: a named pipe, and standard output itself, where the
// report line stays out of the trace (and the log with ZOR_LOG=off).
TEST(ProfileExport, APipeAsOutput) {
    const std::string fifo = zor::testing::temp_dir() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = read_file(fifo); });
    auto result = run_cli({"profile-export", mixed(), "-o", fifo, "--format", "perfetto"});
    reader.join();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(zor::testing::read_perfetto(received).slices.size(), 4u);

    auto piped =
        run_cli({"profile-export", mixed(), "-o", "/dev/stdout"}, {.env = {{"ZOR_LOG", "off"}}});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(zor::testing::read_trace_event(piped.out).slices.size(), 4u);
}

// The example profile's trace as speedscope's importer places it: every sample where it belongs
// (written as complete events, some were nested in the one before them).
TEST(ProfileExport, TheImporterPlacesEveryExampleSample) {
    const std::string out = zor::testing::temp_dir() + "/example.json";
    auto result = run_cli(
        {"profile-export", std::string(ZOR_BINARY_DIR) + "/examples/example.profile", "-o", out});
    ASSERT_EQ(result.status, 0) << result.err;
    auto check = zor::testing::speedscope_import(read_file(out));
    EXPECT_EQ(check.slices, 17u);
    EXPECT_EQ(check.misplaced, 0u) << ::testing::PrintToString(check.examples);
}

}  // namespace
