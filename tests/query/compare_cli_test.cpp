// profile-compare end to end: the real binary on pairs of small profiles written in Cap'n Proto
// text form.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/helpers.h"
#include "tests/support/run_cli.h"

namespace {

using zor::testing::report_lines;
using zor::testing::run_cli;

using zor::testing::encode_profile;

// The links of an error report ("Error: TEXT", then "Caused by:" with one cause per line,
// numbered when there are several), outermost first.
std::vector<std::string> report_chain(const std::string& report) {
    std::vector<std::string> links;
    std::istringstream in(report);
    std::string line;
    if (std::getline(in, line) && line.starts_with("Error: ")) links.push_back(line.substr(7));
    while (std::getline(in, line)) {
        if (line.empty() || line == "Caused by:") continue;
        std::string link = line.substr(line.find_first_not_of(' '));
        if (auto colon = link.find(": ");
            colon != std::string::npos && link.find_first_not_of("0123456789") == colon) {
            link.erase(0, colon + 2);
        }
        links.push_back(link);
    }
    return links;
}

std::string sample(std::uint32_t phase, const char* kind, const char* kernel, std::uint32_t start,
                   std::uint32_t end) {
    return "(step = (phase = " + std::to_string(phase) + ", kind = " + kind + ", kernel = \"" +
           kernel + "\"), startCycle = " + std::to_string(start) +
           ", endCycle = " + std::to_string(end) + ")";
}

std::string profile_text(std::uint64_t clock_hz, const std::vector<std::string>& tile0,
                         const std::vector<std::string>& tile1) {
    auto list = [](const std::vector<std::string>& samples) {
        std::string out;
        for (const auto& s : samples) out += (out.empty() ? "" : ", ") + s;
        return out;
    };
    return "(schemaVersion = 3, clockHz = " + std::to_string(clock_hz) +
           ", tiles = [(physicalTile = 0, samples = [" + list(tile0) +
           "]), (physicalTile = 1, samples = [" + list(tile1) + "])])";
}

// Offsets in the comments. Kernel "same" is unchanged, "faster" got faster, "slower" slower;
// "gone" ran only in the baseline, "added" only in the new profile (both synchronization).
std::string baseline_text(std::uint64_t clock_hz) {
    return profile_text(clock_hz,
                        {
                            sample(1, "compute", "same", 1000, 1100),          // [0, 100)
                            sample(1, "compute", "faster", 1100, 1400),        // [100, 400)
                            sample(2, "compute", "slower", 1400, 1500),        // [400, 500)
                            sample(2, "synchronization", "gone", 1500, 1550),  // [500, 550)
                        },
                        {
                            sample(1, "compute", "same", 7, 107),      // [0, 100)
                            sample(2, "compute", "slower", 107, 207),  // [100, 200)
                        });
}

// Tile 0's counter starts at `start`; from near 2^32 it wraps during the run.
std::string new_text(std::uint64_t clock_hz, std::uint32_t start = 5000) {
    auto at = [start](std::uint32_t offset) { return static_cast<std::uint32_t>(start + offset); };
    return profile_text(clock_hz,
                        {
                            sample(1, "compute", "same", at(0), at(100)),
                            sample(1, "compute", "faster", at(100), at(250)),
                            sample(2, "compute", "slower", at(250), at(550)),
                            sample(2, "synchronization", "added", at(550), at(600)),
                        },
                        {
                            sample(1, "compute", "same", 7, 107),
                            sample(2, "compute", "slower", 107, 407),  // [100, 400)
                        });
}

const std::string& baseline() {
    static const std::string path = encode_profile("baseline", baseline_text(1000000));
    return path;
}

const std::string& changed() {
    static const std::string path = encode_profile("changed", new_text(1000000));
    return path;
}

struct Output {
    int status;
    std::string report;
};

Output compare(std::vector<std::string> args) {
    args.insert(args.begin(), "profile-compare");
    auto result = run_cli(args);
    EXPECT_EQ(result.err, "");
    return {result.status, report_lines(result.out)};
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const char* const kSlower =
    "name=\"slower\" phaseCycles=200->450 phaseChange=+250 phaseRatio=2.250 "
    "workCycles=200->600 workChange=+400 workRatio=3.000\n";
const char* const kFaster =
    "name=\"faster\" phaseCycles=300->150 phaseChange=-150 phaseRatio=0.500 "
    "workCycles=300->150 workChange=-150 workRatio=0.500\n";
const char* const kAdded =
    "name=\"added\" phaseCycles=0->50 phaseChange=+50 phaseRatio=profile-only "
    "workCycles=0->50 workChange=+50 workRatio=profile-only\n";
const char* const kGone =
    "name=\"gone\" phaseCycles=50->0 phaseChange=-50 phaseRatio=baseline-only "
    "workCycles=50->0 workChange=-50 workRatio=baseline-only\n";
const char* const kSame =
    "name=\"same\" phaseCycles=100->100 phaseChange=0 phaseRatio=1.000 "
    "workCycles=200->200 workChange=0 workRatio=1.000\n";

// The header for the two profiles above, with `matched` standing for the matched counts.
std::string header(const std::string& matched) {
    return "tiles=2->2 matched=" + matched +
           " spanCycles=550->600 spanChange=+50 spanRatio=1.091 spanMs=0.550000->0.600000\n";
}

// Largest change of phase cycles first; "added" and "gone" tie on both changes and go by name.
TEST(ProfileCompare, TextReportOrdersByChange) {
    auto out = compare({baseline(), changed()});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.report, header("6/6->6/6") + kSlower + kFaster + kAdded + kGone + kSame);
}

// The same profile with tile 0's counter wrapping around 2^32 mid-run compares the same.
TEST(ProfileCompare, WrappedCounterComparesTheSame) {
    auto wrapped = encode_profile("wrapped", new_text(1000000, 4294967246u));
    EXPECT_EQ(compare({baseline(), wrapped}).report, compare({baseline(), changed()}).report);
    // Against itself, unwrapped: nothing changed.
    auto out = compare({changed(), wrapped, "--group-by", "tile"});
    EXPECT_EQ(out.report,
              "tiles=2->2 matched=6/6->6/6 spanCycles=600->600 spanChange=0 spanRatio=1.000 "
              "spanMs=0.600000->0.600000\n"
              "name=\"tile 0\" phaseCycles=600->600 phaseChange=0 phaseRatio=1.000 "
              "workCycles=600->600 workChange=0 workRatio=1.000\n"
              "name=\"tile 1\" phaseCycles=400->400 phaseChange=0 phaseRatio=1.000 "
              "workCycles=400->400 workChange=0 workRatio=1.000\n");
}

// The query's filters and grouping apply to both sides alike; the spans still describe the
// whole profiles.
TEST(ProfileCompare, FiltersAndGroupingApplyToBothSides) {
    struct Case {
        std::vector<std::string> args;
        std::string report;
    } cases[] = {
        {{"--group-by", "tile"},
         header("6/6->6/6") +
             "name=\"tile 1\" phaseCycles=200->400 phaseChange=+200 phaseRatio=2.000 "
             "workCycles=200->400 workChange=+200 workRatio=2.000\n"
             "name=\"tile 0\" phaseCycles=550->600 phaseChange=+50 phaseRatio=1.091 "
             "workCycles=550->600 workChange=+50 workRatio=1.091\n"},
        // "gone" and "added" are one group of the same size when grouped by kind.
        {{"--group-by", "kind"},
         header("6/6->6/6") +
             "name=\"compute\" phaseCycles=600->700 phaseChange=+100 phaseRatio=1.167 "
             "workCycles=700->950 workChange=+250 workRatio=1.357\n"
             "name=\"synchronization\" phaseCycles=50->50 phaseChange=0 phaseRatio=1.000 "
             "workCycles=50->50 workChange=0 workRatio=1.000\n"},
        {{"--kind", "synchronization"}, header("1/6->1/6") + kAdded + kGone},
        {{"--tile", "1"},
         header("2/6->2/6") +
             "name=\"slower\" phaseCycles=100->300 phaseChange=+200 phaseRatio=3.000 "
             "workCycles=100->300 workChange=+200 workRatio=3.000\n"
             "name=\"same\" phaseCycles=100->100 phaseChange=0 phaseRatio=1.000 "
             "workCycles=100->100 workChange=0 workRatio=1.000\n"},
        {{"--phase", "1", "--kernel", "faster"}, header("1/6->1/6") + kFaster},
        {{"--phase", "2", "--phase", "1", "--tile", "0", "--tile", "1", "--kind", "compute"},
         header("5/6->5/6") + kSlower + kFaster + kSame},
        {{"--operation-contains", "x"}, header("0/6->0/6")},
    };
    for (const auto& c : cases) {
        auto out = compare(with({baseline(), changed()}, c.args));
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.report, c.report) << c.args[0] << " " << c.args[1];
    }
}

