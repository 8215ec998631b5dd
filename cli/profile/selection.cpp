/*
 * Turns a parsed command-line profile selection into the engine's profile::Query. Each
 * command-line enumeration is mapped to the engine's enumerator of the same name through a switch,
 * case by case, so the two enumerations may number their values differently. Tile and phase lists
 * are copied into the query's sets, which drop repeats. Metadata pairs become filters in the order
 * given.
 */
#include "cli/profile/selection.h"

namespace zor::cli {

namespace {

profile::GroupBy group_by(ProfileGroup group) {
    switch (group) {
        case ProfileGroup::Kind:
            return profile::GroupBy::Kind;
        case ProfileGroup::Kernel:
            return profile::GroupBy::Kernel;
        case ProfileGroup::Operation:
            return profile::GroupBy::Operation;
        case ProfileGroup::Phase:
            return profile::GroupBy::Phase;
        case ProfileGroup::Tile:
            return profile::GroupBy::Tile;
        case ProfileGroup::Metadata:
            return profile::GroupBy::Metadata;
    }
    // Reached only for a value that matches no case above; grouping then falls back to Kernel.
    return profile::GroupBy::Kernel;
}

profile::SortBy sort_by(ProfileSort sort) {
    switch (sort) {
        case ProfileSort::PhaseCycles:
            return profile::SortBy::PhaseCycles;
        case ProfileSort::WorkCycles:
            return profile::SortBy::WorkCycles;
        case ProfileSort::MaximumCycles:
            return profile::SortBy::MaximumCycles;
        case ProfileSort::Samples:
            return profile::SortBy::Samples;
        case ProfileSort::Name:
            return profile::SortBy::Name;
    }
    // Reached only for a value that matches no case above; sorting then falls back to PhaseCycles.
    return profile::SortBy::PhaseCycles;
}

// By name: the command line lists the kinds in another order than the profile numbers them.
profile::StepKind step_kind(ProfileKind kind) {
    switch (kind) {
        case ProfileKind::Compute:
            return profile::StepKind::Compute;
        case ProfileKind::Exchange:
            return profile::StepKind::Exchange;
        case ProfileKind::Synchronization:
            return profile::StepKind::Synchronization;
        case ProfileKind::Idle:
            return profile::StepKind::Idle;
    }
    // Reached only for a value that matches no case above; the kind then falls back to Exchange.
    return profile::StepKind::Exchange;
}

}  // namespace

profile::Query make_query(const ProfileSelection& selection) {
    profile::Query query;
    query.group_by = group_by(selection.group_by);
    query.sort_by = sort_by(selection.sort_by);
    // With no kind selected, the query's kind stays unset rather than taking any default kind.
    if (selection.kind) query.kind = step_kind(*selection.kind);
    query.kernel = selection.kernel;
    query.operation_contains = selection.operation_contains;
    // A set keeps each tile once, so a selection of {3, 1, 3} reaches the query as {1, 3}.
    query.tiles.insert(selection.tile.begin(), selection.tile.end());
    query.phases.insert(selection.phase.begin(), selection.phase.end());
    for (const auto& [name, value] : selection.metadata)
        query.metadata.push_back(profile::MetadataFilter{name, value});
    query.metadata_key = selection.metadata_key;
    query.at_offset = selection.at_offset;
    // A limit of 0 leaves the query's limit unset, meaning no limit. Any other value is copied,
    // such as the default selection's 20.
    if (selection.limit != 0) query.limit = selection.limit;
    return query;
}

}  // namespace zor::cli
