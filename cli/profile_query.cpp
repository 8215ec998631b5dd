/*
 * Runs the profile-query command. It reads the report, turns the command-line options into the
 * engine's query, runs it, and prints the result as JSON or as text. Three local functions map
 * each command-line enumeration onto the engine's by name. make_query combines them with the
 * filters, and run_profile_query ties reading, querying and printing together.
 */
#include "cli/profile_query.h"

#include <fmt/format.h>

#include "cli/handlers.h"
#include "cli/profile_file.h"
#include "package/profile_report.h"
#include "profile/query.h"
#include "profile/report_output.h"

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
    }
    // Reached only for a value outside the listed enumerators, which falls back to grouping by
    // kernel.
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
    // Reached only for a value outside the listed enumerators, which falls back to sorting by
    // phase cycles.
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
    return profile::StepKind::Exchange;
}

}  // namespace

profile::Query make_query(const ProfileQuery& command) {
    profile::Query query;
    query.group_by = group_by(command.group_by);
    query.sort_by = sort_by(command.sort_by);
    // The kind filter is set only when the option was given; otherwise the query's kind is left
    // untouched.
    if (command.kind) query.kind = step_kind(*command.kind);
    query.kernel = command.kernel;
    query.operation_contains = command.operation_contains;
    query.tiles.insert(command.tile.begin(), command.tile.end());
    query.phases.insert(command.phase.begin(), command.phase.end());
    // A limit of 0 means no limit, so query.limit keeps the value the query type starts with.
    if (command.limit != 0) query.limit = command.limit;
    return query;
}

HandlerResult run_profile_query(const ProfileQuery& command) {
    auto report = read_profile_report(command.profile);
    if (!report) return std::unexpected(report.error());

    auto result = profile::query(*report, make_query(command));
    // JSON gets a line feed added after it, while the text report is printed exactly as the engine
    // returns it.
    if (command.json) {
        fmt::print("{}\n", profile::query_report_json(result));
    } else {
        fmt::print("{}", profile::query_report_text(result));
    }
    return {};
}

}  // namespace zor::cli
