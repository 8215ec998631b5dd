// profile-serve's answers, without a socket: every route against the slow model on random
// profiles, the parameter checks, and the rules the HTTP side applies to every request.

#include "cli/profile/profile_serve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "cli/profile/page_tables.h"
#include "tests/support/timeline_model.h"

namespace zor::cli {
namespace {

using testing::TimelineModel;

// Reads the body as native-order 32-bit words. Any trailing bytes short of four are dropped, and
// memcpy avoids relying on the string's alignment.
std::vector<std::uint32_t> words(const std::string& body) {
    std::vector<std::uint32_t> out(body.size() / 4);
    std::memcpy(out.data(), body.data(), out.size() * 4);
    return out;
}

std::string decimal(std::uint64_t v) {
    return std::to_string(v);
}

// Each timeline case gets four rounds from a fixed seed, so a failing round comes back on a rerun.
TEST(ServeAnswers, EveryRouteAgreesWithTheModelOnRandomProfiles) {
    std::mt19937 rng(2021);
    for (const auto& c : testing::kTimelineCases) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            package::ProfileReport report = testing::random_timeline_report(c, rng);
            // Rounds get clock rates 1000 to 1003, so clockHz is checked with a different value
            // each round.
            report.clock_hz = 1000 + static_cast<std::uint64_t>(round);
            const PageTables tables = page_tables(report);
            // The model is built from the page tables' steps, while the server is built from the
            // report alone. Their answers must agree even though they come from separate paths.
            const TimelineModel model(report, timeline_steps(tables));
            const ServedProfile served(report);
            const std::uint64_t f = model.full_end;
            // Beyond the report: at most 12 bytes a sample, and a few words a tile.
            EXPECT_LE(served.index_bytes(),
                      4096 + 96 * report.tiles.size() + 12 * report.sample_count());

            // The profile route returns JSON, and each field is compared with the report or the
            // model.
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
            // There is one figure per step, each an array of count, total, and the longest
            // sample's duration, row, index and offset, in that order.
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
                const auto a = served.answer("/api/overview", {{"width", decimal(width)}});
                ASSERT_EQ(a.status, 200);
                // The overview carries four doubles per column. For width 13, that is 52 doubles,
                // or 416 bytes.
                ASSERT_EQ(a.body.size(), 4 * width * sizeof(double));
                std::vector<double> got(4 * width);
                std::memcpy(got.data(), a.body.data(), a.body.size());
                const auto want = model.overview(width);
                for (std::size_t i = 0; i < got.size(); ++i)
                    EXPECT_NEAR(got[i], want[i], 1e-9 * (1 + want[i])) << "width " << width;
            }

