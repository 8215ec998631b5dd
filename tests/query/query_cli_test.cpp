// profile-query end to end: the real binary on small profiles written in Cap'n Proto text form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/helpers.h"
#include "tests/support/run_cli.h"

namespace {

using zor::testing::report_lines;
using zor::testing::run_cli;

using zor::testing::encode_profile;

// Three tiles at 1 MHz: tile 3 and tile 7 start at different absolute cycles (the query aligns
// them at their first samples), tile 9 has no samples. Offsets and durations in the comments.
const char* const kMixed = R"((
  schemaVersion = 3,
  clockHz = 1000000,
  tiles = [
    ( physicalTile = 3, samples = [
      # [0, 400)
      ( step = (phase = 1, operation = "conv2d_fwd", kind = compute, kernel = "conv",
                metadata = [(name = "layer", value = "enc.0")]),
        startCycle = 1000, endCycle = 1400 ),
      # [400, 500)
      ( step = (phase = 1, operation = "exchange_in", kind = exchange),
        startCycle = 1400, endCycle = 1500 ),
      # [500, 600)
      ( step = (phase = 2, operation = "say \"hi\"", kind = compute, kernel = "k\"q"),
        startCycle = 1500, endCycle = 1600 ),
      # [600, 650)
      ( step = (phase = 2, operation = "sync", kind = synchronization),
        startCycle = 1600, endCycle = 1650 ) ] ),
    ( physicalTile = 7, samples = [
      # [0, 300)
      ( step = (phase = 1, operation = "conv2d_fwd", kind = compute, kernel = "conv"),
        startCycle = 50, endCycle = 350 ),
      # [300, 310)
      ( step = (phase = 1, operation = "idle", kind = idle),
        startCycle = 350, endCycle = 360 ),
      # [310, 910)
      ( step = (phase = 3, operation = "conv2d_bwd", kind = compute, kernel = "conv"),
        startCycle = 360, endCycle = 960 ) ] ),
    ( physicalTile = 9 )
  ]
))";

// The profile is encoded on the first call only, through the function-local static, and every
// later test reuses the same file path instead of writing it again.
const std::string& mixed() {
    static const std::string path = encode_profile("mixed", kMixed);
    return path;
}

// What one run of the binary leaves behind once its standard error has been checked.
struct Output {
    // The process exit status; the tests expect 0 for a report and 1 for a read failure.
    int status;
    // Standard output after report_lines has passed over it; the expected strings below compare
    // against this form.
    std::string report;
};

// The vector is taken by value, so putting the subcommand name in front never touches the caller's
// list.
Output query(std::vector<std::string> args) {
    args.insert(args.begin(), "profile-query");
    auto result = run_cli(args);
    // Every test that goes through this helper fails if the binary writes anything to standard
    // error, which is why the read-failure test calls run_cli directly.
    EXPECT_EQ(result.err, "");
    return {result.status, report_lines(result.out)};
}

// The group names of a text report, in order.
std::vector<std::string> group_names(const std::string& report) {
    // Group lines are the lines after the summary line, which starts with "tiles=" and so never
    // matches "\nname=". Each name keeps its quotes and escapes, e.g. `name="conv" phases=2`
    // yields "conv" in quotes.
    std::vector<std::string> names;
    std::size_t at = 0;
    while ((at = report.find("\nname=", at)) != std::string::npos) {
        // Skips the six characters of "\nname=" so the name starts right after the equals sign.
        at += 6;
        // If a line had no " phases=", find returns npos and substr takes the rest of the report.
        names.push_back(report.substr(at, report.find(" phases=", at) - at));
    }
    return names;
}

