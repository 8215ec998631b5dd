// Any bytes as a profile report: a PackageError, or a report that a query (grouping and order
// chosen by the input's length) and the HTML data both take, never a crash.
#include <cstdint>
#include <string_view>

#include "cli/profile/page_tables.h"
#include "package/profile_report.h"
#include "profile/query.h"
#include "profile/report_output.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto words = zor::package::message_words_from_bytes(
        std::string_view(reinterpret_cast<const char*>(data), size));
    auto report = zor::package::ProfileReport::read(words);
    if (!report) return 0;
    (void)report->sample_count();

    zor::profile::Query query;
    query.group_by = static_cast<zor::profile::GroupBy>(size % 6);
    query.sort_by = static_cast<zor::profile::SortBy>(size / 6 % 5);
    if (query.group_by == zor::profile::GroupBy::Metadata) query.metadata_key = "layer";
    if (size % 7 == 0) query.at_offset = size;
    query.sample_limit = 3;
    auto result = zor::profile::query(*report, query);
    (void)zor::profile::query_report_json(result);
    (void)zor::profile::query_report_text(result);
    (void)zor::cli::render_profile_data(*report);
    return 0;
}
