#include <fmt/format.h>

#include "cli/handlers.h"
#include "cli/inputs.h"
#include "cli/profile/selection.h"
#include "package/profile_report.h"
#include "profile/query.h"
#include "profile/report_output.h"

namespace zor::cli {

HandlerResult run_profile_query(const ProfileQuery& command) {
    auto report = read_profile_report(command.profile);
    if (!report) return std::unexpected(report.error());

    profile::Query query = make_query(command.selection);
    query.sample_limit = command.samples;
    auto result = profile::query(*report, query);
    if (command.json) {
        fmt::print("{}\n", profile::query_report_json(result));
    } else {
        fmt::print("{}", profile::query_report_text(result));
    }
    return {};
}

}  // namespace zor::cli