// Tile 7 runs to offset 910 and tile 3 to 650, so the span is 910 cycles, or 0.91 ms at 1 MHz. For
// "conv": work is 400 + 300 + 600 = 1300. The phase-1 intervals [0,400) and [0,300) overlap to
// 400, and phase 3 adds 600, giving phaseCycles 1000.
TEST(ProfileQuery, DefaultTextReport) {
    auto out = query({mixed()});
    EXPECT_EQ(out.status, 0);
    // "(no kernel)" gathers the samples without a kernel. Their phase-1 lengths 100 and 10 plus
    // the phase-2 length 50 give 160. The kernel k"q keeps its escaped quote inside the quoted
    // name.
    EXPECT_EQ(out.report,
              "tiles=3 matched=7/7 spanCycles=910 spanMs=0.910000\n"
              "name=\"conv\" phases=2 tiles=2 samples=3 phaseCycles=1000 workCycles=1300 "
              "p95=400 max=600\n"
              "name=\"(no kernel)\" phases=2 tiles=2 samples=3 phaseCycles=160 workCycles=160 "
              "p95=50 max=100\n"
              "name=\"k\\\"q\" phases=1 tiles=1 samples=1 phaseCycles=100 workCycles=100 "
              "p95=100 max=100\n");
}

// matchedSampleCount counts only tile 7's three samples, while tileCount, sampleCount and the span
// still describe the whole profile. Phase 3 (600 cycles) comes before phase 1 (310).
TEST(ProfileQuery, JsonReportByPhaseForOneTile) {
    auto out = query({mixed(), "--group-by", "phase", "--tile", "7", "--json"});
    EXPECT_EQ(out.status, 0);
    // Phase 1 on tile 7 is conv2d_fwd (300) and idle (10): work 310, mean 155, phaseMs 310 / 1e6 s
    // = 0.31. atOffset is null without an offset option, and samples stays empty.
    EXPECT_EQ(out.report, R"({
  "clockHz": 1000000,
  "tileCount": 3,
  "sampleCount": 7,
  "matchedSampleCount": 3,
  "profileSpanCycles": 910,
  "profileSpanMs": 0.91,
  "atOffset": null,
  "groups": [
    {
      "name": "phase 3/0",
      "dimensions": {
        "epoch": "0",
        "phase": "3"
      },
      "sampleCount": 1,
      "tileCount": 1,
      "phaseCount": 1,
      "phaseCycles": 600,
      "phaseMs": 0.6,
      "workCycles": 600,
      "averageActiveTiles": 1.0,
      "meanCycles": 600.0,
      "p50Cycles": 600,
      "p95Cycles": 600,
      "maximumCycles": 600,
      "firstOffset": 310,
      "lastOffset": 910
    },
    {
      "name": "phase 1/0",
      "dimensions": {
        "epoch": "0",
        "phase": "1"
      },
      "sampleCount": 2,
      "tileCount": 1,
      "phaseCount": 1,
      "phaseCycles": 310,
      "phaseMs": 0.31,
      "workCycles": 310,
      "averageActiveTiles": 1.0,
      "meanCycles": 155.0,
      "p50Cycles": 10,
      "p95Cycles": 10,
      "maximumCycles": 300,
      "firstOffset": 0,
      "lastOffset": 310
    }
  ],
  "samples": []
}
)");
}

// The text report writes the escaped quote the same way. Here the point is that JSON output
// escapes it too, and that grouping by operation leaves dimensions as an empty object.
TEST(ProfileQuery, JsonEscapesNamesTheJsonWay) {
    auto out = query({mixed(), "--group-by", "operation", "--kernel", "k\"q", "--json"});
    EXPECT_EQ(out.status, 0);
    // The search is tied to the exact indentation and the line that follows, so it pins both the
    // name escape and the empty dimensions object.
    EXPECT_NE(out.report.find("      \"name\": \"say \\\"hi\\\"\",\n      \"dimensions\": {},\n"),
              std::string::npos)
        << out.report;
}

// An empty match leaves the summary intact with 0 of 7 matched.
TEST(ProfileQuery, NothingMatched) {
    auto text = query({mixed(), "--kernel", "absent"});
    // With no groups, the text report is the summary line alone.
    EXPECT_EQ(text.report, "tiles=3 matched=0/7 spanCycles=910 spanMs=0.910000\n");
    auto json = query({mixed(), "--kernel", "absent", "--json"});
    EXPECT_NE(json.report.find("  \"matchedSampleCount\": 0,\n"), std::string::npos);
    // The JSON form keeps both arrays present and empty rather than dropping them.
    EXPECT_NE(json.report.find("  \"groups\": [],\n  \"samples\": []\n}\n"), std::string::npos)
        << json.report;
}

