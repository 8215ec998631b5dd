// profile-query end to end: the real binary on small profiles written in Cap'n Proto text form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_cli.h"

namespace {

using zor::testing::report_lines;
using zor::testing::run_cli;

// Encodes a profile given in Cap'n Proto text form and returns the file's path.
std::string encode_profile(const std::string& name, const std::string& text,
                           const std::string& schema = "package/profile.capnp") {
    static const std::string dir = zor::testing::temp_dir();
    std::string source = dir + "/" + name + ".txt";
    std::string path = dir + "/" + name + ".profile";
    zor::testing::write_file(source, text);
    zor::testing::shell(std::string(ZOR_CAPNP) + " encode " + ZOR_SOURCE_DIR + "/" + schema +
                        " Profile < " + source + " > " + path);
    return path;
}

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

const std::string& mixed() {
    static const std::string path = encode_profile("mixed", kMixed);
    return path;
}

struct Output {
    int status;
    std::string report;
};

Output query(std::vector<std::string> args) {
    args.insert(args.begin(), "profile-query");
    auto result = run_cli(args);
    EXPECT_EQ(result.err, "");
    return {result.status, report_lines(result.out)};
}

// The group names of a text report, in order.
std::vector<std::string> group_names(const std::string& report) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while ((at = report.find("\nname=", at)) != std::string::npos) {
        at += 6;
        names.push_back(report.substr(at, report.find(" phases=", at) - at));
    }
    return names;
}

TEST(ProfileQuery, DefaultTextReport) {
    auto out = query({mixed()});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.report,
              "tiles=3 matched=7/7 spanCycles=910 spanMs=0.910000\n"
              "name=\"conv\" phases=2 tiles=2 samples=3 phaseCycles=1000 workCycles=1300 "
              "p95=400 max=600\n"
              "name=\"(no kernel)\" phases=2 tiles=2 samples=3 phaseCycles=160 workCycles=160 "
              "p95=50 max=100\n"
              "name=\"k\\\"q\" phases=1 tiles=1 samples=1 phaseCycles=100 workCycles=100 "
              "p95=100 max=100\n");
}

TEST(ProfileQuery, JsonReportByPhaseForOneTile) {
    auto out = query({mixed(), "--group-by", "phase", "--tile", "7", "--json"});
    EXPECT_EQ(out.status, 0);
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

TEST(ProfileQuery, JsonEscapesNamesTheJsonWay) {
    auto out = query({mixed(), "--group-by", "operation", "--kernel", "k\"q", "--json"});
    EXPECT_EQ(out.status, 0);
    EXPECT_NE(out.report.find("      \"name\": \"say \\\"hi\\\"\",\n      \"dimensions\": {},\n"),
              std::string::npos)
        << out.report;
}

TEST(ProfileQuery, NothingMatched) {
    auto text = query({mixed(), "--kernel", "absent"});
    EXPECT_EQ(text.report, "tiles=3 matched=0/7 spanCycles=910 spanMs=0.910000\n");
    auto json = query({mixed(), "--kernel", "absent", "--json"});
    EXPECT_NE(json.report.find("  \"matchedSampleCount\": 0,\n"), std::string::npos);
    EXPECT_NE(json.report.find("  \"groups\": [],\n  \"samples\": []\n}\n"), std::string::npos)
        << json.report;
}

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
    for (const auto& c : cases) {
        auto out = query({mixed(), "--group-by", c.group_by});
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(group_names(out.report), c.names) << c.group_by;
    }
}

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
        for (const auto& n : c.names) expected.push_back("\"" + n + "\"");
        EXPECT_EQ(group_names(out.report), expected) << c.sort_by;
    }
}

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
        EXPECT_NE(out.report.find(std::string(" ") + c.matched + " "), std::string::npos)
            << c.args[0] << "\n"
            << out.report;
    }
}

TEST(ProfileQuery, RepeatedTileIsTheSameAsOnce) {
    auto once = query({mixed(), "--tile", "3", "--json"});
    auto twice = query({mixed(), "--tile", "3", "--tile", "3", "--json"});
    EXPECT_EQ(once.report, twice.report);
    EXPECT_NE(once.report.find("\"matchedSampleCount\": 4,"), std::string::npos);
}

TEST(ProfileQuery, KindFilterShowsInTheGroups) {
    auto out = query({mixed(), "--kind", "exchange", "--group-by", "operation"});
    EXPECT_EQ(group_names(out.report), std::vector<std::string>{"\"exchange_in\""});
}