            // The windows are the whole profile, its last unit, and four random ones.
            std::vector<std::pair<std::uint64_t, std::uint64_t>> windows = {{0, f}, {f - 1, f}};
            for (int w = 0; w < 4; ++w) {
                const std::uint64_t a = rng() % f, b = rng() % f;
                // Adding 1 to the larger draw keeps start below end, and end at most f. For a = 7
                // and b = 3, the window is 3..8.
                windows.push_back({std::min(a, b), std::max(a, b) + 1});
            }
            for (auto [start, end] : windows) {
                for (std::uint64_t width : {1u, 17u}) {
                    // 4194304 is the largest limit accepted. With limit 0, the sample list is used
                    // only when no sample touches the window.
                    for (std::uint64_t limit : {0u, 5u, 4194304u}) {
                        SCOPED_TRACE("window " + decimal(start) + ".." + decimal(end) + " width " +
                                     decimal(width) + " limit " + decimal(limit));
                        const auto a = served.answer("/api/timeline", {{"start", decimal(start)},
                                                                       {"end", decimal(end)},
                                                                       {"width", decimal(width)},
                                                                       {"limit", decimal(limit)}});
                        ASSERT_EQ(a.status, 200) << a.body;
                        // The header has four words: the form (0 for sample lists, 1 for painted
                        // cells), the row count, the width, and the number of samples touching the
                        // window over all rows.
                        const auto w = words(a.body);
                        const std::size_t rows = model.rows.size();
                        std::uint64_t n = 0;
                        for (std::size_t r = 0; r < rows; ++r)
                            n += model.touching(r, start, end).size();
                        ASSERT_GE(w.size(), 4u);
                        EXPECT_EQ(w[1], rows);
                        EXPECT_EQ(w[2], width);
                        EXPECT_EQ(w[3], n);
                        // The list form has one count per row, then step, offset and duration for
                        // each sample, row after row. With 2 rows and 3 samples, that is 4 + 2 + 9
                        // = 15 words.
                        if (n <= limit) {
                            ASSERT_EQ(w[0], 0u);
                            ASSERT_EQ(w.size(), 4 + rows + 3 * n);
                            std::size_t at = 4 + rows;
                            for (std::size_t r = 0; r < rows; ++r) {
                                std::vector<std::uint32_t> want;
                                for (const auto& s : model.touching(r, start, end))
                                    want.insert(want.end(), {s.step, s.offset, s.duration});
                                EXPECT_EQ(w[4 + r], want.size() / 3) << "row " << r;
                                EXPECT_EQ(
                                    std::vector<std::uint32_t>(
                                        w.begin() + static_cast<std::ptrdiff_t>(at),
                                        w.begin() + static_cast<std::ptrdiff_t>(at + want.size())),
                                    want)
                                    << "row " << r;
                                // `at` moves past this row's samples, so the next row's triples
                                // are read from where this row's stopped.
                                at += want.size();
                            }
                        } else {
                            // Above the limit, each row is painted instead: width step values per
                            // row. With 2 rows at width 17, that is 4 + 34 words.
                            ASSERT_EQ(w[0], 1u);
                            ASSERT_EQ(w.size(), 4 + rows * width);
                            for (std::size_t r = 0; r < rows; ++r) {
                                EXPECT_EQ(
                                    std::vector<std::uint32_t>(
                                        w.begin() + static_cast<std::ptrdiff_t>(4 + r * width),
                                        w.begin() +
                                            static_cast<std::ptrdiff_t>(4 + (r + 1) * width)),
                                    model.painted_steps(r, static_cast<std::int64_t>(start),
                                                        static_cast<std::int64_t>(end),
                                                        static_cast<std::int64_t>(width)))
                                    << "row " << r;
                            }
                        }
                    }
                }
            }

