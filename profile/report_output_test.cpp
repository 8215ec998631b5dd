/*
 * Checks both forms of a query report. The JSON form is compared against exact strings for a full
 * and an empty report, and against nlohmann's ordered_json printer for fifty reports drawn from a
 * seeded generator. The text form is compared against exact lines, and against fragments for
 * quoting and for rounding of the span. full_report supplies edge values shared by JSON and text
 * cases. reference rebuilds the same key order by hand, so only layout, number formatting and
 * escaping can differ.
 */
#include "profile/report_output.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

// Fixtures name only the fields a case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zor::profile {
namespace {

// Holds boundary values so that any narrowing, signed or floating conversion would show in the
// printed digits.
QueryReport full_report() {
    QueryReport r;
    r.clock_hz = 1'200'000'000;
    r.tile_count = 2;
    r.sample_count = 5;
    r.matched_sample_count = 4;
    // 2^64−1, the largest unsigned 64-bit value.
    r.profile_span_cycles = 18446744073709551615u;
    r.profile_span_ms = 0.15;
    r.at_offset = 40;
    // Besides 2^32−1 as maximum and 2^32 as last offset, 200/150 has no short decimal form; the
    // expected 1.3333333333333333 pins the digits printed for it.
    r.groups.push_back(GroupSummary{.name = "phase 1/0",
                                    .dimensions = {{"epoch", "0"}, {"phase", "1"}},
                                    .sample_count = 4,
                                    .tile_count = 2,
                                    .phase_count = 1,
                                    .phase_cycles = 150,
                                    .phase_ms = 0.000125,
                                    .work_cycles = 200,
                                    .average_active_tiles = 200.0 / 150.0,
                                    .mean_cycles = 25.0,
                                    .p50_cycles = 20,
                                    .p95_cycles = 30,
                                    .maximum_cycles = 4294967295u,
                                    .first_offset = 0,
                                    .last_offset = 4294967296u});
    r.groups.push_back(GroupSummary{.name = "q\"\\\b\f\n\r\t\x01\x1f\x7f é"});
    // Positional fields, matched by the expected output: physical tile, offset, duration, phase,
    // epoch, kind, operation, kernel, metadata.
    r.samples.push_back(SampleRecord{3, 7, 9, 1, 2, "compute", "op", "", {}});
    // The entry with empty name and value must still be written as its own object.
    r.samples.push_back(
        SampleRecord{4, 0, 1, 0, 0, "idle", "", "k", {{"layer", "enc.0"}, {"", ""}}});
    return r;
}

TEST(QueryReportJson, FullReport) {
    // The raw string is split around 0x7f, which is spliced in as an ordinary escaped literal, so
    // that raw byte can appear in the expectation.
    const char* expected = R"({
  "clockHz": 1200000000,
  "tileCount": 2,
  "sampleCount": 5,
  "matchedSampleCount": 4,
  "profileSpanCycles": 18446744073709551615,
  "profileSpanMs": 0.15,
  "atOffset": 40,
  "groups": [
    {
      "name": "phase 1/0",
      "dimensions": {
        "epoch": "0",
        "phase": "1"
      },
      "sampleCount": 4,
      "tileCount": 2,
      "phaseCount": 1,
      "phaseCycles": 150,
      "phaseMs": 0.000125,
      "workCycles": 200,
      "averageActiveTiles": 1.3333333333333333,
      "meanCycles": 25.0,
      "p50Cycles": 20,
      "p95Cycles": 30,
      "maximumCycles": 4294967295,
      "firstOffset": 0,
      "lastOffset": 4294967296
    },
    {
      "name": "q\"\\\b\f\n\r\t\u0001\u001f)"
                           "\x7f"
                           R"( é",
      "dimensions": {},
      "sampleCount": 0,
      "tileCount": 0,
      "phaseCount": 0,
      "phaseCycles": 0,
      "phaseMs": 0.0,
      "workCycles": 0,
      "averageActiveTiles": 0.0,
      "meanCycles": 0.0,
      "p50Cycles": 0,
      "p95Cycles": 0,
      "maximumCycles": 0,
      "firstOffset": 0,
      "lastOffset": 0
    }
  ],
  "samples": [
    {
      "physicalTile": 3,
      "offset": 7,
      "duration": 9,
      "phase": 1,
      "epoch": 2,
      "kind": "compute",
      "operation": "op",
      "kernel": "",
      "metadata": []
    },
    {
      "physicalTile": 4,
      "offset": 0,
      "duration": 1,
      "phase": 0,
      "epoch": 0,
      "kind": "idle",
      "operation": "",
      "kernel": "k",
      "metadata": [
        {
          "name": "layer",
          "value": "enc.0"
        },
        {
          "name": "",
          "value": ""
        }
      ]
    }
  ]
})";
    EXPECT_EQ(query_report_json(full_report()), expected);
}

