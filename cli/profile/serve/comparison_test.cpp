// profile-serve --baseline's routes, without a socket: each side answers from its own profile
// and says so.

#include "cli/profile/serve/comparison.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/profile/page_tables.h"

namespace zor::cli {
namespace {

// Two tiles ending at 300 (the profile) and one tile ending at 150 (the baseline).
package::ProfileReport longer() {
    package::ProfileReport report;
    // The two reports have different clock rates, so /api/profile answers taken from the wrong
    // side would not match.
    report.steps.resize(1);
    report.tiles = {{4, {{0, 100, 200}, {0, 200, 400}}}, {2, {{0, 0, 50}}}};
    report.clock_hz = 5;
    return report;
}

package::ProfileReport shorter() {
    package::ProfileReport report;
    report.steps.resize(1);
    report.tiles = {{7, {{0, 10, 160}}}};
    report.clock_hz = 9;
    return report;
}

// The baseline is the shorter profile (one row, ending at 150) and the profile is the longer one;
// the first argument is the baseline.
ServedComparison comparison() {
    return ServedComparison(std::make_unique<ServedProfile>(shorter()),
                            std::make_unique<ServedProfile>(longer()));
}

// Every route is asked both ways, and the answer is compared with what a ServedProfile of the same
// report gives on its own.
TEST(ServeComparison, EachSideAnswersFromItsOwnProfile) {
    const ServedComparison served = comparison();
    const ServedProfile alone_profile(longer());
    const ServedProfile alone_baseline(shorter());
    struct Case {
        std::string route;
        ServeParams params;
    } cases[] = {
        {"overview", {{"width", "7"}}},
        {"timeline", {{"start", "0"}, {"end", "150"}, {"width", "5"}}},
        {"timeline", {{"start", "0"}, {"end", "150"}, {"width", "5"}, {"limit", "0"}}},
        {"sample", {{"row", "0"}, {"offset", "20"}}},
        {"active", {{"offset", "20"}}},
        {"profile", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        // The same case runs for the profile side and then for the baseline side.
        for (const bool baseline : {false, true}) {
            const ServedProfile& alone = baseline ? alone_baseline : alone_profile;
            const ServeAnswer own = alone.answer("/api/" + c.route, c.params);
            const ServeAnswer got =
                served.answer((baseline ? "/api/baseline/" : "/api/") + c.route, c.params);
            EXPECT_EQ(got.status, 200);
            EXPECT_EQ(got.side, baseline ? "baseline" : "profile");
            EXPECT_EQ(got.content_type, own.content_type);
            // Only JSON answers get the side inserted; any other body must be byte for byte the
            // lone profile's.
            if (own.content_type.starts_with("application/json")) {
                // The same answer, the side named first.
                auto json = nlohmann::json::parse(got.body);
                EXPECT_EQ(json["side"], got.side);
                json.erase("side");
                EXPECT_EQ(json, nlohmann::json::parse(own.body));
                // The side is the body's first member, followed by a comma because the rest of the
                // object is not empty.
                EXPECT_EQ(got.body.rfind("{\"side\":\"" + got.side + "\",", 0), 0u) << got.body;
            } else {
                EXPECT_EQ(got.body, own.body);
            }
        }
    }
    // Parameters are checked against each side's own profile.
    EXPECT_EQ(
        served.answer("/api/timeline", {{"start", "0"}, {"end", "300"}, {"width", "5"}}).status,
        200);
    // The window 0..300 fits the profile but not the baseline: the refusal gives the baseline's
    // range and still names its side.
    const auto beyond =
        served.answer("/api/baseline/timeline", {{"start", "0"}, {"end", "300"}, {"width", "5"}});
    EXPECT_EQ(beyond.status, 400);
    EXPECT_EQ(beyond.body, "end is out of range 1..150\n");
    EXPECT_EQ(beyond.side, "baseline");
    // The baseline has a single tile, so row 1 is out of its range even though the profile has
    // that row.
    EXPECT_EQ(served.answer("/api/baseline/sample", {{"row", "1"}, {"offset", "0"}}).status, 400);
}

TEST(ServeComparison, UnknownRoutesAndThePage) {
    const ServedComparison served = comparison();
    // "/api/baseline/" becomes "/api/" and "/api/baseline" lacks the slash, so both reach a side
    // as unknown routes, as do the nested and misplaced ones.
    for (const char* path : {"/api/baseline/", "/api/baseline", "/api/baseline/baseline/profile",
                             "/baseline/api/profile", "/api/profile/baseline", "/x"}) {
        EXPECT_EQ(served.answer(path, {}).status, 404) << path;
    }
    const auto page = served.answer("/", {});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, render_served_page(true));
    EXPECT_EQ(page.body, served.page());
    // The page's own parameter check comes from the profile, so an unknown parameter on it is
    // refused.
    EXPECT_EQ(served.answer("/", {{"x", "1"}}).status, 400);
}

}  // namespace
}  // namespace zor::cli