// Each expected list is in the default order. Tile 9 has no samples, so grouping by tile yields no
// group for it. The phase names carry the epoch after the slash, which the JSON shows as the
// "epoch" dimension.
TEST(ProfileQuery, GroupByChoosesTheGrouping) {
    struct Case {
        const char* group_by;
        std::vector<std::string> names;
    } cases[] = {
        {"kind", {"\"compute\"", "\"exchange\"", "\"synchronization\"", "\"idle\""}},
        {"kernel", {"\"conv\"", "\"(no kernel)\"", "\"k\\\"q\""}},
        {"operation",
         {"\"conv2d_bwd\"", "\"conv2d_fwd\"", "\"exchange_in\"", "\"say \\\"hi\\\"\"", "\"sync\"",
          "\"idle\""}},
        {"phase", {"\"phase 3/0\"", "\"phase 1/0\"", "\"phase 2/0\""}},
        {"tile", {"\"tile 7\"", "\"tile 3\""}},
    };
    // One process per grouping; the failure message names the grouping that differed.
    for (const auto& c : cases) {
        auto out = query({mixed(), "--group-by", c.group_by});
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(group_names(out.report), c.names) << c.group_by;
    }
}

// With a sample-count sort, conv2d_fwd leads with two samples. The five single samples tie and
// follow their first offsets: idle 300, conv2d_bwd 310, exchange_in 400, say 500, sync 600.
TEST(ProfileQuery, SortByChoosesTheOrder) {
    // By operation: conv2d_fwd has the most work but conv2d_bwd the longest phase; the single
    // samples tie on count and fall back to their first offsets.
    struct Case {
        const char* sort_by;
        std::vector<std::string> names;
    } cases[] = {
        {"phase-cycles",
         {"conv2d_bwd", "conv2d_fwd", "exchange_in", "say \\\"hi\\\"", "sync", "idle"}},
        {"work-cycles",
         {"conv2d_fwd", "conv2d_bwd", "exchange_in", "say \\\"hi\\\"", "sync", "idle"}},
        {"maximum-cycles",
         {"conv2d_bwd", "conv2d_fwd", "exchange_in", "say \\\"hi\\\"", "sync", "idle"}},
        {"samples", {"conv2d_fwd", "idle", "conv2d_bwd", "exchange_in", "say \\\"hi\\\"", "sync"}},
        {"name", {"conv2d_bwd", "conv2d_fwd", "exchange_in", "idle", "say \\\"hi\\\"", "sync"}},
    };
    for (const auto& c : cases) {
        auto out = query({mixed(), "--group-by", "operation", "--sort-by", c.sort_by});
        std::vector<std::string> expected;
        // The table lists bare names; group_names returns them quoted, so each is wrapped in
        // quotes before comparing.
        for (const auto& n : c.names) expected.push_back("\"" + n + "\"");
        EXPECT_EQ(group_names(out.report), expected) << c.sort_by;
    }
}

