// The two trace writers on small profiles built in memory, each case read back from both
// formats by independent readers (tests/support/trace_model.h) and compared with the slices
// worked out by hand.

#include "cli/profile/profile_export.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "cli/profile/export_tracks.h"
#include "tests/support/importer_model.h"
#include "tests/support/trace_model.h"

namespace zor::cli {
namespace {

using package::CycleSample;
using package::ProfileReport;
using package::ProfileStep;
using package::ProfileStepKind;
using package::TileProfile;
using testing::Slice;
using testing::Trace;

struct Format {
    TraceFormat format;
    const char* name;
};
const Format kFormats[] = {{TraceFormat::TraceEvent, "trace-event"},
                           {TraceFormat::Perfetto, "perfetto"}};

ProfileStep step(std::string operation, ProfileStepKind kind, std::string kernel = "",
                 std::uint32_t phase = 0, std::uint32_t epoch = 0,
                 std::vector<package::ProfileMetadata> metadata = {}) {
    ProfileStep s;
    s.operation = std::move(operation);
    s.kind = kind;
    s.kernel = std::move(kernel);
    s.phase = phase;
    s.epoch = epoch;
    s.metadata = std::move(metadata);
    return s;
}

// The bytes a format writes, through an output buffer small enough to be handed on many times.
std::string write(TraceFormat format, ProfileReport report, const ExportSelection& selection,
                  ExportSummary* summary = nullptr) {
    std::string bytes;
    TraceOutput output(
        [&](std::string_view piece) -> std::expected<void, OsError> {
            bytes += piece;
            return {};
        },
        64);
    auto written = write_trace(format, report, selection, output);
    EXPECT_TRUE(written);
    if (written && summary != nullptr) *summary = *written;
    return bytes;
}

ExportSelection everything(const ProfileReport& report) {
    return export_selection(report, profile::Query{});
}

Trace read(TraceFormat format, const std::string& bytes) {
    return format == TraceFormat::TraceEvent ? testing::read_trace_event(bytes)
                                             : testing::read_perfetto(bytes);
}

Trace exported(TraceFormat format, const ProfileReport& report) {
    return read(format, write(format, report, everything(report)));
}

TEST(TraceTime, CyclesBecomeRoundedNanoseconds) {
    struct Case {
        std::uint64_t cycles, clock_hz, ns;
    } cases[] = {
        {0, 1'000'000, 0},
        {3, 1'000'000, 3000},
        {1, 3'000'000'000, 0},  // 0.33 ns
        {2, 3'000'000'000, 1},  // 0.67 ns
        {3, 3'000'000'000, 1},
        {1, 2'000'000'000, 1},  // 0.5 ns rounds up
        {5, 0, 5},              // clock unknown: a cycle is a nanosecond
        {(std::uint64_t{1} << 33) - 2, 1'000'000'000, (std::uint64_t{1} << 33) - 2},
        // the longest time line (two full counter spans) at a slow clock stays exact
        {(std::uint64_t{1} << 33) - 2, 1, ((std::uint64_t{1} << 33) - 2) * 1'000'000'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trace_export::cycles_to_ns(c.cycles, c.clock_hz), c.ns)
            << c.cycles << " cycles at " << c.clock_hz << " Hz";
    }
}

TEST(TraceTime, MicrosecondsKeepEveryNanosecond) {
    struct Case {
        std::uint64_t ns;
        const char* text;
    } cases[] = {
        {0, "0"},
        {1, "0.001"},
        {10, "0.01"},
        {50, "0.05"},
        {999, "0.999"},
        {1000, "1"},
        {1001, "1.001"},
        {2000, "2"},
        {1234567, "1234.567"},
        {18'446'744'073'709'551'615u, "18446744073709551.615"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        trace_export::append_microseconds(out, c.ns);
        EXPECT_EQ(out, std::string("x") + c.text);
    }
}

// Two tiles out of order in the file, at 1 MHz: tile 7 with one sample, tile 3 with three in
// a row; names that need escapes; metadata whose name comes twice.
ProfileReport two_tiles() {
    ProfileReport r;
    r.clock_hz = 1'000'000;
    r.steps = {
        step("conv2d_fwd", ProfileStepKind::Compute, "conv", 1, 0,
             {{"layer", "enc.0"}, {"note", "a"}, {"note", "b"}}),
        step("say \"hi\"\n\t\\", ProfileStepKind::Exchange, "k\"q", 2, 5),
        step("sync", ProfileStepKind::Synchronization, "", 3, 0),
    };
    r.tiles = {
        TileProfile{7, {CycleSample{2, 100, 350}}},
        TileProfile{
            3,
            {CycleSample{0, 1000, 1400}, CycleSample{1, 1400, 1500}, CycleSample{2, 1500, 1500}}},
    };
    return r;
}

TEST(TraceExport, EverySampleOnItsTileInTimeOrder) {
    const std::vector<Slice> expected = {
        {"tile 3", 0, "conv2d_fwd", "compute", 0, 400'000,
         "phase=1 epoch=0 kernel=conv layer=enc.0 note=a note#2=b"},
        {"tile 3", 0, "say \"hi\"\n\t\\", "exchange", 400'000, 500'000,
         "phase=2 epoch=5 kernel=k\"q"},
        // Empty, where the one before ends: alone on a lane of its own at that instant.
        {"tile 3", 1, "sync", "synchronization", 500'000, 500'000, "phase=3 epoch=0 kernel="},
        {"tile 7", 0, "sync", "synchronization", 0, 250'000, "phase=3 epoch=0 kernel="},
    };
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.name);
        Trace trace = exported(f.format, two_tiles());
        EXPECT_EQ(trace.device, "ZOR device");
        EXPECT_EQ(trace.labels, "clock 1000000 Hz, 2 tiles");
        EXPECT_EQ(trace.tracks, (std::vector<std::string>{"tile 3", "tile 3", "tile 7"}));
        EXPECT_EQ(trace.slices, expected);
    }
}

// Tile 10 sorts before tile 9 by name, not by number: the viewers get the number's order.
TEST(TraceExport, TracksAreOrderedByTileNumberNotByName) {
    ProfileReport r;
    r.clock_hz = 1'000'000'000;
    r.steps = {step("a", ProfileStepKind::Idle)};
    r.tiles = {TileProfile{10, {CycleSample{0, 0, 1}}}, TileProfile{9, {CycleSample{0, 0, 1}}},
               TileProfile{100, {CycleSample{0, 0, 1}}}};
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(exported(f.format, r).tracks,
                  (std::vector<std::string>{"tile 9", "tile 10", "tile 100"}));
    }
}

// The counter wraps during the tile's first sample and again later; a sample that started
// before the first one in file order lands near the end of the time line, as in the viewer.
// Clock 0: one cycle is one nanosecond, and the trace says so.
TEST(TraceExport, WrapAroundAndUnknownClock) {
    ProfileReport r;
    r.clock_hz = 0;
    r.steps = {step("first", ProfileStepKind::Compute), step("second", ProfileStepKind::Idle),
               step("earlier", ProfileStepKind::Exchange)};
    r.tiles = {
        TileProfile{0,
                    {CycleSample{0, 0xFFFF'FF00u, 0x10}, CycleSample{2, 0xFFFF'FE00u, 0xFFFF'FE10u},
                     CycleSample{1, 0x20, 0x30}}}};
    const std::uint64_t late = (std::uint64_t{1} << 32) - 0x100;
    const std::vector<Slice> expected = {
        {"tile 0", 0, "first", "compute", 0, 0x110, "phase=0 epoch=0 kernel="},
        {"tile 0", 0, "second", "idle", 0x120, 0x130, "phase=0 epoch=0 kernel="},
        {"tile 0", 0, "earlier", "exchange", late, late + 0x10, "phase=0 epoch=0 kernel="},
    };
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.name);
        Trace trace = exported(f.format, r);
        EXPECT_EQ(trace.labels, "clock unknown: one cycle is written as one nanosecond, 1 tiles");
        EXPECT_EQ(trace.slices, expected);
    }
    auto json = nlohmann::json::parse(write(TraceFormat::TraceEvent, r, everything(r)));
    EXPECT_EQ(json.at("otherData").at("clockHz"), 0);
    EXPECT_EQ(json.at("otherData").at("clockNote"),
              "clock unknown: one cycle is written as one nanosecond");
}

// Overlapping samples of one tile (file order A..F; times in cycles at 1 GHz, so in ns):
//   A [0,100)  B [10,50)  C [20,30)  D [60,120)  E [100,150)  F [150,150)
// A takes lane 0, B lane 1, C lane 2; at 60 B and C are over, so D takes the lowest free lane,
// 1; E starts when A ends, on lane 0; F, empty, starts when E ends: not beside E's end on lane 0
// but on lane 1, free since D ended.
TEST(TraceExport, OverlappingSamplesGoOnExtraLanesOfTheirTile) {
    ProfileReport r;
    r.clock_hz = 1'000'000'000;
    for (const char* name : {"A", "B", "C", "D", "E", "F"}) {
        r.steps.push_back(step(name, ProfileStepKind::Compute));
    }
    r.tiles = {TileProfile{
        4,
        {CycleSample{4, 1100, 1150}, CycleSample{0, 1000, 1100}, CycleSample{3, 1060, 1120},
         CycleSample{2, 1020, 1030}, CycleSample{1, 1010, 1050}, CycleSample{5, 1150, 1150}}}};
    // Offsets count from the first sample in file order.
    auto at = [](std::uint64_t cycle) { return cycle - 1100 + (std::uint64_t{1} << 32); };
    const std::string args = "phase=0 epoch=0 kernel=";
    // A first in the file: the lanes as above.
    ProfileReport plain = r;
    std::swap(plain.tiles[0].samples[0], plain.tiles[0].samples[1]);
    const std::vector<Slice> plain_expected = {
        {"tile 4", 0, "A", "compute", 0, 100, args},
        {"tile 4", 1, "B", "compute", 10, 50, args},
        {"tile 4", 2, "C", "compute", 20, 30, args},
        {"tile 4", 1, "D", "compute", 60, 120, args},
        {"tile 4", 0, "E", "compute", 100, 150, args},
        {"tile 4", 1, "F", "compute", 150, 150, args},
    };
    // E first in the file: E and F start the time line (F on a lane of its own, where E ends),
    // A to D wrap to its end (where lanes 0 and 1 are free again).
    const std::vector<Slice> wrapped_expected = {
        {"tile 4", 0, "E", "compute", 0, 50, args},
        {"tile 4", 1, "F", "compute", 50, 50, args},
        {"tile 4", 0, "A", "compute", at(1000), at(1100), args},
        {"tile 4", 1, "B", "compute", at(1010), at(1050), args},
        {"tile 4", 2, "C", "compute", at(1020), at(1030), args},
        {"tile 4", 1, "D", "compute", at(1060), at(1120), args},
    };
    struct Case {
        const char* what;
        const ProfileReport& report;
        const std::vector<Slice>& expected;
    };
    for (const Case& c :
         {Case{"A first", plain, plain_expected}, Case{"E first", r, wrapped_expected}}) {
        for (const auto& f : kFormats) {
            SCOPED_TRACE(std::string(c.what) + " " + f.name);
            Trace trace = exported(f.format, c.report);
            EXPECT_EQ(trace.slices, c.expected);
            EXPECT_EQ(trace.tracks, (std::vector<std::string>{"tile 4", "tile 4", "tile 4"}));
        }
    }
}

// An empty sample never shares its instant with another event of its lane: not with a second
// empty one, not with a sample that starts there, not with one that ends there. Times in ns.
TEST(TraceExport, AnEmptySampleIsAloneOnItsLaneAtItsInstant) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> samples;  // [start, end) in file order
        std::vector<unsigned> lanes;                                   // in time order
    };
    const Case cases[] = {
        {"two empty at the start", {{0, 0}, {0, 0}}, {0, 1}},
        {"empty, then one from the same instant", {{0, 0}, {0, 10}}, {0, 1}},
        {"empty where one ends", {{0, 10}, {10, 10}}, {0, 1}},
        {"empty where one ends and another begins", {{0, 10}, {10, 10}, {10, 20}}, {0, 1, 0}},
        {"empty after a gap", {{0, 10}, {15, 15}, {20, 30}}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        ProfileReport r;
        r.clock_hz = 1'000'000'000;
        r.steps = {step("s", ProfileStepKind::Compute)};
        TileProfile tile{0, {}};
        for (auto [start, end] : c.samples) tile.samples.push_back(CycleSample{0, start, end});
        r.tiles = {tile};
        for (const auto& f : kFormats) {
            SCOPED_TRACE(std::string(c.what) + " " + f.name);
            std::vector<unsigned> lanes;
            for (const Slice& s : exported(f.format, r).slices) lanes.push_back(s.lane);
            EXPECT_EQ(lanes, c.lanes);
        }
        EXPECT_EQ(
            testing::speedscope_import(write(TraceFormat::TraceEvent, r, everything(r))).misplaced,
            0u)
            << c.what;
    }
}

TEST(TraceExport, InvalidUtf8BecomesReplacementCharacters) {
    ProfileReport r;
    r.clock_hz = 1'000'000'000;
    r.steps = {step("op\xff", ProfileStepKind::Compute, "k\xc3", 0, 0, {{"n\xe2\x82", "v\x80"}})};
    r.tiles = {TileProfile{1, {CycleSample{0, 0, 10}}}};
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.name);
        Trace trace = exported(f.format, r);
        ASSERT_EQ(trace.slices.size(), 1u);
        EXPECT_EQ(trace.slices[0].name, "op\xEF\xBF\xBD");
        EXPECT_EQ(trace.slices[0].args,
                  "phase=0 epoch=0 kernel=k\xEF\xBF\xBD n\xEF\xBF\xBD=v\xEF\xBF\xBD");
    }
}

// The selection keeps steps by kind, kernel, operation, phase and metadata, and tiles by number.
TEST(TraceExport, OnlySelectedSamplesAreWritten) {
    struct Case {
        const char* what;
        profile::Query query;
        std::vector<std::string> names;  // the slices written, in order
    };
    profile::Query by_kind, by_tile, by_metadata, by_phase_and_operation, nothing;
    by_kind.kind = profile::StepKind::Synchronization;
    by_tile.tiles = {7};
    by_metadata.metadata = {{"note", "b"}};
    by_phase_and_operation.phases = {1, 2};
    by_phase_and_operation.operation_contains = "hi";
    nothing.kernel = "absent";
    const Case cases[] = {
        {"kind", by_kind, {"sync", "sync"}},
        {"tile", by_tile, {"sync"}},
        {"metadata", by_metadata, {"conv2d_fwd"}},
        {"phase and operation", by_phase_and_operation, {"say \"hi\"\n\t\\"}},
        {"nothing", nothing, {}},
    };
    for (const auto& c : cases) {
        for (const auto& f : kFormats) {
            SCOPED_TRACE(std::string(c.what) + " " + f.name);
            ProfileReport r = two_tiles();
            ExportSummary summary;
            Trace trace =
                read(f.format, write(f.format, r, export_selection(r, c.query), &summary));
            std::vector<std::string> names;
            for (const Slice& s : trace.slices) names.push_back(s.name);
            EXPECT_EQ(names, c.names);
            EXPECT_EQ(summary.samples, c.names.size());
            EXPECT_EQ(trace.device, "ZOR device");
        }
    }
}

// An empty profile and an empty selection still give a whole trace: the device, no tracks.
TEST(TraceExport, NothingToWriteIsAValidEmptyTrace) {
    ProfileReport empty;
    profile::Query nothing;
    nothing.kernel = "absent";
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.name);
        for (const ProfileReport& r : {empty, two_tiles()}) {
            Trace trace = read(f.format, write(f.format, r, export_selection(r, nothing)));
            EXPECT_EQ(trace.device, "ZOR device");
            EXPECT_TRUE(trace.tracks.empty());
            EXPECT_TRUE(trace.slices.empty());
        }
    }
}

// The output fails after some bytes: the writer stops and reports that failure.
TEST(TraceExport, AFailingOutputStopsTheExportWithItsError) {
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.name);
        ProfileReport r = two_tiles();
        int flushes = 0;
        TraceOutput output(
            [&](std::string_view) -> std::expected<void, OsError> {
                ++flushes;
                return std::unexpected(OsError(ENOSPC));
            },
            16);
        auto written = write_trace(f.format, r, everything(r), output);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code(), ENOSPC);
        EXPECT_EQ(flushes, 1);
    }
}

