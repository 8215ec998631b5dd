// Any bytes as a profile report: the in-place reading (on several threads) returns the library's
// report or leaves the message to it, the reader returns the library's report or its error text;
// a report is then taken by a query (grouping and order chosen by the input's length) and the
// HTML data, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/profile/page_tables.h"
#include "package/profile_in_place.h"
#include "package/profile_report.h"
#include "profile/query.h"
#include "profile/report_output.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto words = zor::package::message_words_from_bytes(
        std::string_view(reinterpret_cast<const char*>(data), size));
    auto library = zor::package::ProfileReport::read_with_library(words.words());
    zor::package::InPlaceReading how;
    how.threads = 1 + size % 3;
    how.min_samples_per_thread = 1;
    auto in_place = zor::package::read_profile_in_place(words.words(), how);
    if (in_place && (!library || *in_place != *library)) std::abort();
    auto report = zor::package::ProfileReport::read(words);
    if (report.has_value() != library.has_value()) std::abort();
    if (!report && report.error().display() != library.error().display()) std::abort();
    if (!report) return 0;
    if (*report != *library) std::abort();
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