// 25 kernels, each with one sample one cycle longer than the last.
std::string many_kernels() {
    std::string text =
        "(schemaVersion = 1, clockHz = 1000, tiles = [(physicalTile = 0, samples = [";
    std::uint32_t at = 0;
    for (int k = 0; k < 25; ++k) {
        char name[8];
        std::snprintf(name, sizeof name, "k%02d", k);
        std::uint32_t end = at + 10 + static_cast<std::uint32_t>(k);
        text += std::string(k ? "," : "") + "(step = (kind = compute, kernel = \"" + name +
                "\"), startCycle = " + std::to_string(at) + ", endCycle = " + std::to_string(end) +
                ")";
        at = end;
    }
    return text + "])])";
}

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
        EXPECT_EQ(out.report.substr(0, out.report.find('\n')),
                  "tiles=1 matched=25/25 spanCycles=550 spanMs=550.000000");
    }
    // Every group, JSON too, in descending order of their single sample's length.
    auto json = query({path, "--limit", "0", "--json"});
    EXPECT_NE(json.report.find("\"name\": \"k00\""), std::string::npos);
    EXPECT_LT(json.report.find("\"name\": \"k24\""), json.report.find("\"name\": \"k23\""));
}

TEST(ProfileQuery, UnknownClockAndWrappedCounter) {
    // No clock; the tile's counter wraps between its two samples; a reversed sample.
    auto path = encode_profile("wrapped", R"((schemaVersion = 2, tiles = [(physicalTile = 1,
        samples = [ (step = (kernel = "a"), startCycle = 4294967200, endCycle = 4294967290),
                    (step = (kernel = "a"), startCycle = 4294967290, endCycle = 100),
                    (step = (kernel = "b"), startCycle = 120, endCycle = 110) ])]))");
    auto text = query({path});
    EXPECT_EQ(text.report,
              "tiles=1 matched=3/3 spanCycles=4294967502 spanMs=0.000000\n"
              "name=\"b\" phases=1 tiles=1 samples=1 phaseCycles=4294967286 "
              "workCycles=4294967286 p95=4294967286 max=4294967286\n"
              "name=\"a\" phases=1 tiles=1 samples=2 phaseCycles=196 workCycles=196 p95=90 "
              "max=106\n");
    auto json = query({path, "--json"});
    EXPECT_NE(json.report.find("  \"profileSpanMs\": 0.0,\n"), std::string::npos);
    std::size_t zero_ms = 0;
    for (std::size_t at = 0;
         (at = json.report.find("      \"phaseMs\": 0.0,\n", at)) != std::string::npos; ++at) {
        ++zero_ms;
    }
    EXPECT_EQ(zero_ms, 2u) << json.report;
}

