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
#include "profile/query.h"

namespace zor::profile {
namespace {

namespace schema = package::schema;

struct StepValue {
    std::uint32_t phase;
    std::uint32_t epoch;
    std::uint16_t kind;
    std::string operation;
    std::string kernel;
    std::vector<std::pair<std::string, std::string>> metadata;
};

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

void set_step(schema::ProfileStep::Builder b, const StepValue& v) {
    b.setPhase(v.phase);
    b.setEpoch(v.epoch);
    b.setKind(static_cast<schema::StepKind>(v.kind));
    b.setOperation(v.operation);
    b.setKernel(v.kernel);
    auto md = b.initMetadata(static_cast<unsigned>(v.metadata.size()));
    for (std::size_t k = 0; k < v.metadata.size(); ++k) {
        md[k].setName(v.metadata[k].first);
        md[k].setValue(v.metadata[k].second);
    }
}

// A random profile in segments of `segment_words`. With `odd`, the last tile's samples are a
// list of bare words, which the library reads as samples without steps and the in-place
// reading leaves to it.
package::MessageWords random_profile(std::mt19937_64& rng, unsigned segment_words,
                                     bool odd = false) {
    const auto steps = random_steps(rng, 1 + rng() % 12);
    capnp::MallocMessageBuilder message(segment_words, capnp::AllocationStrategy::FIXED_SIZE);
    auto root = message.initRoot<schema::Profile>();
    root.setSchemaVersion(2);
    root.setClockHz(rng() % 3 == 0 ? 0 : 1'000'000'000);
    const unsigned tiles = 1 + static_cast<unsigned>(rng() % 12);
    auto out = root.initTiles(tiles);
    for (unsigned t = 0; t < tiles; ++t) {
        // Tile numbers repeat now and then: a group by tile meets one tile in two parts.
        out[t].setPhysicalTile(static_cast<std::uint32_t>(rng() % 8));
        const unsigned n = static_cast<unsigned>(rng() % 60);
        if (odd && t + 1 == tiles) {
            capnp::AnyStruct::Builder any(out[t]);
            auto words = any.getPointerSection()[0].initAs<capnp::List<std::uint64_t>>(n + 1);
            for (unsigned i = 0; i <= n; ++i) words.set(i, rng());
            continue;
        }
        auto samples = out[t].initSamples(n);
        // Cycles near the counter's wrap now and then.
        std::uint32_t cycle = rng() % 4 == 0 ? 0xffff'ff00u : static_cast<std::uint32_t>(rng());
        for (unsigned i = 0; i < n; ++i) {
            cycle += static_cast<std::uint32_t>(rng() % 50);
            samples[i].setStartCycle(cycle);
            samples[i].setEndCycle(cycle + static_cast<std::uint32_t>(rng() % 80));
            if (rng() % 10 != 0) set_step(samples[i].initStep(), steps[rng() % steps.size()]);
        }
    }
    auto flat = capnp::messageToFlatArray(message);
    auto bytes = flat.asBytes();
    return package::message_words_from_bytes(
        std::string_view(reinterpret_cast<const char*>(bytes.begin()), bytes.size()));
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