            // The times tried are 0, the middle, the last unit, f itself (which the range
            // accepts), and a random time.
            for (std::uint64_t time : {std::uint64_t{0}, f / 2, f - 1, f, rng() % f}) {
                SCOPED_TRACE("time " + decimal(time));
                const auto active = model.active(time);
                std::map<std::uint32_t, std::uint64_t> steps;
                // std::map keeps the steps in ascending order, so the expected array lists them
                // sorted by step id.
                for (const auto& [row, s] : active) ++steps[s.step];
                nlohmann::json want_steps = nlohmann::json::array();
                for (const auto& [step, count] : steps) want_steps.push_back({step, count});
                const auto a = served.answer("/api/active", {{"offset", decimal(time)}});
                ASSERT_EQ(a.status, 200);
                EXPECT_EQ(nlohmann::json::parse(a.body),
                          nlohmann::json(
                              {{"offset", time}, {"total", active.size()}, {"steps", want_steps}}));
                for (std::size_t r = 0; r < model.rows.size(); ++r) {
                    // A row's expected sample is the first active one of that row in the model's
                    // order, or null when none is active.
                    nlohmann::json want = nullptr;
                    for (const auto& [row, s] : active) {
                        // The model lists a row's samples in file order.
                        if (row == r && want.is_null())
                            want = {s.index, s.step, s.offset, s.duration};
                    }
                    // The sample route is queried for every row at this time, including rows with
                    // nothing active.
                    const auto one = served.answer(
                        "/api/sample", {{"row", decimal(r)}, {"offset", decimal(time)}});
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
    // A fixed seed is used, with three shapes whose sizes are fixed here instead of drawn.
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
        // At this width, 27 rows already pass 2^18 cells: 27 × 9973 = 269271, which is over
        // 262144.
        const std::uint64_t width = 9973;  // rows × width is past 2^18 cells
        // The whole profile, and a window from the middle sample of a row on.
        const auto& row =
            *std::max_element(model.rows.begin(), model.rows.end(),
                              [](const auto& a, const auto& b) { return a.size() < b.size(); });
        // The window starts at the middle sample of the longest row. It is clamped to f - 1, so
        // start stays below end, and the end is capped at f and at most 4000 units on.
        const std::uint64_t at = std::min<std::uint64_t>(row[row.size() / 2].offset, f - 1);
        for (auto [start, end] :
             {std::pair<std::uint64_t, std::uint64_t>{0, f}, {at, std::min(f, at + 4000)}}) {
            const auto a = served.answer("/api/timeline", {{"start", decimal(start)},
                                                           {"end", decimal(end)},
                                                           {"width", decimal(width)},
                                                           {"limit", "0"}});
            ASSERT_EQ(a.status, 200) << a.body;
            const auto w = words(a.body);
            const std::size_t rows = model.rows.size();
            // The whole grid is compared, rows at band edges included, so a band boundary that
            // drops or repeats a row would show up here.
            ASSERT_EQ(w.size(), 4 + rows * width);
            ASSERT_EQ(w[0], 1u);
            for (std::size_t r = 0; r < rows; ++r) {
                const auto row_begin = w.begin() + static_cast<std::ptrdiff_t>(4 + r * width);
                EXPECT_EQ(std::vector<std::uint32_t>(
                              row_begin, row_begin + static_cast<std::ptrdiff_t>(width)),
                          model.painted_steps(r, static_cast<std::int64_t>(start),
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
    // There is a single step, and tile 4 is listed before tile 2. The served rows still put tile 2
    // first, as the checks below rely on.
    report.steps.resize(1);
    report.tiles = {{4, {{0, 100, 200}, {0, 200, 400}}}, {2, {{0, 0, 50}}}};
    return report;
}

// Every case must answer 400 with plain text: the reason and a newline.
TEST(ServeAnswers, MalformedOrOutOfRangeParametersAreBadRequests) {
    const ServedProfile served(small_report());
    struct Case {
        const char* path;
        ServeParams params;
        const char* reason;
    };
    // Overflowing uint64, as 2^64 = 18446744073709551616 does, counts as not a decimal number, not
    // as out of range. So do a sign, a space, hex and an empty value.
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
    // The body must match exactly, so any change to a reason's wording must also change here.
    for (const auto& c : cases) {
        const auto a = served.answer(c.path, c.params);
        EXPECT_EQ(a.status, 400) << c.path << " " << c.reason;
        EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(a.body, std::string(c.reason) + "\n") << c.path;
    }
    // Routes match exactly: case counts, a trailing slash or extra segment gives 404, and so does
    // an empty path.
    for (const char* path :
         {"/index.html", "/api", "/api/profile/", "/API/profile", "//", "/api/timeline/x", ""}) {
        EXPECT_EQ(served.answer(path, {}).status, 404) << path;
    }
    // The edges of the ranges are accepted.
    EXPECT_EQ(served.answer("/api/timeline", {{"start", "299"}, {"end", "300"}, {"width", "16384"}})
                  .status,
              200);
    // An offset equal to the full end, 300, is inside the range.
    EXPECT_EQ(served.answer("/api/active", {{"offset", "300"}}).status, 200);
    // Rows are sorted by physical tile: row 0 is tile 2; tile 4's samples have ended at 300.
    EXPECT_EQ(served.answer("/api/sample", {{"row", "0"}, {"offset", "49"}}).body,
              R"({"row":0,"offset":49,"sample":[0,0,0,50]})");
    // At 300, tile 4's row has nothing active, so the sample is null rather than an error.
    EXPECT_EQ(served.answer("/api/sample", {{"row", "1"}, {"offset", "300"}}).body,
              R"({"row":1,"offset":300,"sample":null})");
}

TEST(ServeAnswers, PageIsTheServedViewer) {
    const ServedProfile served(small_report());
    // The root path serves exactly the text render_served_page returns, as HTML.
    const auto page = served.answer("/", {});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(page.body, render_served_page());
}

// host_allowed takes the Host header, the bound address and the bound port.
TEST(ServeHost, OnlyThisServersNamesWithItsPort) {
    struct Case {
        const char* host;
        const char* address;
        bool allowed;
    };
    // The port must match digit for digit: no sign and no leading zero. IPv6 literals must be
    // bracketed, and a trailing-dot name is refused.
    const Case cases[] = {
        // Loopback: the three names of this machine, always with the port.
        {"127.0.0.1:8123", "127.0.0.1", true},
        {"localhost:8123", "127.0.0.1", true},
        {"LocalHost:8123", "127.0.0.1", true},
        {"[::1]:8123", "127.0.0.1", true},
        {"[0:0:0:0:0:0:0:1]:8123", "127.0.0.1", true},
        {"127.0.0.1:8123", "::1", true},
        {"127.0.0.2:8123", "127.0.0.2", true},
        {"127.0.0.1", "127.0.0.1", false},
        {"127.0.0.1:", "127.0.0.1", false},
        {"127.0.0.1:8124", "127.0.0.1", false},
        {"127.0.0.1:08123", "127.0.0.1", false},
        {"127.0.0.1:+8123", "127.0.0.1", false},
        {"127.0.0.2:8123", "127.0.0.1", false},
        {"evil.example:8123", "127.0.0.1", false},
        {"localhost.:8123", "127.0.0.1", false},
        {"::1:8123", "127.0.0.1", false},
        {"[127.0.0.1]:8123", "127.0.0.1", false},
        {"[::1]8123", "127.0.0.1", false},
        {"", "127.0.0.1", false},
        // A given address: only itself.
        {"192.0.2.7:8123", "192.0.2.7", true},
        {"localhost:8123", "192.0.2.7", false},
        {"127.0.0.1:8123", "192.0.2.7", false},
        {"192.0.2.8:8123", "192.0.2.7", false},
        {"[2001:db8::1]:8123", "2001:db8::1", true},
        {"[2001:db8:0::1]:8123", "2001:db8::1", true},
        {"2001:db8::1:8123", "2001:db8::1", false},
        // A wildcard address: any address literal, never a name.
        {"192.0.2.99:8123", "0.0.0.0", true},
        {"[2001:db8::5]:8123", "::", true},
        {"10.1.2.3:8123", "::", true},
        {"localhost:8123", "0.0.0.0", false},
        {"attacker.example:8123", "0.0.0.0", false},
        {"192.0.2.99:1", "0.0.0.0", false},
        {"1.2.3:8123", "0.0.0.0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_allowed(c.host, c.address, 8123), c.allowed) << c.host << " @ " << c.address;
    }
    // The default port of the scheme may be left out.
    EXPECT_TRUE(host_allowed("localhost", "127.0.0.1", 80));
    EXPECT_FALSE(host_allowed("localhost", "127.0.0.1", 81));
}

// A token matches only when it is equal in full: a prefix, an extension, one changed digit, or the
// same text in upper case are all refused.
TEST(ServeToken, WholeTokenMustMatch) {
    const std::string token = "00112233445566778899aabbccddeeff";
    EXPECT_TRUE(token_matches(token, token));
    // The empty string and 32 zeros are also refused against this token.
    for (const std::string& given :
         {std::string(), token.substr(0, 31), token + "0",
          std::string("00112233445566778899aabbccddeefe"),
          std::string("00112233445566778899AABBCCDDEEFF"), std::string(32, '0')}) {
        EXPECT_FALSE(token_matches(given, token)) << given;
    }
}

// The policy for the served page must carry each of these directives.
TEST(ServePolicy, NothingExternalAndOnlyThePagesOwnScript) {
    const std::string policy = content_security_policy(render_served_page());
    for (const char* part :
         {"default-src 'none'", "connect-src 'self'", "img-src 'none'", "base-uri 'none'",
          "form-action 'none'", "frame-ancestors 'none'", "script-src 'sha256-"}) {
        EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
    }
    // No "http" anywhere means no external origin is named.
    EXPECT_EQ(policy.find("http"), std::string::npos) << policy;
    // Only the script-src directive, up to its ';', is searched for "unsafe".
    const std::size_t script = policy.find("script-src");
    EXPECT_EQ(policy.substr(script, policy.find(';', script) - script).find("unsafe"),
              std::string::npos)
        << policy;
    // The digest names the script's text: another script gets another policy.
    EXPECT_NE(content_security_policy("<script>a()</script>"),
              content_security_policy("<script>b()</script>"));
    // A page with no script gets script-src 'none'.
    EXPECT_NE(content_security_policy("<p>no script</p>").find("script-src 'none'"),
              std::string::npos);
}

}  // namespace
}  // namespace zor::cli