// The offset, sample and metadata options against the engine's definitions on the mixed profile:
// a sample runs at an offset from its start (included) to its end (excluded); the listed samples
// are the longest, ties by tile and then offset; every metadata filter must hold.
TEST(ProfileQuery, OffsetSamplesAndMetadataOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string report;
    };
    const std::string t3_conv =
        "sample tile=3 offset=0 duration=400 phase=1 epoch=0 kind=compute "
        "operation=\"conv2d_fwd\" kernel=\"conv\"\n";
    const std::string t7_bwd =
        "sample tile=7 offset=310 duration=600 phase=3 epoch=0 kind=compute "
        "operation=\"conv2d_bwd\" kernel=\"conv\"\n";
    const std::string t7_fwd =
        "sample tile=7 offset=0 duration=300 phase=1 epoch=0 kind=compute "
        "operation=\"conv2d_fwd\" kernel=\"conv\"\n";
    const std::string conv_group = " phases=1 tiles=2 samples=2 phaseCycles=";
    const Case cases[] = {
        // Equal to a start matches, equal to an end does not: exchange_in [400, 500) runs,
        // conv2d_fwd [0, 400) on tile 3 has ended.
        {{"--at-offset", "400", "--group-by", "operation", "--limit", "0"},
         "tiles=3 matched=2/7 spanCycles=910 spanMs=0.910000\n"
         "name=\"conv2d_bwd\" phases=1 tiles=1 samples=1 phaseCycles=600 workCycles=600 p95=600 "
         "max=600\n"
         "name=\"exchange_in\" phases=1 tiles=1 samples=1 phaseCycles=100 workCycles=100 "
         "p95=100 max=100\n"},
        {{"--at-offset", "0", "--group-by", "operation"},
         "tiles=3 matched=2/7 spanCycles=910 spanMs=0.910000\n"
         "name=\"conv2d_fwd\"" +
             conv_group + "400 workCycles=700 p95=300 max=400\n"},
        // The profile's end: nothing runs there any more.
        {{"--at-offset", "910"}, "tiles=3 matched=0/7 spanCycles=910 spanMs=0.910000\n"},
        {{"--at-offset", "18446744073709551615"},
         "tiles=3 matched=0/7 spanCycles=910 spanMs=0.910000\n"},
        // Running at 305, listed after the groups, the longest first.
        {{"--at-offset", "305", "--samples", "5", "--limit", "0"},
         "tiles=3 matched=2/7 spanCycles=910 spanMs=0.910000\n"
         "name=\"conv\" phases=1 tiles=1 samples=1 phaseCycles=400 workCycles=400 p95=400 "
         "max=400\n"
         "name=\"(no kernel)\" phases=1 tiles=1 samples=1 phaseCycles=10 workCycles=10 p95=10 "
         "max=10\n" +
             t3_conv +
             "sample tile=7 offset=300 duration=10 phase=1 epoch=0 kind=idle "
             "operation=\"idle\" kernel=\"\"\n"},
        // A limit above the matches lists them all; equal durations by tile, then offset.
        {{"--samples", "100", "--limit", "1"},
         "tiles=3 matched=7/7 spanCycles=910 spanMs=0.910000\n"
         "name=\"conv\" phases=2 tiles=2 samples=3 phaseCycles=1000 workCycles=1300 p95=400 "
         "max=600\n" +
             t7_bwd + t3_conv + t7_fwd +
             "sample tile=3 offset=400 duration=100 phase=1 epoch=0 kind=exchange "
             "operation=\"exchange_in\" kernel=\"\"\n"
             "sample tile=3 offset=500 duration=100 phase=2 epoch=0 kind=compute "
             "operation=\"say \\\"hi\\\"\" kernel=\"k\\\"q\"\n"
             "sample tile=3 offset=600 duration=50 phase=2 epoch=0 kind=synchronization "
             "operation=\"sync\" kernel=\"\"\n"
             "sample tile=7 offset=300 duration=10 phase=1 epoch=0 kind=idle "
             "operation=\"idle\" kernel=\"\"\n"},
        // Nothing matched, nothing listed.
        {{"--samples", "9", "--limit", "1", "--kernel", "(none)"},
         "tiles=3 matched=0/7 spanCycles=910 spanMs=0.910000\n"},
        {{"--samples", "3", "--kind", "compute", "--limit", "1"},
         "tiles=3 matched=4/7 spanCycles=910 spanMs=0.910000\n"
         "name=\"conv\" phases=2 tiles=2 samples=3 phaseCycles=1000 workCycles=1300 p95=400 "
         "max=600\n" +
             t7_bwd + t3_conv + t7_fwd},
        {{"--samples", "0", "--kind", "compute", "--limit", "1"},
         "tiles=3 matched=4/7 spanCycles=910 spanMs=0.910000\n"
         "name=\"conv\" phases=2 tiles=2 samples=3 phaseCycles=1000 workCycles=1300 p95=400 "
         "max=600\n"},
        {{"--samples", "7", "--kind", "exchange", "--limit", "0"},
         "tiles=3 matched=1/7 spanCycles=910 spanMs=0.910000\n"
         "name=\"(no kernel)\" phases=1 tiles=1 samples=1 phaseCycles=100 workCycles=100 p95=100 "
         "max=100\n"
         "sample tile=3 offset=400 duration=100 phase=1 epoch=0 kind=exchange "
         "operation=\"exchange_in\" kernel=\"\"\n"},
        {{"--samples", "2", "--phase", "2", "--limit", "1"},
         "tiles=3 matched=2/7 spanCycles=910 spanMs=0.910000\n"
         "name=\"k\\\"q\" phases=1 tiles=1 samples=1 phaseCycles=100 workCycles=100 p95=100 "
         "max=100\n"
         "sample tile=3 offset=500 duration=100 phase=2 epoch=0 kind=compute "
         "operation=\"say \\\"hi\\\"\" kernel=\"k\\\"q\"\n"
         "sample tile=3 offset=600 duration=50 phase=2 epoch=0 kind=synchronization "
         "operation=\"sync\" kernel=\"\"\n"},
        // Metadata: exact name and value, every filter must hold.
        {{"--metadata", "layer=enc.0"},
         "tiles=3 matched=1/7 spanCycles=910 spanMs=0.910000\n"
         "name=\"conv\" phases=1 tiles=1 samples=1 phaseCycles=400 workCycles=400 p95=400 "
         "max=400\n"},
        {{"--metadata", "layer=enc"}, "tiles=3 matched=0/7 spanCycles=910 spanMs=0.910000\n"},
        {{"--metadata", "Layer=enc.0"}, "tiles=3 matched=0/7 spanCycles=910 spanMs=0.910000\n"},
        {{"--metadata", "layer=enc.0", "--metadata", "layer=enc.1"},
         "tiles=3 matched=0/7 spanCycles=910 spanMs=0.910000\n"},
        {{"--metadata", "layer=enc.0", "--metadata", "layer=enc.0"},
         "tiles=3 matched=1/7 spanCycles=910 spanMs=0.910000\n"
         "name=\"conv\" phases=1 tiles=1 samples=1 phaseCycles=400 workCycles=400 p95=400 "
         "max=400\n"},
        // Grouping by a metadata value: steps without the key go under "(missing)".
        {{"--group-by", "metadata", "--metadata-key", "layer", "--sort-by", "name"},
         "tiles=3 matched=7/7 spanCycles=910 spanMs=0.910000\n"
         "name=\"(missing)\" phases=3 tiles=2 samples=6 phaseCycles=1160 workCycles=1160 "
         "p95=300 max=600\n"
         "name=\"enc.0\" phases=1 tiles=1 samples=1 phaseCycles=400 workCycles=400 p95=400 "
         "max=400\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{mixed()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto out = query(args);
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.report, c.report) << c.args[0] << " " << c.args[1];
    }
}