// The limit applies after every group of both sides has been matched and ordered by change:
// "slower" leads neither side on its own (the baseline's largest is "faster") yet shows with
// both sides under --limit 1.
TEST(ProfileCompare, LimitKeepsTheLargestChanges) {
    struct Case {
        std::vector<std::string> args;
        std::string groups;
    } cases[] = {
        {{"--limit", "1"}, kSlower},
        {{"--limit", "2"}, std::string(kSlower) + kFaster},
        {{"--limit", "0"}, std::string(kSlower) + kFaster + kAdded + kGone + kSame},
        {{"--limit", "5"}, std::string(kSlower) + kFaster + kAdded + kGone + kSame},
    };
    for (const auto& c : cases) {
        auto out = compare(with({baseline(), changed()}, c.args));
        EXPECT_EQ(out.report, header("6/6->6/6") + c.groups) << c.args[1];
    }
    auto json = compare({baseline(), changed(), "--limit", "1", "--json"});
    EXPECT_NE(json.report.find("\"presence\": \"both\""), std::string::npos);
    EXPECT_EQ(json.report.find("\"name\": \"faster\""), std::string::npos);
}

// 25 kernels in both profiles, kernel k takes k cycles more in the new one.
TEST(ProfileCompare, DefaultLimitIsTwenty) {
    auto many = [](std::uint32_t extra) {
        std::vector<std::string> samples;
        std::uint32_t at = 0;
        for (std::uint32_t k = 0; k < 25; ++k) {
            std::string name = "k" + std::to_string(100 + k);
            std::uint32_t end = at + 10 + extra * k;
            samples.push_back(sample(1, "compute", name.c_str(), at, end));
            at = end;
        }
        return profile_text(1000, samples, {});
    };
    auto before = encode_profile("many-before", many(0));
    auto after = encode_profile("many-after", many(1));
    auto out = compare({before, after});
    std::size_t lines = 0;
    for (char ch : out.report) lines += ch == '\n';
    EXPECT_EQ(lines, 1u + 20u) << out.report;
    EXPECT_NE(out.report.find("\nname=\"k124\" phaseCycles=10->34 phaseChange=+24 "),
              std::string::npos)
        << out.report;
    EXPECT_EQ(out.report.find("\"k104\""), std::string::npos);
    auto all = compare({before, after, "--limit", "0"});
    EXPECT_NE(all.report.find("\nname=\"k100\" phaseCycles=10->10 phaseChange=0 phaseRatio=1.000"),
              std::string::npos)
        << all.report;
}

