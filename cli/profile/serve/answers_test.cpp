// profile-serve's answers, without a socket: every route against the slow model on random
// profiles, and the parameter checks.

#include "cli/profile/serve/answers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "cli/profile/page_tables.h"
#include "cli/profile/serve/timeline_encoding.h"
#include "tests/support/timeline_model.h"

namespace zor::cli {
namespace {

using testing::TimelineModel;

// Parameters reach the answers as text, so every number is written in decimal before it is passed
// in.
std::string as_text(std::uint64_t v) {
    return std::to_string(v);
}

// For each case of kTimelineCases, four random profiles are served, and every route's answer is
// checked against the slow TimelineModel built from the same report and the same page tables'
// steps.
TEST(ServeAnswers, EveryRouteAgreesWithTheModelOnRandomProfiles) {
    // A fixed seed makes a failing profile the same on every run.
    std::mt19937 rng(2021);
    for (const auto& c : testing::kTimelineCases) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            package::ProfileReport report = testing::random_timeline_report(c, rng);
            // Each round has its own clock rate, so a clockHz that does not come from the report
            // would not match in every round.
            report.clock_hz = 1000 + static_cast<std::uint64_t>(round);
            const PageTables tables = page_tables(report);
            const TimelineModel model(report, timeline_steps(tables));
            // Built from the report alone, so the served profile builds its own page tables and
            // indexes, independently of the model's.
            const ServedProfile served(report);
            // The full end bounds every window and offset asked for below; both the windows and
            // the times assume it is at least 1.
            const std::uint64_t f = model.full_end;
            // Beyond the report: at most 12 bytes a sample, and a few words a tile.
            EXPECT_LE(served.index_bytes(),
                      4096 + 96 * report.tiles.size() + 12 * report.sample_count());

            // /api/profile takes no parameters and describes the whole profile in one JSON object.
            const auto profile = served.answer("/api/profile", {});
            ASSERT_EQ(profile.status, 200);
            EXPECT_EQ(profile.content_type, "application/json; charset=utf-8");
            const auto json = nlohmann::json::parse(profile.body);
            EXPECT_EQ(json["clockHz"], report.clock_hz);
            EXPECT_EQ(json["tileCount"], report.tiles.size());
            EXPECT_EQ(json["sampleCount"], report.sample_count());
            EXPECT_EQ(json["fullEnd"], f);
            EXPECT_EQ(json["tiles"].get<std::vector<std::uint32_t>>(), model.tiles);
            EXPECT_EQ(json["steps"].size(), tables.steps.size());
            // Each step's figures are an array of six numbers in this order: count, total, longest
            // duration, and the row, index and offset of that longest sample.
            const auto figures = model.step_totals();
            ASSERT_EQ(json["figures"].size(), figures.size());
            for (std::size_t s = 0; s < figures.size(); ++s) {
                const auto& m = figures[s];
                EXPECT_EQ(json["figures"][s],
                          nlohmann::json({m.count, m.total, m.longest_duration, m.longest_row,
                                          m.longest_index, m.longest_offset}))
                    << "step " << s;
            }

            for (std::uint32_t width : {1u, 13u, 100u}) {
                const auto a = served.answer("/api/overview", {{"width", as_text(width)}});
                ASSERT_EQ(a.status, 200);
                // The overview body is raw doubles, four for each pixel column: width 13 gives 52
                // doubles, 416 bytes.
                ASSERT_EQ(a.body.size(), 4 * width * sizeof(double));
                std::vector<double> got(4 * width);
                // The bytes are copied out rather than read in place, so nothing depends on how
                // the body's storage is aligned.
                std::memcpy(got.data(), a.body.data(), a.body.size());
                const auto want = model.overview(width);
                for (std::size_t i = 0; i < got.size(); ++i)
                    EXPECT_NEAR(got[i], want[i], 1e-9 * (1 + want[i])) << "width " << width;
            }

            // The whole profile, and the narrowest window at its very end.
            std::vector<std::pair<std::uint64_t, std::uint64_t>> windows = {{0, f}, {f - 1, f}};
            for (int w = 0; w < 4; ++w) {
                // Two random points, ordered, with the end one past the larger: a = 7 and b = 3
                // give the window 3..8, so start is always below end and end never passes f.
                const std::uint64_t a = rng() % f, b = rng() % f;
                windows.push_back({std::min(a, b), std::max(a, b) + 1});
            }
            for (auto [start, end] : windows) {
                for (std::uint64_t width : {1u, 17u}) {
                    // Limit 0 asks for a summary unless no sample touches the window; 4194304 is
                    // the largest limit the parameter check accepts.
                    for (std::uint64_t limit : {0u, 5u, 4194304u}) {
                        SCOPED_TRACE("window " + as_text(start) + ".." + as_text(end) + " width " +
                                     as_text(width) + " limit " + as_text(limit));
                        const auto a = served.answer("/api/timeline", {{"start", as_text(start)},
                                                                       {"end", as_text(end)},
                                                                       {"width", as_text(width)},
                                                                       {"limit", as_text(limit)}});
                        ASSERT_EQ(a.status, 200) << a.body;
                        const auto decoded = decode_timeline(a.body);
                        ASSERT_TRUE(decoded) << decoded.error();
                        const std::size_t rows = model.rows.size();
                        // n counts the samples touching the window over all rows; the header
                        // carries it whatever the mode.
                        std::uint64_t n = 0;
                        for (std::size_t r = 0; r < rows; ++r)
                            n += model.touching(r, start, end).size();
                        // A count equal to the limit still gets samples: n = 5 with limit 5 is
                        // Samples, n = 6 is Summary.
                        const TimelineMode mode =
                            n <= limit ? TimelineMode::Samples : TimelineMode::Summary;
                        // The header names the mode, the number of rows, the width and the sample
                        // count n.
                        EXPECT_EQ(decoded->header,
                                  (TimelineHeader{mode, static_cast<std::uint32_t>(rows),
                                                  static_cast<std::uint32_t>(width),
                                                  static_cast<std::uint32_t>(n)}));
                        ASSERT_EQ(decoded->rows.size(), rows);
                        for (std::size_t r = 0; r < rows; ++r) {
                            std::vector<std::uint32_t> want;
                            if (mode == TimelineMode::Samples) {
                                // In samples mode each touching sample of the row becomes three
                                // numbers (step, offset, duration), in the model's order.
                                for (const auto& s : model.touching(r, start, end))
                                    want.insert(want.end(), {s.step, s.offset, s.duration});
                            } else {
                                // In summary mode a row is what the model paints into its pixel
                                // columns for this window and width.
                                want = model.painted_steps(r, static_cast<std::int64_t>(start),
                                                           static_cast<std::int64_t>(end),
                                                           static_cast<std::int64_t>(width));
                            }
                            EXPECT_EQ(decoded->rows[r], want) << "row " << r;
                        }
                    }
                }
            }

            // Times at both ends, the middle and a random one; f itself is a valid offset even
            // though no sample can still run there.
            for (std::uint64_t time : {std::uint64_t{0}, f / 2, f - 1, f, rng() % f}) {
                SCOPED_TRACE("time " + as_text(time));
                const auto active = model.active(time);
                // A std::map keeps the steps sorted by number, so the expected list is ordered the
                // way it is compared.
                std::map<std::uint32_t, std::uint64_t> steps;
                for (const auto& [row, s] : active) ++steps[s.step];
                nlohmann::json want_steps = nlohmann::json::array();
                for (const auto& [step, count] : steps) want_steps.push_back({step, count});
                const auto a = served.answer("/api/active", {{"offset", as_text(time)}});
                ASSERT_EQ(a.status, 200);
                // The whole answer is compared as JSON: the offset, how many samples are running,
                // and a [step, count] pair for each step that has any.
                EXPECT_EQ(nlohmann::json::parse(a.body),
                          nlohmann::json(
                              {{"offset", time}, {"total", active.size()}, {"steps", want_steps}}));
                // /api/sample is asked for every row: the expected sample is the row's first
                // running one in the model's order, or null when none runs.
                for (std::size_t r = 0; r < model.rows.size(); ++r) {
                    nlohmann::json want = nullptr;
                    for (const auto& [row, s] : active) {
                        // The model lists a row's samples in file order.
                        if (row == r && want.is_null())
                            want = {s.index, s.step, s.offset, s.duration};
                    }
                    const auto one = served.answer(
                        "/api/sample", {{"row", as_text(r)}, {"offset", as_text(time)}});
                    ASSERT_EQ(one.status, 200);
                    EXPECT_EQ(nlohmann::json::parse(one.body),
                              nlohmann::json({{"row", r}, {"offset", time}, {"sample", want}}))
                        << "row " << r;
                }
            }
        }
    }
}