// A default report: the missing offset prints as null, empty arrays close on the same line, and a
// zero double prints as 0.0.
TEST(QueryReportJson, EmptyReport) {
    EXPECT_EQ(query_report_json(QueryReport{}), R"({
  "clockHz": 0,
  "tileCount": 0,
  "sampleCount": 0,
  "matchedSampleCount": 0,
  "profileSpanCycles": 0,
  "profileSpanMs": 0.0,
  "atOffset": null,
  "groups": [],
  "samples": []
})");
}

// The same records through a general JSON library's pretty printer, as a second opinion on the
// layout and escapes for many shapes of report.
nlohmann::ordered_json reference(const QueryReport& r) {
    using J = nlohmann::ordered_json;
    J groups = J::array();
    for (const auto& g : r.groups) {
        J dims = J::object();
        for (const auto& [k, v] : g.dimensions) dims[k] = v;
        groups.push_back(J{{"name", g.name},
                           {"dimensions", dims},
                           {"sampleCount", g.sample_count},
                           {"tileCount", g.tile_count},
                           {"phaseCount", g.phase_count},
                           {"phaseCycles", g.phase_cycles},
                           {"phaseMs", g.phase_ms},
                           {"workCycles", g.work_cycles},
                           {"averageActiveTiles", g.average_active_tiles},
                           {"meanCycles", g.mean_cycles},
                           {"p50Cycles", g.p50_cycles},
                           {"p95Cycles", g.p95_cycles},
                           {"maximumCycles", g.maximum_cycles},
                           {"firstOffset", g.first_offset},
                           {"lastOffset", g.last_offset}});
    }
    J samples = J::array();
    for (const auto& s : r.samples) {
        J metadata = J::array();
        for (const auto& m : s.metadata)
            metadata.push_back(J{{"name", m.name}, {"value", m.value}});
        samples.push_back(J{{"physicalTile", s.physical_tile},
                            {"offset", s.offset},
                            {"duration", s.duration},
                            {"phase", s.phase},
                            {"epoch", s.epoch},
                            {"kind", s.kind},
                            {"operation", s.operation},
                            {"kernel", s.kernel},
                            {"metadata", metadata}});
    }
    // Keys are inserted in the order query_report_json writes them. ordered_json keeps insertion
    // order, so dump compares key order as well as values.
    J out = J::object();
    out["clockHz"] = r.clock_hz;
    out["tileCount"] = r.tile_count;
    out["sampleCount"] = r.sample_count;
    out["matchedSampleCount"] = r.matched_sample_count;
    out["profileSpanCycles"] = r.profile_span_cycles;
    out["profileSpanMs"] = r.profile_span_ms;
    // Both branches are wrapped in J because the conditional needs one type for an integer and a
    // null.
    out["atOffset"] = r.at_offset ? J(*r.at_offset) : J(nullptr);
    out["groups"] = groups;
    out["samples"] = samples;
    return out;
}

