#include <fmt/format.h>

#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "cli/handlers.h"
#include "cli/inputs.h"
#include "cli/profile/selection.h"
#include "profile/compare.h"
#include "profile/query.h"

namespace zor::cli {

namespace {

using QueryResult = std::expected<profile::QueryReport, Error>;

// Reads one profile, its query built by the reading threads. The report goes as soon as it is
// read: only the small query report outlives it. Of two files, a failure names the one it came
// from.
QueryResult query_file(const Path& path, const profile::Query& query) {
    profile::QueryBuilder builder(query);
    auto report = read_profile_report(path, &builder);
    if (!report) return std::unexpected(report.error().context("read " + path.string()));
    return std::move(builder).report();
}

// Both sides at once, the baseline on a thread of its own: reading dominates, and the two
// reads share nothing.
std::pair<QueryResult, QueryResult> query_both(const ProfileCompare& command,
                                               const profile::Query& query) {
    std::optional<QueryResult> baseline;
    try {
        std::jthread reader([&]() { baseline.emplace(query_file(command.baseline, query)); });
        QueryResult profile = query_file(command.profile, query);
        reader.join();
        return {std::move(*baseline), std::move(profile)};
    } catch (const std::system_error&) {
        // No thread to be had: one after the other gives the same result.
    }
    QueryResult first = query_file(command.baseline, query);
    return {std::move(first), query_file(command.profile, query)};
}

// One cause per group (and the span) that grew too much, each in the report's words.
Error regressions_error(const std::vector<profile::Regression>& found,
                        const profile::GrowthLimit& gate) {
    std::shared_ptr<const ErrorSource> causes;
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        causes = std::make_shared<MessageError>(it->words, std::move(causes));
    }
    return Error(MessageError(profile::regressions_summary(found, gate), std::move(causes)));
}

}  // namespace

HandlerResult run_profile_compare(const ProfileCompare& command) {
    profile::Query query = make_query(command.selection);
    // Every group of both sides is matched first; the limit applies to the changes.
    query.limit.reset();

    auto [baseline, profile] = query_both(command, query);
    // When both fail, the baseline's error is the one reported.
    if (!baseline) return std::unexpected(baseline.error());
    if (!profile) return std::unexpected(profile.error());

    std::optional<std::size_t> limit;
    if (command.selection.limit != 0) limit = command.selection.limit;
    if (!command.fail_above) {
        auto report = profile::compare(std::move(*baseline), std::move(*profile), limit);
        if (command.json) {
            fmt::print("{}\n", profile::compare_report_json(report));
        } else {
            fmt::print("{}", profile::compare_report_text(report));
        }
        return {};
    }

    // The gate looks at every group, whatever the limit leaves in the report.
    profile::GrowthLimit gate{*command.fail_above,
                              command.min_cycles.value_or(profile::kDefaultMinCycles)};
    auto report = profile::compare(std::move(*baseline), std::move(*profile), std::nullopt);
    auto found = profile::regressions(report, gate);
    profile::limit_groups(report, limit);
    if (command.json) {
        fmt::print("{}\n", profile::compare_report_json(report, gate, found));
    } else {
        fmt::print("{}", profile::compare_report_text(report));
    }
    if (found.empty()) return {};
    return std::unexpected(regressions_error(found, gate));
}

}  // namespace zor::cli