TEST(ProfileCompare, ClocksDecideWhetherMillisecondsCompare) {
    struct Case {
        std::uint64_t baseline_hz, new_hz;
        const char* tail;  // the header after the span ratio
        const char* comparable;
    } cases[] = {
        {2000000, 2000000, " spanMs=0.275000->0.300000\n", "true"},
        {1000000, 2000000, " clockHz=1000000->2000000 spanMs=not-comparable\n", "false"},
        {1000000, 0, " clockHz=1000000->0 spanMs=not-comparable\n", "false"},
        {0, 0, "\n", "false"},
    };
    for (const auto& c : cases) {
        auto b = encode_profile("clock-b", baseline_text(c.baseline_hz));
        auto n = encode_profile("clock-n", new_text(c.new_hz));
        auto out = compare({b, n, "--limit", "1"});
        // Cycles compare whatever the clocks.
        EXPECT_EQ(out.report, std::string("tiles=2->2 matched=6/6->6/6 spanCycles=550->600 "
                                          "spanChange=+50 spanRatio=1.091") +
                                  c.tail + kSlower);
        auto json = compare({b, n, "--json"});
        EXPECT_NE(json.report.find(std::string("\n  \"millisecondsComparable\": ") + c.comparable +
                                   ",\n"),
                  std::string::npos)
            << json.report;
    }
}