// The importer model itself: complete events whose ends, added up in floating point, pass the
// next start (11.362 + 2.162 is 13.524000000000001) nest the next sample in that one; the same
// times as begin and end events with the very text of each time do not.
TEST(ImporterModel, SeesCompleteEventsNestWhereTheirSumsOvershoot) {
    const std::string head = R"({"traceEvents":[)";
    const std::string tail = R"(],"displayTimeUnit":"ns"})";
    const std::string complete =
        head +
        R"({"name":"a","ph":"X","pid":1,"tid":1,"ts":0,"dur":11.362,"args":{"n":1}},)"
        R"({"name":"b","ph":"X","pid":1,"tid":1,"ts":11.362,"dur":2.162,"args":{"n":2}},)"
        R"({"name":"c","ph":"X","pid":1,"tid":1,"ts":13.524,"dur":1,"args":{"n":3}})" +
        tail;
    auto nested = testing::speedscope_import(complete);
    EXPECT_EQ(nested.slices, 3u);
    EXPECT_EQ(nested.misplaced, 2u);  // b never closes, c opens inside it

    const std::string begin_end =
        head +
        R"({"name":"a","ph":"B","pid":1,"tid":1,"ts":0,"args":{"n":1}},)"
        R"({"name":"a","ph":"E","pid":1,"tid":1,"ts":11.362,"args":{"n":1}},)"
        R"({"name":"b","ph":"B","pid":1,"tid":1,"ts":11.362,"args":{"n":2}},)"
        R"({"name":"b","ph":"E","pid":1,"tid":1,"ts":13.524,"args":{"n":2}},)"
        R"({"name":"c","ph":"B","pid":1,"tid":1,"ts":13.524,"args":{"n":3}},)"
        R"({"name":"c","ph":"E","pid":1,"tid":1,"ts":14.524,"args":{"n":3}})" +
        tail;
    auto exact = testing::speedscope_import(begin_end);
    EXPECT_EQ(exact.slices, 3u);
    EXPECT_EQ(exact.misplaced, 0u);
}