// Each case is checked through the summary's matched count. --kernel matches whole names ("con"
// finds nothing), --operation-contains is case-sensitive, and repeated --tile or --phase widen the
// selection. Different options narrow it: compute, tile 7 and phase 1 leave only tile 7's
// conv2d_fwd.
TEST(ProfileQuery, FiltersSelectSamples) {
    struct Case {
        std::vector<std::string> args;
        const char* matched;
    } cases[] = {
        // The command line lists the kinds in another order than the profile numbers them.
        {{"--kind", "compute"}, "matched=4/7"},
        {{"--kind", "exchange"}, "matched=1/7"},
        {{"--kind", "synchronization"}, "matched=1/7"},
        {{"--kind", "idle"}, "matched=1/7"},
        {{"--kernel", "conv"}, "matched=3/7"},
        {{"--kernel", "con"}, "matched=0/7"},
        {{"--operation-contains", "conv2d"}, "matched=3/7"},
        {{"--operation-contains", "Conv2d"}, "matched=0/7"},
        {{"--tile", "3"}, "matched=4/7"},
        {{"--tile", "3", "--tile", "7"}, "matched=7/7"},
        {{"--tile", "9"}, "matched=0/7"},
        {{"--phase", "2"}, "matched=2/7"},
        {{"--phase", "2", "--phase", "3"}, "matched=3/7"},
        {{"--kind", "compute", "--tile", "7", "--phase", "1"}, "matched=1/7"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{mixed()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto out = query(args);
        EXPECT_EQ(out.status, 0);
        // The surrounding spaces tie the match to the whole field, so "matched=1/7" cannot match a
        // longer number that merely begins the same way.
        EXPECT_NE(out.report.find(std::string(" ") + c.matched + " "), std::string::npos)
            << c.args[0] << "\n"
            << out.report;
    }
}

// The whole JSON report is compared, so a repeated tile must change no count, group or order.
TEST(ProfileQuery, RepeatedTileIsTheSameAsOnce) {
    auto once = query({mixed(), "--tile", "3", "--json"});
    auto twice = query({mixed(), "--tile", "3", "--tile", "3", "--json"});
    EXPECT_EQ(once.report, twice.report);
    EXPECT_NE(once.report.find("\"matchedSampleCount\": 4,"), std::string::npos);
}

// The kind filter applies before grouping, so only the one exchange operation forms a group.
TEST(ProfileQuery, KindFilterShowsInTheGroups) {
    auto out = query({mixed(), "--kind", "exchange", "--group-by", "operation"});
    EXPECT_EQ(group_names(out.report), std::vector<std::string>{"\"exchange_in\""});
}

// 25 kernels, each with one sample one cycle longer than the last.
std::string many_kernels() {
    // Schema version 1 at 1 kHz: the lengths 10 to 34 sum to 250 + 300 = 550 cycles, so the span
    // is 550 ms.
    std::string text =
        "(schemaVersion = 1, clockHz = 1000, tiles = [(physicalTile = 0, samples = [";
    std::uint32_t at = 0;
    for (int k = 0; k < 25; ++k) {
        char name[8];
        // "k%02d" gives k00 to k24, which fits the eight-byte buffer with its terminator and also
        // makes name order match numeric order.
        std::snprintf(name, sizeof name, "k%02d", k);
        // Samples sit back to back: each starts where the previous one ended.
        std::uint32_t end = at + 10 + static_cast<std::uint32_t>(k);
        text += std::string(k ? "," : "") + "(step = (kind = compute, kernel = \"" + name +
                "\"), startCycle = " + std::to_string(at) + ", endCycle = " + std::to_string(end) +
                ")";
        at = end;
    }
    // Closes the samples list, the tile, the tiles list and the outer struct.
    return text + "])])";
}

// By default only 20 of the 25 groups are shown. --limit 0 shows all of them, and a limit at or
// above the group count changes nothing. The longest kernel, k24 (34 cycles), comes first unless
// the sort is by name.
TEST(ProfileQuery, GroupLimit) {
    static const std::string path = encode_profile("many", many_kernels());
    struct Case {
        std::vector<std::string> args;
        std::size_t groups;
        const char* first;
    } cases[] = {
        {{}, 20, "\"k24\""},
        {{"--limit", "0"}, 25, "\"k24\""},
        {{"--limit", "3"}, 3, "\"k24\""},
        {{"--limit", "25"}, 25, "\"k24\""},
        {{"--limit", "1000"}, 25, "\"k24\""},
        {{"--limit", "0", "--sort-by", "name"}, 25, "\"k00\""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto out = query(args);
        auto names = group_names(out.report);
        ASSERT_EQ(names.size(), c.groups) << out.report;
        EXPECT_EQ(names.front(), c.first);
        // The limit trims groups only: the summary line still counts all 25 samples.
        EXPECT_EQ(out.report.substr(0, out.report.find('\n')),
                  "tiles=1 matched=25/25 spanCycles=550 spanMs=550.000000");
    }
    // Every group, JSON too, in descending order of their single sample's length.
    auto json = query({path, "--limit", "0", "--json"});
    // k00 is the shortest, so finding it shows that --limit 0 lifted the cut in JSON too.
    EXPECT_NE(json.report.find("\"name\": \"k00\""), std::string::npos);
    EXPECT_LT(json.report.find("\"name\": \"k24\""), json.report.find("\"name\": \"k23\""));
}

// The counter wraps between samples: 90 cycles, then 6 + 100 = 106 across the wrap. The reversed
// sample 120 to 110 counts as 2^32 - 10 = 4294967286. The gap 100 to 120 puts it at offset 216, so
// the span is 216 + 4294967286 = 4294967502.
TEST(ProfileQuery, UnknownClockAndWrappedCounter) {
    // No clock; the tile's counter wraps between its two samples; a reversed sample.
    auto path = encode_profile("wrapped", R"((schemaVersion = 2, tiles = [(physicalTile = 1,
        samples = [ (step = (kernel = "a"), startCycle = 4294967200, endCycle = 4294967290),
                    (step = (kernel = "a"), startCycle = 4294967290, endCycle = 100),
                    (step = (kernel = "b"), startCycle = 120, endCycle = 110) ])]))");
    // Without clockHz, every millisecond value is printed as zero while the cycle counts stay
    // exact.
    auto text = query({path});
    // Group "a" has 90 + 106 = 196 cycles, with a maximum of 106. The reversed sample makes "b" by
    // far the longest, so it comes first.
    EXPECT_EQ(text.report,
              "tiles=1 matched=3/3 spanCycles=4294967502 spanMs=0.000000\n"
              "name=\"b\" phases=1 tiles=1 samples=1 phaseCycles=4294967286 "
              "workCycles=4294967286 p95=4294967286 max=4294967286\n"
              "name=\"a\" phases=1 tiles=1 samples=2 phaseCycles=196 workCycles=196 p95=90 "
              "max=106\n");
    auto json = query({path, "--json"});
    EXPECT_NE(json.report.find("  \"profileSpanMs\": 0.0,\n"), std::string::npos);
    std::size_t zero_ms = 0;
    // Counts both groups' zero phaseMs lines; at is advanced past each hit so the same line is not
    // found again.
    for (std::size_t at = 0;
         (at = json.report.find("      \"phaseMs\": 0.0,\n", at)) != std::string::npos; ++at) {
        ++zero_ms;
    }
    EXPECT_EQ(zero_ms, 2u) << json.report;
}