// A group whose baseline took no cycles (a sample of length 0) has no ratio.
TEST(ProfileCompare, ZeroBaselineHasNoRatio) {
    auto b = encode_profile("zero-b", profile_text(1000, {sample(1, "compute", "z", 5, 5)}, {}));
    auto n = encode_profile("zero-n", profile_text(1000, {sample(1, "compute", "z", 5, 12)}, {}));
    auto out = compare({b, n});
    EXPECT_EQ(out.report,
              "tiles=2->2 matched=1/1->1/1 spanCycles=0->7 spanChange=+7 spanRatio=zero-baseline "
              "spanMs=0.000000->7.000000\n"
              "name=\"z\" phaseCycles=0->7 phaseChange=+7 phaseRatio=zero-baseline "
              "workCycles=0->7 workChange=+7 workRatio=zero-baseline\n");
    auto json = compare({b, n, "--json"});
    EXPECT_NE(json.report.find("  \"spanCyclesChange\": 7,\n  \"spanCyclesRatio\": null,\n"),
              std::string::npos)
        << json.report;
    EXPECT_NE(json.report.find("      \"presence\": \"both\",\n"
                               "      \"phaseCyclesChange\": 7,\n"
                               "      \"phaseCyclesRatio\": null,\n"),
              std::string::npos)
        << json.report;
}

TEST(ProfileCompare, JsonReport) {
    auto out = compare({baseline(), changed(), "--phase", "2", "--json"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.report, R"({
  "baseline": {
    "clockHz": 1000000,
    "tileCount": 2,
    "sampleCount": 6,
    "matchedSampleCount": 3,
    "profileSpanCycles": 550,
    "profileSpanMs": 0.55
  },
  "profile": {
    "clockHz": 1000000,
    "tileCount": 2,
    "sampleCount": 6,
    "matchedSampleCount": 3,
    "profileSpanCycles": 600,
    "profileSpanMs": 0.6
  },
  "millisecondsComparable": true,
  "spanCyclesChange": 50,
  "spanCyclesRatio": 1.0909090909090908,
  "groups": [
    {
      "name": "slower",
      "presence": "both",
      "phaseCyclesChange": 250,
      "phaseCyclesRatio": 2.25,
      "workCyclesChange": 400,
      "workCyclesRatio": 3.0,
      "baseline": {
        "name": "slower",
        "dimensions": {},
        "sampleCount": 2,
        "tileCount": 2,
        "phaseCount": 1,
        "phaseCycles": 200,
        "phaseMs": 0.2,
        "workCycles": 200,
        "averageActiveTiles": 1.0,
        "meanCycles": 100.0,
        "p50Cycles": 100,
        "p95Cycles": 100,
        "maximumCycles": 100,
        "firstOffset": 100,
        "lastOffset": 500
      },
      "profile": {
        "name": "slower",
        "dimensions": {},
        "sampleCount": 2,
        "tileCount": 2,
        "phaseCount": 1,
        "phaseCycles": 450,
        "phaseMs": 0.45,
        "workCycles": 600,
        "averageActiveTiles": 1.3333333333333333,
        "meanCycles": 300.0,
        "p50Cycles": 300,
        "p95Cycles": 300,
        "maximumCycles": 300,
        "firstOffset": 100,
        "lastOffset": 550
      }
    },
    {
      "name": "added",
      "presence": "profile-only",
      "phaseCyclesChange": 50,
      "phaseCyclesRatio": null,
      "workCyclesChange": 50,
      "workCyclesRatio": null,
      "baseline": null,
      "profile": {
        "name": "added",
        "dimensions": {},
        "sampleCount": 1,
        "tileCount": 1,
        "phaseCount": 1,
        "phaseCycles": 50,
        "phaseMs": 0.05,
        "workCycles": 50,
        "averageActiveTiles": 1.0,
        "meanCycles": 50.0,
        "p50Cycles": 50,
        "p95Cycles": 50,
        "maximumCycles": 50,
        "firstOffset": 550,
        "lastOffset": 600
      }
    },
    {
      "name": "gone",
      "presence": "baseline-only",
      "phaseCyclesChange": -50,
      "phaseCyclesRatio": null,
      "workCyclesChange": -50,
      "workCyclesRatio": null,
      "baseline": {
        "name": "gone",
        "dimensions": {},
        "sampleCount": 1,
        "tileCount": 1,
        "phaseCount": 1,
        "phaseCycles": 50,
        "phaseMs": 0.05,
        "workCycles": 50,
        "averageActiveTiles": 1.0,
        "meanCycles": 50.0,
        "p50Cycles": 50,
        "p95Cycles": 50,
        "maximumCycles": 50,
        "firstOffset": 500,
        "lastOffset": 550
      },
      "profile": null
    }
  ]
}
)");
}

