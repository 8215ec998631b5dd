// The page's tables built by the reading threads against those of the library's report: random
// profiles in several segments, read in place by one thread and by several, and a profile the
// in-place reading gives up on halfway, which the library reads again. The tables, the served
// profile's answers and the rendered page made from them must be those of page_tables().

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cli/profile/page_tables.h"
#include "cli/profile/serve/answers.h"
#include "package/profile.capnp.h"
#include "package/profile_in_place.h"
#include "package/profile_test_support.h"

namespace zor::cli {
namespace {

namespace schema = package::schema;
using package::testing::set_step;
using package::testing::StepValue;

// Steps that differ in their position in the plan only share a page step; "active" = "false"
// makes compute idle on the page.
std::vector<StepValue> random_steps(std::mt19937_64& rng, std::size_t n) {
    static const char* const kKernels[] = {"", "matmul", "softmax"};
    static const char* const kOperations[] = {"load", "matmul/tile", "store x"};
    std::vector<StepValue> steps(n);
    for (auto& s : steps) {
        s.phase = static_cast<std::uint32_t>(rng() % 3);
        s.epoch = static_cast<std::uint32_t>(rng() % 2);
        s.kind = static_cast<std::uint16_t>(rng() % 4);
        s.operation = kOperations[rng() % 3];
        s.kernel = kKernels[rng() % 3];
        if (rng() % 2) s.metadata.emplace_back("dtype", rng() % 2 ? "f16" : "f32");
        if (rng() % 3 == 0) s.metadata.emplace_back("active", rng() % 2 ? "false" : "true");
    }
    return steps;
}

// A random profile in segments of `segment_words`; with `odd`, a last tile the in-place reading
// leaves to the library.
package::MessageWords random_profile(std::mt19937_64& rng, unsigned segment_words,
                                     bool odd = false) {
    const auto steps = random_steps(rng, 1 + rng() % 16);
    return package::testing::random_profile(
        rng, segment_words, steps,
        {.max_samples = 50, .bare_words_last_tile = odd, .later_tiles_later_steps = true});
}

// What a served profile answers from its tables and indexes.
std::vector<std::string> answers(const ServedProfile& served) {
    std::vector<std::string> out;
    out.push_back(served.answer("/api/profile", {}).body);
    out.push_back(served.answer("/api/overview", {{"width", "97"}}).body);
    const std::string end = std::to_string(served.index().full_end());
    if (served.index().full_end() > 0) {
        out.push_back(
            served.answer("/api/timeline", {{"start", "0"}, {"end", end}, {"width", "64"}}).body);
        out.push_back(served
                          .answer("/api/timeline",
                                  {{"start", "0"}, {"end", end}, {"width", "64"}, {"limit", "0"}})
                          .body);
    }
    out.push_back(served.answer("/api/active", {{"offset", "40"}}).body);
    return out;
}

TEST(PageTablesBuilderTest, ReadingThreadsBuildTheTablesTheLibrarysReportGives) {
    std::mt19937_64 rng(3434);
    for (int round = 0; round < 80; ++round) {
        SCOPED_TRACE(round);
        const auto words = random_profile(rng, 16 + static_cast<unsigned>(rng() % 200));
        const auto other_words = random_profile(rng, 16 + static_cast<unsigned>(rng() % 200));
        const auto library = package::ProfileReport::read_with_library(words.words());
        ASSERT_TRUE(library) << library.error().display();
        const PageTables expected = page_tables(*library);
        const ServedProfile reference(*library);
        const auto expected_answers = answers(reference);
        for (unsigned threads : {1u, 2u, 3u}) {
            SCOPED_TRACE(threads);
            PageTablesBuilder builder;
            package::InPlaceReading how;
            how.threads = threads;
            how.min_samples_per_thread = 1;  // small profiles still take several threads
            how.visitor = &builder;
            auto report = package::read_profile_in_place(words.words(), how);
            ASSERT_TRUE(report);
            PageTables built = std::move(builder).tables();
            EXPECT_EQ(built, expected);
            // The rendered page, alone and compared with another profile read the same way.
            EXPECT_EQ(render_profile_html(*report, built, nullptr, nullptr),
                      render_profile_html(*library));
            PageTablesBuilder other_builder;
            how.visitor = &other_builder;
            const auto other = package::read_profile_in_place(other_words.words(), how);
            ASSERT_TRUE(other);
            const PageTables other_built = std::move(other_builder).tables();
            EXPECT_EQ(render_profile_html(*report, built, &*other, &other_built),
                      render_profile_html(*library, &*other));
            const ServedProfile served(std::move(*report), std::move(built));
            EXPECT_EQ(answers(served), expected_answers);
        }
        if (HasFailure()) break;
    }
}

// The in-place reading hands over the tiles before the odd one, then gives up; the library
// reads the whole profile again and the builder starts over with its report.
TEST(PageTablesBuilderTest, AReadingDoneOverByTheLibraryBuildsTheSameTables) {
    std::mt19937_64 rng(3435);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const auto words = random_profile(rng, 1024, true);
        ASSERT_FALSE(package::read_profile_in_place(words.words(), {}));
        const auto library = package::ProfileReport::read_with_library(words.words());
        ASSERT_TRUE(library) << library.error().display();
        PageTablesBuilder builder;
        const auto read = package::ProfileReport::read(words.words(), nullptr, &builder);
        ASSERT_TRUE(read);
        EXPECT_EQ(std::move(builder).tables(), page_tables(*library));
    }
}

// A report built in memory may name a step past its table: the empty step, as page_tables()
// numbers it, wherever it is first used.
TEST(PageTablesBuilderTest, AStepPastTheTableIsTheEmptyStep) {
    package::ProfileReport report;
    report.steps.resize(2);
    report.steps[0].operation = "load";
    report.steps[1].operation = "store";
    report.tiles = {{0, {{1, 0, 5}, {7, 5, 9}, {1, 9, 12}}}, {1, {{9, 0, 3}, {0, 3, 4}}}};
    PageTablesBuilder builder;
    package::visit_report(report, builder);
    const PageTables built = std::move(builder).tables();
    EXPECT_EQ(built, page_tables(report));
    EXPECT_EQ(built.steps.size(), 3u);
    EXPECT_EQ(built.page_step, (std::vector<std::uint32_t>{2, 0, 1}));
}

}  // namespace
}  // namespace zor::cli