TEST(ProfileQuery, OffsetAndSamplesInJson) {
    auto out =
        query({mixed(), "--at-offset", "305", "--samples", "1", "--group-by", "kind", "--json"});
    EXPECT_EQ(out.status, 0);
    EXPECT_NE(out.report.find("  \"matchedSampleCount\": 2,\n"), std::string::npos);
    EXPECT_NE(out.report.find("  \"atOffset\": 305,\n"), std::string::npos) << out.report;
    EXPECT_NE(out.report.find(R"(  "samples": [
    {
      "physicalTile": 3,
      "offset": 0,
      "duration": 400,
      "phase": 1,
      "epoch": 0,
      "kind": "compute",
      "operation": "conv2d_fwd",
      "kernel": "conv",
      "metadata": [
        {
          "name": "layer",
          "value": "enc.0"
        }
      ]
    }
  ]
}
)"),
              std::string::npos)
        << out.report;
    auto grouped = query({mixed(), "--group-by", "metadata", "--metadata-key", "layer", "--json"});
    EXPECT_NE(grouped.report.find(R"("dimensions": {
        "metadataKey": "layer",
        "metadataValue": "enc.0"
      },)"),
              std::string::npos)
        << grouped.report;
}

TEST(ProfileQuery, NewOptionsUsageErrors) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--group-by", "metadata"}, "--group-by metadata requires --metadata-key"},
        {{"--metadata-key", "layer"}, "--metadata-key requires --group-by metadata"},
        {{"--metadata-key", "layer", "--group-by", "kind"},
         "--metadata-key requires --group-by metadata"},
        {{"--metadata", "layer"}, "expected NAME=VALUE"},
        {{"--metadata", "=enc.0"}, "expected non-empty NAME=VALUE"},
        {{"--metadata", "layer="}, "expected non-empty NAME=VALUE"},
        {{"--at-offset", "-1"}, "invalid digit found in string"},
        {{"--at-offset", "0x10"}, "invalid digit found in string"},
        {{"--at-offset", "18446744073709551616"}, "number too large to fit in target type"},
        {{"--at-offset", ""}, "cannot parse integer from empty string"},
        {{"--samples", "many"}, "invalid digit found in string"},
    };
    for (const auto& [options, message] : cases) {
        std::vector<std::string> args{"profile-query", mixed()};
        args.insert(args.end(), options.begin(), options.end());
        auto result = run_cli(args);
        EXPECT_EQ(result.status, 2) << options[0];
        EXPECT_EQ(result.out, "") << options[0];
        EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    }
}

TEST(ProfileQuery, EmptyProfile) {
    auto path = encode_profile("empty", "(schemaVersion = 1)");
    EXPECT_EQ(query({path}).report, "tiles=0 matched=0/0 spanCycles=0 spanMs=0.000000\n");
}

TEST(ProfileQuery, ReadFailuresPrintOnlyTheError) {
    auto bad_version = encode_profile("v4", "(schemaVersion = 4)");
    // A kind the enum has no member for, written through a schema that stores it as a number.
    auto bad_kind = encode_profile("kind4", R"((schemaVersion = 3, tiles = [(samples = [
        (step = (kind = 4, kernel = "x"), startCycle = 0, endCycle = 1)])]))",
                                   "tests/query/raw_kind_profile.capnp");

    struct Case {
        std::string path;
        const char* message;
    } cases[] = {
        {"/nonexistent/profile", "No such file or directory"},
        {bad_version, "unsupported profile schema version 4"},
        {bad_kind, "unknown schema enum value: 4"},
    };
    for (const auto& c : cases) {
        for (bool json : {false, true}) {
            std::vector<std::string> args{"profile-query", c.path};
            if (json) args.push_back("--json");
            auto result = run_cli(args);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(report_lines(result.out), "");
            EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
            // The same frame as the summary command reading the same file.
            EXPECT_EQ(result.err, run_cli({"profile-inspect", c.path}).err);
        }
    }
}

}  // namespace
