// The query built by the reading threads against the query of the library's report: random
// profiles in several segments (far pointers included), read in place by one thread and by
// several, and a profile the in-place reading gives up on halfway, which the library reads
// again. Every query report must be the one `query` gives, field for field.

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "package/profile.capnp.h"
#include "package/profile_in_place.h"
#include "package/profile_test_support.h"
#include "profile/query.h"

namespace zor::profile {
namespace {

namespace schema = package::schema;
using package::testing::set_step;
using package::testing::StepValue;

// A few kernels, operations and phases, so that groups span steps and tiles and the threads'
// parts meet the same groups.
std::vector<StepValue> random_steps(std::mt19937_64& rng, std::size_t n) {
    static const char* const kKernels[] = {"", "matmul", "softmax", "reduce"};
    static const char* const kOperations[] = {"load", "matmul/tile", "sync", "store x"};
    std::vector<StepValue> steps(n);
    for (auto& s : steps) {
        s.phase = static_cast<std::uint32_t>(rng() % 4);
        s.epoch = static_cast<std::uint32_t>(rng() % 2);
        s.kind = static_cast<std::uint16_t>(rng() % 4);
        s.operation = kOperations[rng() % 4];
        s.kernel = kKernels[rng() % 4];
        if (rng() % 2) s.metadata.emplace_back("dtype", rng() % 2 ? "f16" : "f32");
        if (rng() % 3 == 0) s.metadata.emplace_back("layer", std::to_string(rng() % 3));
    }
    return steps;
}

// A random profile in segments of `segment_words`; with `odd`, a last tile of bare words, which
// the library reads as samples without steps and the in-place reading leaves to it.
package::MessageWords random_profile(std::mt19937_64& rng, unsigned segment_words,
                                     bool odd = false) {
    const auto steps = random_steps(rng, 1 + rng() % 12);
    return package::testing::random_profile(rng, segment_words, steps,
                                            {.max_samples = 60,
                                             .bare_words_last_tile = odd,
                                             .zero_clock_sometimes = true,
                                             .cycles_near_wrap = true});
}

// One query of every grouping, each sort, and each filter.
std::vector<Query> queries() {
    std::vector<Query> out;
    for (GroupBy g : {GroupBy::Kind, GroupBy::Kernel, GroupBy::Operation, GroupBy::Phase,
                      GroupBy::Tile, GroupBy::Metadata}) {
        Query q;
        q.group_by = g;
        q.metadata_key = "dtype";
        q.sample_limit = 7;
        out.push_back(q);
    }
    Query q;
    q.sort_by = SortBy::Name;
    q.kind = package::ProfileStepKind::Compute;
    q.limit = 2;
    out.push_back(q);
    q = {};
    q.sort_by = SortBy::Samples;
    q.operation_contains = "matmul";
    q.tiles = {1, 3, 4};
    q.sample_limit = 1000;
    out.push_back(q);
    q = {};
    q.sort_by = SortBy::MaximumCycles;
    q.phases = {0, 2};
    q.metadata = {{"dtype", "f16"}};
    q.kernel = "matmul";
    q.sample_limit = 3;
    out.push_back(q);
    q = {};
    q.sort_by = SortBy::WorkCycles;
    q.group_by = GroupBy::Phase;
    q.at_offset = 40;
    q.sample_limit = 5;
    out.push_back(q);
    return out;
}

TEST(QueryBuilderTest, ReadingThreadsBuildTheReportTheLibrarysReportGives) {
    std::mt19937_64 rng(341);
    const std::vector<Query> all = queries();
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const auto words = random_profile(rng, 16 + static_cast<unsigned>(rng() % 200));
        const auto library = package::ProfileReport::read_with_library(words.words());
        ASSERT_TRUE(library) << library.error().display();
        for (std::size_t k = 0; k < all.size(); ++k) {
            SCOPED_TRACE(k);
            const QueryReport expected = query(*library, all[k]);
            for (unsigned threads : {1u, 2u, 3u, 7u}) {
                SCOPED_TRACE(threads);
                QueryBuilder builder(all[k]);
                package::InPlaceReading how;
                how.threads = threads;
                how.min_samples_per_thread = 1;  // small profiles still take several threads
                how.visitor = &builder;
                ASSERT_TRUE(package::read_profile_in_place(words.words(), how));
                EXPECT_EQ(std::move(builder).report(), expected);
            }
        }
        if (HasFailure()) break;
    }
}

// Groups of more samples than the parts copy into one list: their order statistics are found
// across the parts' lists, durations of every size.
TEST(QueryBuilderTest, LargeGroupsSpreadOverThreadsKeepTheirStatistics) {
    std::mt19937_64 rng(343);
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<schema::Profile>();
    root.setSchemaVersion(2);
    auto tiles = root.initTiles(4);
    for (unsigned t = 0; t < 4; ++t) {
        tiles[t].setPhysicalTile(t);
        auto samples = tiles[t].initSamples(40000);
        std::uint32_t cycle = 0;
        for (unsigned i = 0; i < 40000; ++i) {
            // Mostly short, some past 2^16 and a few near 2^32.
            const std::uint32_t length = rng() % 50 == 0  ? static_cast<std::uint32_t>(rng())
                                         : rng() % 4 == 0 ? 65536 + rng() % 300000
                                                          : rng() % 5000;
            samples[i].setStartCycle(cycle);
            samples[i].setEndCycle(cycle + length);
            cycle += static_cast<std::uint32_t>(rng() % 3000);
            StepValue v{t % 2, 0, 1, "op", "k", {}};
            set_step(samples[i].initStep(), v);
        }
    }
    auto flat = capnp::messageToFlatArray(message);
    const auto words = package::message_words_from_bytes(std::string_view(
        reinterpret_cast<const char*>(flat.asBytes().begin()), flat.asBytes().size()));
    const auto library = package::ProfileReport::read_with_library(words.words());
    ASSERT_TRUE(library);
    for (GroupBy g : {GroupBy::Kernel, GroupBy::Phase}) {
        Query q;
        q.group_by = g;
        q.sample_limit = 4;
        const QueryReport expected = query(*library, q);
        for (unsigned threads : {2u, 3u, 4u}) {
            SCOPED_TRACE(threads);
            QueryBuilder builder(q);
            package::InPlaceReading how;
            how.threads = threads;
            how.min_samples_per_thread = 1;
            how.visitor = &builder;
            ASSERT_TRUE(package::read_profile_in_place(words.words(), how));
            EXPECT_EQ(std::move(builder).report(), expected);
        }
    }
}

// The in-place reading hands over the tiles before the odd one, then gives up; the library
// reads the whole profile again and the builder starts over with its report.
TEST(QueryBuilderTest, AReadingDoneOverByTheLibraryBuildsTheSameReport) {
    std::mt19937_64 rng(342);
    const std::vector<Query> all = queries();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const auto words = random_profile(rng, 1024, true);
        package::InPlaceReading how;
        ASSERT_FALSE(package::read_profile_in_place(words.words(), how));
        const auto library = package::ProfileReport::read_with_library(words.words());
        ASSERT_TRUE(library) << library.error().display();
        for (const Query& q : all) {
            QueryBuilder builder(q);
            const auto read = package::ProfileReport::read(words.words(), nullptr, &builder);
            ASSERT_TRUE(read);
            EXPECT_EQ(*read, *library);
            EXPECT_EQ(std::move(builder).report(), query(*library, q));
        }
    }
}

}  // namespace
}  // namespace zor::profile