// A summary of enough rows × columns is cut into bands of rows worked on by several threads:
// every row of it, those at the bands' edges included, is still the model's.
TEST(ServeAnswers, LargeSummariesAreTheModelsRowByRow) {
    // A seed of its own, so this test's profiles do not depend on the previous test.
    std::mt19937 rng(77);
    const testing::TimelineCase cases[] = {
        {"sequential", 37, 90, testing::TimelineShape::Sequential},
        {"overlapping", 41, 60, testing::TimelineShape::Overlapping},
        {"wrapping", 29, 40, testing::TimelineShape::Wrapping},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const package::ProfileReport report = testing::random_timeline_report(c, rng);
        const PageTables tables = page_tables(report);
        const TimelineModel model(report, timeline_steps(tables));
        const ServedProfile served(report);
        const std::uint64_t f = model.full_end;
        // With limit 0 below, every answer here must be a summary, so the bands of rows are what
        // gets checked.
        const std::uint64_t width = 9973;  // rows × width is past 2^18 cells
        // The whole profile, and a window from the middle sample of a row on.
        const auto& row =
            *std::max_element(model.rows.begin(), model.rows.end(),
                              [](const auto& a, const auto& b) { return a.size() < b.size(); });
        // The offset of that row's middle sample (index 3 of 7), moved to f - 1 if needed, so the
        // window that starts there is never empty.
        const std::uint64_t at = std::min<std::uint64_t>(row[row.size() / 2].offset, f - 1);
        for (auto [start, end] :
             {std::pair<std::uint64_t, std::uint64_t>{0, f}, {at, std::min(f, at + 4000)}}) {
            const auto a = served.answer("/api/timeline", {{"start", as_text(start)},
                                                           {"end", as_text(end)},
                                                           {"width", as_text(width)},
                                                           {"limit", "0"}});
            ASSERT_EQ(a.status, 200) << a.body;
            const auto decoded = decode_timeline(a.body);
            ASSERT_TRUE(decoded) << decoded.error();
            const std::size_t rows = model.rows.size();
            ASSERT_EQ(decoded->header.mode, TimelineMode::Summary);
            ASSERT_EQ(decoded->rows.size(), rows);
            for (std::size_t r = 0; r < rows; ++r) {
                // Every row is compared in full, so a row lost or repeated where two bands meet
                // would show.
                EXPECT_EQ(decoded->rows[r], model.painted_steps(r, static_cast<std::int64_t>(start),
                                                                static_cast<std::int64_t>(end),
                                                                static_cast<std::int64_t>(width)))
                    << "row " << r << " window " << start << ".." << end;
            }
        }
    }
}