TEST(ProfileCompare, JsonOfNothingMatched) {
    auto out = compare({baseline(), changed(), "--kernel", "absent", "--json"});
    EXPECT_NE(out.report.find("    \"matchedSampleCount\": 0,\n"), std::string::npos);
    EXPECT_NE(out.report.find("  \"groups\": []\n}\n"), std::string::npos) << out.report;
}

// A profile that cannot be read fails the command with that reader's error, exactly as
// profile-inspect reports it; when both fail, the baseline's error is the one shown.
TEST(ProfileCompare, UnreadableProfile) {
    auto bad_version = encode_profile("v4", "(schemaVersion = 4)");
    auto bad_kind = encode_profile("kind4", R"((schemaVersion = 3, tiles = [(samples = [
        (step = (kind = 4, kernel = "x"), startCycle = 0, endCycle = 1)])]))",
                                   "tests/query/raw_kind_profile.capnp");
    const std::string missing = "/nonexistent/profile";
    struct Case {
        std::string baseline, profile, failing;
    } cases[] = {
        {baseline(), missing, missing},      {baseline(), bad_version, bad_version},
        {baseline(), bad_kind, bad_kind},    {missing, changed(), missing},
        {bad_version, missing, bad_version}, {missing, bad_kind, missing},
    };
    for (const auto& c : cases) {
        for (bool json : {false, true}) {
            std::vector<std::string> args{"profile-compare", c.baseline, c.profile};
            if (json) args.push_back("--json");
            auto result = run_cli(args);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(report_lines(result.out), "");
            // profile-inspect's error, under the name of the file it came from.
            const std::string alone = run_cli({"profile-inspect", c.failing}).err;
            ASSERT_EQ(alone.rfind("Error: ", 0), 0u) << alone;
            std::vector<std::string> expected{"read " + c.failing};
            for (const std::string& link : report_chain(alone)) expected.push_back(link);
            EXPECT_EQ(report_chain(result.err), expected) << c.baseline << " " << c.profile;
            EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
        }
    }
}

