/*
 * Runs the profile-query command. It builds a query from the selection and the sample limit, feeds
 * it to a builder that gathers groups while the report is read, and prints the builder's result as
 * JSON or as text.
 */
#include <fmt/format.h>

#include "cli/handlers.h"
#include "cli/inputs.h"
#include "cli/profile/selection.h"
#include "package/profile_report.h"
#include "profile/query.h"
#include "profile/report_output.h"

namespace zor::cli {

HandlerResult run_profile_query(const ProfileQuery& command) {
    profile::Query query = make_query(command.selection);
    query.sample_limit = command.samples;
    // The groups are built by the reading threads as they read.
    profile::QueryBuilder builder(std::move(query));
    // The report is checked only for failure. The printed result comes from the builder, which is
    // filled during this read.
    auto report = read_profile_report(command.profile, &builder);
    if (!report) return std::unexpected(report.error());
    auto result = std::move(builder).report();
    if (command.json) {
        fmt::print("{}\n", profile::query_report_json(result));
    } else {
        fmt::print("{}", profile::query_report_text(result));
    }
    return {};
}

}  // namespace zor::cli