TEST(QueryReportJson, AgreesWithAGeneralJsonWriter) {
    // A fixed seed makes every round repeatable, so a reported round number names the same report
    // on every run.
    std::mt19937_64 rng(11);
    auto text = [&] {
        // Pieces mix plain ASCII, characters JSON escapes, control bytes, DEL, and UTF-8 sequences
        // of two, three and four bytes. Zero to five of them are joined, so empty strings occur
        // too.
        static const char* pieces[] = {"a",
                                       "Z",
                                       " ",
                                       "\"",
                                       "\\",
                                       "/",
                                       "\n",
                                       "\t",
                                       "\x01",
                                       "\x1f",
                                       "\x7f",
                                       "é",
                                       "\xe2\x82\xac",
                                       "\xf0\x9f\x98\x80"};
        std::string s;
        for (auto n = rng() % 6; n > 0; --n) s += pieces[rng() % std::size(pieces)];
        return s;
    };
    // Fractions without a short decimal form and magnitudes from 2.5e-7 to 1e15, so the two
    // printers must agree on digits and on when an exponent is used.
    const double doubles[] = {0.0, 25.0, 0.15, 1.0 / 3.0, 2.0 / 3.0, 123456.789, 1e-3,  7.5e6,
                              1e5, 2e6,  1e-4, 1e14,      123e12,    1e15,       2.5e-7};
    auto dbl = [&] { return doubles[rng() % std::size(doubles)]; };
    for (int round = 0; round < 50; ++round) {
        QueryReport r;
        r.clock_hz = rng();
        r.tile_count = rng() % 1000;
        r.profile_span_cycles = rng();
        r.profile_span_ms = dbl();
        // On average half the rounds leave at_offset empty, covering both the null and the number
        // branch.
        if (rng() % 2) r.at_offset = rng();
        for (auto n = rng() % 3; n > 0; --n) {
            GroupSummary g{.name = text(),
                           .phase_ms = dbl(),
                           .average_active_tiles = dbl(),
                           .mean_cycles = dbl()};
            for (auto d = rng() % 3; d > 0; --d) g.dimensions[text()] = text();
            g.maximum_cycles = static_cast<std::uint32_t>(rng());
            g.last_offset = rng();
            r.groups.push_back(g);
        }
        for (auto n = rng() % 3; n > 0; --n) {
            // Initializers in a braced list are evaluated left to right, so the rng and text calls
            // follow the seed in the same order on every compiler.
            SampleRecord s{
                static_cast<std::uint32_t>(rng()), rng(), 1, 2, 3, "exchange", text(), text(), {}};
            for (auto m = rng() % 3; m > 0; --m) s.metadata.push_back({text(), text()});
            r.samples.push_back(s);
        }
        // dump(2) indents by two spaces, the layout query_report_json produces. ASSERT stops at
        // the first differing round, and the round number is streamed into the message.
        ASSERT_EQ(query_report_json(r), reference(r).dump(2)) << round;
    }
}

TEST(QueryReportText, HeaderAndGroupLines) {
    auto r = full_report();
    // A plain name replaces the escape-laden one, so the expected lines stay readable.
    r.groups[1].name = "(no kernel)";
    EXPECT_EQ(query_report_text(r),
              "tiles=2 matched=4/5 spanCycles=18446744073709551615 spanMs=0.150000\n"
              "name=\"phase 1/0\" phases=1 tiles=2 samples=4 phaseCycles=150 workCycles=200 "
              "p95=30 max=4294967295\n"
              "name=\"(no kernel)\" phases=0 tiles=0 samples=0 phaseCycles=0 workCycles=0 p95=0 "
              "max=0\n"
              // The listed samples after the groups, names quoted as the group names are.
              "sample tile=3 offset=7 duration=9 phase=1 epoch=2 kind=compute operation=\"op\" "
              "kernel=\"\"\n"
              "sample tile=4 offset=0 duration=1 phase=0 epoch=0 kind=idle operation=\"\" "
              "kernel=\"k\"\n");
    // Quotes and a newline in an operation must come out backslash-escaped inside its quotes, as
    // group names are.
    r.samples[0].operation = "a \"b\"\n";
    EXPECT_NE(query_report_text(r).find(" operation=\"a \\\"b\\\"\\n\" kernel="),
              std::string::npos);
}

TEST(QueryReportText, QuotedNamesAndSpanDigits) {
    struct Case {
        std::string name;
        double span_ms;
        std::string expected;
    } cases[] = {
        {"a\"b\\c", 0.0, "spanMs=0.000000\nname=\"a\\\"b\\\\c\""},
        {std::string("t\tn\nr\r\0x", 8), 1234.5678916,
         "spanMs=1234.567892\nname=\"t\\tn\\nr\\r\\0x\""},
        {"\x01é", 1e-7, "spanMs=0.000000\nname=\"\\u{1}é\""},
        {"", 2.0 / 3.0, "spanMs=0.666667\nname=\"\""},
    };
    for (const auto& c : cases) {
        QueryReport r;
        r.profile_span_ms = c.span_ms;
        r.groups.push_back(GroupSummary{.name = c.name});
        std::string text = query_report_text(r);
        // Appending " phases=0 " checks that the quoted name ends exactly where the group's
        // numbers begin.
        EXPECT_NE(text.find(c.expected + " phases=0 "), std::string::npos) << text;
    }
}

// With no groups and no samples only the header line remains, and the matched count stays at its
// default of zero.
TEST(QueryReportText, NoGroupsGivesOnlyTheHeader) {
    QueryReport r;
    r.sample_count = 12;
    r.tile_count = 3;
    EXPECT_EQ(query_report_text(r), "tiles=3 matched=0/12 spanCycles=0 spanMs=0.000000\n");
}

}  // namespace
}  // namespace zor::profile