// A profile on standard input (a pipe, which is read rather than mapped) gives what the same
// profile gives as a file: the report, or the reader's error, byte for byte. A comparison reads
// its two sides at once, one of them from the pipe.
TEST(ProfileCompare, ProfilesThroughAPipeReadAsTheirFiles) {
    auto bad_version = encode_profile("v4", "(schemaVersion = 4)");
    const std::string whole = zor::testing::read_file(baseline());
    const std::string truncated = zor::testing::temp_dir() + "/truncated.profile";
    zor::testing::write_file(truncated, whole.substr(0, whole.size() - 16));
    const std::string piped = "/dev/stdin";
    struct Case {
        std::vector<std::string> args;  // `piped` stands for the profile given on the pipe
        std::string profile;
        int status;
    } cases[] = {
        {{"profile-inspect", piped}, baseline(), 0},
        {{"profile-query", piped, "--json"}, changed(), 0},
        {{"profile-compare", piped, changed()}, baseline(), 0},
        {{"profile-compare", baseline(), piped, "--json"}, changed(), 0},
        {{"profile-inspect", piped}, bad_version, 1},
        {{"profile-query", piped}, truncated, 1},
        {{"profile-compare", baseline(), piped}, truncated, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> from_file = c.args;
        for (auto& arg : from_file) {
            if (arg == piped) arg = c.profile;
        }
        auto through_pipe = run_cli(c.args, {.stdin_text = zor::testing::read_file(c.profile)});
        auto file = run_cli(from_file);
        SCOPED_TRACE(from_file[0] + " " + c.profile);
        EXPECT_EQ(file.status, c.status) << file.err;
        EXPECT_EQ(through_pipe.status, file.status);
        EXPECT_EQ(report_lines(through_pipe.out), report_lines(file.out));
        // A comparison names the file it failed to read: the pipe by the name it was given.
        std::string pipe_err = through_pipe.err;
        if (auto at = pipe_err.find("read " + piped); at != std::string::npos) {
            pipe_err.replace(at, 5 + piped.size(), "read " + c.profile);
        }
        EXPECT_EQ(pipe_err, file.err);
    }
}

// The gate: the report as without it, then status 1 with one cause per group (and the span)
// whose phase cycles grew by more than the percentage. "slower" grew by 125 %, the span by
// 9.09 %, "added" from nothing to 50 cycles; the rest shrank or stayed.
TEST(ProfileCompare, FailAboveGatesOnGrowth) {
    const std::string kSlowerWords =
        "name=\"slower\" phaseCycles=200->450 phaseChange=+250 phaseRatio=2.250";
    const std::string kAddedWords =
        "name=\"added\" phaseCycles=0->50 phaseChange=+50 phaseRatio=profile-only";
    const std::string kSpanWords = "spanCycles=550->600 spanChange=+50 spanRatio=1.091";
    struct Case {
        std::vector<std::string> args;
        std::string err;  // empty: the gate passes
    } cases[] = {
        // Just under, at and above "slower"'s growth; "added" is under the minimum.
        {{"--fail-above", "125.000001", "--min-cycles", "51"}, ""},
        {{"--fail-above", "125", "--min-cycles", "51"}, ""},
        {{"--fail-above", "124.999999", "--min-cycles", "51"},
         "Error: phase cycles grew by more than 124.999999% in 1 group\n\nCaused by:\n    " +
             kSlowerWords + "\n"},
        // A group of the new profile only fails once it reaches the minimum.
        {{"--fail-above", "200", "--min-cycles", "50"},
         "Error: phase cycles grew by more than 200% in 1 group\n\nCaused by:\n    " + kAddedWords +
             "\n"},
        // Under the minimum on both sides "slower" is left out; the span counts like a group.
        {{"--fail-above", "5", "--min-cycles", "451"},
         "Error: phase cycles grew by more than 5% in the span\n\nCaused by:\n    " + kSpanWords +
             "\n"},
        {{"--fail-above", "5", "--min-cycles", "601"}, ""},
        // The default minimum (10000 cycles) is above everything in these small profiles.
        {{"--fail-above", "0"}, ""},
        {{"--fail-above", "9", "--min-cycles", "0"},
         "Error: phase cycles grew by more than 9% in 2 groups and the span\n\nCaused by:\n"
         "    0: " +
             kSpanWords + "\n    1: " + kSlowerWords + "\n    2: " + kAddedWords + "\n"},
    };
    const std::string full = compare({baseline(), changed()}).report;
    for (const auto& c : cases) {
        auto result = run_cli(with({"profile-compare", baseline(), changed()}, c.args));
        SCOPED_TRACE(c.args[1]);
        EXPECT_EQ(result.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(report_lines(result.out), full);
        EXPECT_EQ(result.err, c.err);
    }
}

// Every group counts, whatever --limit prints; --json lists the groups over the threshold.
TEST(ProfileCompare, FailAboveCountsEveryGroup) {
    auto limited = run_cli({"profile-compare", baseline(), changed(), "--kernel", "added",
                            "--limit", "0", "--fail-above", "10", "--min-cycles", "1"});
    EXPECT_EQ(limited.status, 1);
    auto hidden = run_cli({"profile-compare", baseline(), changed(), "--limit", "1", "--fail-above",
                           "10", "--min-cycles", "1"});
    EXPECT_EQ(hidden.status, 1);
    EXPECT_EQ(report_lines(hidden.out), header("6/6->6/6") + kSlower);
    EXPECT_NE(hidden.err.find("in 2 groups\n"), std::string::npos) << hidden.err;
    EXPECT_NE(hidden.err.find("phaseRatio=profile-only\n"), std::string::npos) << hidden.err;

    auto json = run_cli({"profile-compare", baseline(), changed(), "--limit", "1", "--json",
                         "--fail-above", "2.5", "--min-cycles", "1"});
    EXPECT_EQ(json.status, 1);
    const std::string out = report_lines(json.out);
    EXPECT_NE(out.find("  ],\n"
                       "  \"overThreshold\": {\n"
                       "    \"percent\": 2.5,\n"
                       "    \"minCycles\": 1,\n"
                       "    \"span\": true,\n"
                       "    \"groups\": [\n"
                       "      \"slower\",\n"
                       "      \"added\"\n"
                       "    ]\n"
                       "  }\n"
                       "}\n"),
              std::string::npos)
        << out;
    // Passing, the list is there and empty; without the option the JSON is as before.
    auto passing =
        run_cli({"profile-compare", baseline(), changed(), "--json", "--fail-above", "0"});
    EXPECT_EQ(passing.status, 0);
    EXPECT_NE(passing.out.find("    \"span\": false,\n    \"groups\": []\n  }\n}\n"),
              std::string::npos)
        << passing.out;
    EXPECT_EQ(
        run_cli({"profile-compare", baseline(), changed(), "--json"}).out.find("overThreshold"),
        std::string::npos);
}

// profile-render --baseline: the page of the profile with the baseline's data beside it, its
// report line as without; a profile that cannot be read is named.
TEST(ProfileRenderBaseline, WritesAComparisonPage) {
    const std::string out = zor::testing::temp_dir() + "/comparison.html";
    auto result = run_cli({"profile-render", changed(), "--baseline", baseline(), "-o", out});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(report_lines(result.out), "profile=" + changed() + " tiles=2 output=" + out + "\n");
    const std::string html = zor::testing::read_file(out);
    const std::string alone_out = zor::testing::temp_dir() + "/alone.html";
    ASSERT_EQ(run_cli({"profile-render", baseline(), "-o", alone_out}).status, 0);
    const std::string alone = zor::testing::read_file(alone_out);
    // The baseline's data is what its own page holds, as the first member.
    const auto data_of = [](const std::string& page) {
        const std::size_t from = page.find("const DATA = ") + 13;
        return page.substr(from, page.find(";\n", from) - from);
    };
    const std::string baseline_data = data_of(alone);
    EXPECT_EQ(data_of(html).rfind("{\"baseline\":" + baseline_data + ",\"clockHz\":", 0), 0u);

    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"profile-render", changed(), "--baseline", "/nonexistent/b", "-o", out},
         "Error: read /nonexistent/b\n\nCaused by:\n    No such file or directory\n"},
        {{"profile-render", "/nonexistent/p", "--baseline", baseline(), "-o", out},
         "Error: read /nonexistent/p\n\nCaused by:\n    No such file or directory\n"},
        {{"profile-render", changed(), "--baseline", out, "-o", out},
         "Error: refusing to write " + out + ": it is the input " + out + "\n"},
    };
    for (const auto& c : cases) {
        auto failed = run_cli(c.args);
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(report_lines(failed.out), "");
        EXPECT_EQ(failed.err, c.err);
    }
    // The page that failed to be written over its input is still the comparison page.
    EXPECT_EQ(zor::testing::read_file(out), html);
    EXPECT_EQ(run_cli({"profile-render", changed(), "--baseline", "", "-o", out}).status, 2);
}