// A generated profile like a compiled program's: tiles repeating a few hundred steps, samples
// that touch, gaps, overlaps, empty samples, a clock whose nanoseconds are not whole, counters
// that wrap. Every sample lands where it belongs in the importer's model.
ProfileReport generated(std::uint64_t seed, std::size_t tiles, std::size_t samples) {
    std::mt19937_64 rng(seed);
    ProfileReport r;
    r.clock_hz = 1'850'000'000;
    const char* ops[] = {"matmul", "softmax", "gelu", "add"};
    for (std::uint32_t i = 0; i < 40; ++i) {
        r.steps.push_back(step(ops[i % 4], static_cast<ProfileStepKind>(i % 4),
                               "k" + std::to_string(i % 3), i / 8, i % 2,
                               {{"layer", std::to_string(i % 5)}}));
    }
    for (std::uint32_t t = 0; t < tiles; ++t) {
        TileProfile tile{t, {}};
        std::uint32_t at = static_cast<std::uint32_t>(rng());
        for (std::size_t n = 0; n < samples; ++n) {
            const std::uint32_t kind = rng() % 10;
            const std::uint32_t length =
                kind == 0 ? 0 : 1 + static_cast<std::uint32_t>(rng() % 5000);
            // Mostly touching, sometimes a gap, sometimes overlapping the one before.
            const std::uint32_t start = kind == 1 ? at + 100 : kind == 2 ? at - length / 2 : at;
            // A step repeats itself now and then, as a loop over one kernel does.
            const std::uint32_t s = kind == 3 && !tile.samples.empty()
                                        ? tile.samples.back().step
                                        : static_cast<std::uint32_t>(rng() % 40);
            tile.samples.push_back(CycleSample{s, start, start + length});
            at = std::max(at, start + length);
        }
        r.tiles.push_back(std::move(tile));
    }
    return r;
}

TEST(TraceExport, TheImporterPlacesEverySampleOfAGeneratedProfile) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        ProfileReport r = generated(seed, 4, 100);
        const std::string json = write(TraceFormat::TraceEvent, r, everything(r));
        auto check = testing::speedscope_import(json);
        EXPECT_EQ(check.slices, 400u);
        EXPECT_EQ(check.misplaced, 0u) << ::testing::PrintToString(check.examples);
        // And the file reads back as the samples it was made of.
        EXPECT_EQ(testing::read_trace_event(json).slices.size(), 400u);
    }
}

}  // namespace
}  // namespace zor::cli
