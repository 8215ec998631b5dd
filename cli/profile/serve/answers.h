#pragma once
// profile-serve's answers: the profile is read once, indexed, and the page asks for what it
// draws; every answer costs about the pixels drawn. Plain functions of the request's path and
// parameters, so they are tested without a socket; the HTTP layer (http_server.h) adds the
// checks every request goes through and the headers every response carries.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/profile/page_tables.h"
#include "cli/profile/serve/answer.h"
#include "package/profile_report.h"
#include "profile/busy_index.h"
#include "profile/timeline_index.h"

namespace zor::cli {

// Widths of the overview and the timeline, in pixel columns.
inline constexpr std::uint64_t kMaxServeWidth = 16384;
// Above this many samples in a window the timeline answers with a summary per pixel column.
inline constexpr std::uint64_t kDefaultSampleThreshold = 262144;
inline constexpr std::uint64_t kMaxSampleThreshold = 4194304;
// Rows × columns of one summary answer (4 bytes each): bounds the memory of one request.
inline constexpr std::uint64_t kMaxSummaryCells = std::uint64_t{1} << 25;

class ServedProfile {
  public:
    explicit ServedProfile(package::ProfileReport report);
    // The same with the page's tables of `report` already built (by its reading threads).
    ServedProfile(package::ProfileReport report, PageTables tables);
    ServedProfile(const ServedProfile&) = delete;
    ServedProfile& operator=(const ServedProfile&) = delete;

    // The answer to GET `path` with `params`; never fails (bad requests get 4xx answers).
    // Safe to call from several threads at once.
    ServeAnswer answer(std::string_view path, const ServeParams& params) const;

    const package::ProfileReport& report() const { return report_; }
    const profile::TimelineIndex& index() const { return index_; }
    // Bytes the indexes hold beyond the report.
    std::size_t index_bytes() const { return index_.memory_bytes() + busy_.memory_bytes(); }
    // The served page's inline script texts, for the content security policy.
    const std::string& page() const { return page_; }

  private:
    ServeAnswer overview(std::uint64_t width) const;
    ServeAnswer timeline(std::uint64_t start, std::uint64_t end, std::uint64_t width,
                         std::uint64_t limit) const;
    ServeAnswer active(std::uint64_t offset) const;
    ServeAnswer sample(std::uint64_t row, std::uint64_t offset) const;
    // Calls `visit` for the row's samples running at `offset`, in file order, while it returns
    // true.
    void running_at(std::size_t row, std::uint64_t offset,
                    const std::function<bool(const profile::RowSample&)>& visit) const;

    package::ProfileReport report_;
    PageTables tables_;
    profile::TimelineIndex index_;
    profile::BusyIndex busy_;
    std::string page_;
    std::string profile_json_;
};

}  // namespace zor::cli
