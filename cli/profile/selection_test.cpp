/*
 * Tests make_query. The first test walks every command-line kind name and checks that the engine's
 * kind it maps to is known by the same name. The second test checks what an empty selection
 * yields, and that every selection field reaches the query. Values that are easily confused with
 * "absent", such as an empty substring and an offset of 0, are set on purpose.
 */
#include "cli/profile/selection.h"

#include <gtest/gtest.h>

#include <string>

namespace zor::cli {
namespace {

// The command line and the profile number the kinds differently: each name must reach the
// engine's kind of the same name.
TEST(ProfileSelection, KindsMapByName) {
    for (const auto& entry : kProfileKindNames) {
        ProfileSelection selection;
        selection.kind = entry.value;
        const profile::Query query = make_query(selection);
        ASSERT_TRUE(query.kind) << entry.name;
        package::ProfileStep step;
        // kind_name takes a step, so a step is built that carries the mapped kind; the cast
        // carries the engine kind's value over to the package's step kind.
        step.kind = static_cast<package::ProfileStepKind>(*query.kind);
        EXPECT_EQ(profile::kind_name(step), entry.name);
    }
}

TEST(ProfileSelection, EveryFieldReachesTheQuery) {
    const profile::Query defaults = make_query(ProfileSelection{});
    EXPECT_EQ(defaults.group_by, profile::GroupBy::Kernel);
    EXPECT_EQ(defaults.sort_by, profile::SortBy::PhaseCycles);
    // An empty selection leaves every optional filter of the query unset.
    EXPECT_FALSE(defaults.kind || defaults.kernel || defaults.operation_contains);
    EXPECT_TRUE(defaults.tiles.empty() && defaults.phases.empty() && defaults.metadata.empty());
    EXPECT_FALSE(defaults.metadata_key || defaults.at_offset);
    // 20 is the selection's own default limit; it is nonzero, so make_query copies it.
    EXPECT_EQ(defaults.limit, 20u);

    ProfileSelection s;
    s.group_by = ProfileGroup::Tile;
    s.sort_by = ProfileSort::Name;
    s.kernel = "k";
    // An empty substring must still arrive as a set value, distinct from no substring filter.
    s.operation_contains = "";
    // The repeated tile 3 checks that duplicates collapse in the query's set.
    s.tile = {3, 1, 3};
    s.phase = {7};
    s.metadata = {{"layer", "enc.0"}, {"dtype", "f16"}};
    // Offset 0 must arrive as set, not be mistaken for an absent offset.
    s.at_offset = 0;
    s.limit = 0;
    const profile::Query q = make_query(s);
    EXPECT_EQ(q.metadata,
              (std::vector<profile::MetadataFilter>{{"layer", "enc.0"}, {"dtype", "f16"}}));
    EXPECT_EQ(q.at_offset, 0u);
    EXPECT_FALSE(q.metadata_key);
    EXPECT_EQ(q.sample_limit, 0u) << "listing samples is the query command's, not the selection's";
    EXPECT_EQ(q.group_by, profile::GroupBy::Tile);
    EXPECT_EQ(q.sort_by, profile::SortBy::Name);
    EXPECT_EQ(q.kernel, "k");
    EXPECT_EQ(q.operation_contains, "");
    EXPECT_EQ(q.tiles, (std::set<std::uint32_t>{1, 3}));
    EXPECT_EQ(q.phases, std::set<std::uint32_t>{7});
    EXPECT_FALSE(q.limit) << "a limit of 0 is none";

    // Metadata grouping is checked separately, since only this selection sets metadata_key.
    ProfileSelection by_metadata;
    by_metadata.group_by = ProfileGroup::Metadata;
    by_metadata.metadata_key = "layer";
    const profile::Query m = make_query(by_metadata);
    EXPECT_EQ(m.group_by, profile::GroupBy::Metadata);
    EXPECT_EQ(m.metadata_key, "layer");
}

}  // namespace
}  // namespace zor::cli