// A profile with no tiles still yields a full summary line of zeros.
TEST(ProfileQuery, EmptyProfile) {
    auto path = encode_profile("empty", "(schemaVersion = 1)");
    EXPECT_EQ(query({path}).report, "tiles=0 matched=0/0 spanCycles=0 spanMs=0.000000\n");
}

// Each failure must exit 1, print nothing on standard output and put a message starting "Error: "
// on standard error. This holds with and without --json.
TEST(ProfileQuery, ReadFailuresPrintOnlyTheError) {
    // Schema version 4 is encoded and rejected on reading.
    auto bad_version = encode_profile("v4", "(schemaVersion = 4)");
    // A kind the enum has no member for, written through a schema that stores it as a number.
    auto bad_kind = encode_profile("kind4", R"((schemaVersion = 3, tiles = [(samples = [
        (step = (kind = 4, kernel = "x"), startCycle = 0, endCycle = 1)])]))",
                                   "tests/query/raw_kind_profile.capnp");

    // Each case pairs a profile path with a phrase that must appear in standard error.
    struct Case {
        std::string path;
        const char* message;
    } cases[] = {
        {"/nonexistent/profile", "No such file or directory"},
        {bad_version, "unsupported profile schema version 4"},
        {bad_kind, "unknown schema enum value: 4"},
    };
    for (const auto& c : cases) {
        // JSON output is requested on the second pass and must not change the failure.
        for (bool json : {false, true}) {
            std::vector<std::string> args{"profile-query", c.path};
            if (json) args.push_back("--json");
            auto result = run_cli(args);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(report_lines(result.out), "");
            EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
            // The error text must match what profile-inspect prints for the same file, byte for
            // byte.
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
            // The same frame as the summary command reading the same file.
            EXPECT_EQ(result.err, run_cli({"profile-inspect", c.path}).err);
        }
    }
}

}  // namespace