TEST(ProfileCompare, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{"profile-compare", "only-one"}, 2, "PROFILE is required"},
        {{"profile-compare", "a", "b", "--sort-by", "name"}, 2, "--sort-by"},
        {{"profile-compare", "a", "b", "--group-by", "Kind"}, 2, "Kind"},
        {{"profile-compare", "a", "b", "--tile", "0x1"}, 2, "invalid digit found in string"},
        {{"profile-compare", "a", "b", "--limit", "-1"}, 2, "--limit"},
        {{"profile-compare", "", "b"}, 2, "a path may not be empty"},
        {{"profile-compare", "a", "b", "--fail-above", "-1"}, 2, "invalid digit found in string"},
        {{"profile-compare", "a", "b", "--fail-above", "5%"}, 2, "invalid digit found in string"},
        {{"profile-compare", "a", "b", "--fail-above", "1.1234567"}, 2, "at most 6 decimals"},
        {{"profile-compare", "a", "b", "--min-cycles", "5"},
         2,
         "--min-cycles requires --fail-above"},
        {{"profile-compare", "a", "b", "--fail-above", "1", "--min-cycles", "0x5"},
         2,
         "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto result = run_cli(c.args);
        EXPECT_EQ(result.status, c.status) << c.args.back();
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
    // Listed after the ten other subcommands, with profile-query's options bar --sort-by.
    auto help = run_cli({"--help"}).out;
    EXPECT_GT(help.find("profile-compare"), help.find("host-run")) << help;
    auto own = run_cli({"help", "profile-compare"});
    EXPECT_EQ(own.status, 0);
    for (const char* option :
         {"BASELINE", "PROFILE", "--group-by", "--kind", "--kernel", "--operation-contains",
          "--tile", "--phase", "--limit", "--json", "--fail-above", "PERCENT", "--min-cycles"}) {
        EXPECT_NE(own.out.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(own.out.find("--sort-by"), std::string::npos);
}

}  // namespace