// A small fixed profile: two tiles, the full end 300.
package::ProfileReport small_report() {
    package::ProfileReport report;
    // One step, so the step number 0 used by every sample exists.
    report.steps.resize(1);
    // Tile 4 is listed before tile 2; the row order is checked at the end of the bad-request test.
    report.tiles = {{4, {{0, 100, 200}, {0, 200, 400}}}, {2, {{0, 0, 50}}}};
    return report;
}

// Every case must be a 400 in plain text, its body the reason followed by a newline.
TEST(ServeAnswers, MalformedOrOutOfRangeParametersAreBadRequests) {
    const ServedProfile served(small_report());
    struct Case {
        const char* path;
        ServeParams params;
        const char* reason;
    };
    // As the cases show, a sign, a space, an empty value, hex and anything past 64 bits
    // (18446744073709551616 is 2^64) are all not decimal, rather than out of range.
    const Case cases[] = {
        {"/", {{"x", "1"}}, "unknown parameter"},
        {"/api/profile", {{"width", "1"}}, "unknown parameter"},
        {"/api/overview", {}, "width is missing"},
        {"/api/overview", {{"width", "0"}}, "width is out of range 1..16384"},
        {"/api/overview", {{"width", "16385"}}, "width is out of range 1..16384"},
        {"/api/overview", {{"width", "+5"}}, "width is not a decimal number"},
        {"/api/overview", {{"width", "5 "}}, "width is not a decimal number"},
        {"/api/overview", {{"width", ""}}, "width is not a decimal number"},
        {"/api/overview", {{"width", "0x10"}}, "width is not a decimal number"},
        {"/api/overview", {{"width", "99999999999999999999999"}}, "width is not a decimal number"},
        {"/api/overview", {{"width", "18446744073709551616"}}, "width is not a decimal number"},
        {"/api/overview", {{"width", "5"}, {"width", "5"}}, "width given twice"},
        {"/api/timeline", {{"start", "0"}, {"end", "300"}}, "width is missing"},
        {"/api/timeline",
         {{"start", "10"}, {"end", "10"}, {"width", "5"}},
         "start must be below end"},
        {"/api/timeline",
         {{"start", "20"}, {"end", "10"}, {"width", "5"}},
         "start must be below end"},
        // A window past the end of the profile.
        {"/api/timeline",
         {{"start", "0"}, {"end", "301"}, {"width", "5"}},
         "end is out of range 1..300"},
        {"/api/timeline",
         {{"start", "301"}, {"end", "300"}, {"width", "5"}},
         "start is out of range 0..300"},
        {"/api/timeline",
         {{"start", "0"}, {"end", "300"}, {"width", "5"}, {"limit", "4194305"}},
         "limit is out of range 0..4194304"},
        {"/api/timeline",
         {{"start", "0"}, {"end", "300"}, {"width", "5"}, {"top", "1"}},
         "unknown parameter"},
        {"/api/active", {{"offset", "301"}}, "offset is out of range 0..300"},
        {"/api/active", {{"offset", "-1"}}, "offset is not a decimal number"},
        {"/api/sample", {{"row", "2"}, {"offset", "0"}}, "row is out of range 0..1"},
        {"/api/sample", {{"offset", "0"}}, "row is missing"},
    };
    // All cases run against one profile, so a refused request must leave nothing behind for the
    // next.
    for (const auto& c : cases) {
        const auto a = served.answer(c.path, c.params);
        EXPECT_EQ(a.status, 400) << c.path << " " << c.reason;
        EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(a.body, std::string(c.reason) + "\n") << c.path;
    }
    // Routes match exactly: a trailing slash, another case, an extra segment or an empty path is
    // not found.
    for (const char* path :
         {"/index.html", "/api", "/api/profile/", "/API/profile", "//", "/api/timeline/x", ""}) {
        EXPECT_EQ(served.answer(path, {}).status, 404) << path;
    }
    // The edges of the ranges are accepted.
    EXPECT_EQ(served.answer("/api/timeline", {{"start", "299"}, {"end", "300"}, {"width", "16384"}})
                  .status,
              200);
    // An offset equal to the full end is accepted, as the range 0..300 above says.
    EXPECT_EQ(served.answer("/api/active", {{"offset", "300"}}).status, 200);
    // Rows are sorted by physical tile: row 0 is tile 2; tile 4's samples have ended at 300.
    EXPECT_EQ(served.answer("/api/sample", {{"row", "0"}, {"offset", "49"}}).body,
              R"({"row":0,"offset":49,"sample":[0,0,0,50]})");
    // At offset 300 no sample of row 1 is running, so the sample is null rather than a 404.
    EXPECT_EQ(served.answer("/api/sample", {{"row", "1"}, {"offset", "300"}}).body,
              R"({"row":1,"offset":300,"sample":null})");
}

// The root path answers with the viewer page exactly as render_served_page() builds it, in HTML.
TEST(ServeAnswers, PageIsTheServedViewer) {
    const ServedProfile served(small_report());
    const auto page = served.answer("/", {});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(page.body, render_served_page());
}

}  // namespace
}  // namespace zor::cli
