#pragma once
// profile-export: a profile as a trace for the trace viewers people already use, in the Trace
// Event format (JSON) or the protobuf trace format with interned strings.
//
// Both formats show the same thing: one device, one track per physical tile named "tile N"
// (ordered by tile number), one slice per selected sample on the time axis of the viewer page
// and profile-query (every tile starts at its first sample), converted from cycles to
// nanoseconds. Samples of one tile that overlap go on extra lanes of the tile, tracks of the
// same name that viewers merge, because a viewer drops or misplaces slices of one track that
// do not nest.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "common/error.h"
#include "package/profile_report.h"
#include "profile/query.h"

namespace zor::cli {

// The samples an export writes: those whose step is kept, on the tiles kept.
struct ExportSelection {
    std::vector<bool> steps;        // one per step slot of the report
    std::set<std::uint32_t> tiles;  // physical tiles; empty keeps all
};

// The query's filters as an export selection. Every filter of the query but the time cursor
// depends on the step or the tile alone, so they are worked out once per distinct step.
ExportSelection export_selection(const package::ProfileReport& report, const profile::Query& query);

// A bounded buffer in front of the output: the writers append to `text` and call maybe_flush()
// after each event, which hands the text on once it holds `capacity` bytes. After a failed
// flush nothing more is handed on and finish() returns that failure.
class TraceOutput {
  public:
    using Flush = std::function<std::expected<void, OsError>(std::string_view)>;
    explicit TraceOutput(Flush flush, std::size_t capacity = std::size_t{1} << 18);

    std::string text;

    bool maybe_flush() {
        if (text.size() < capacity_) return ok();
        return flush_now();
    }
    bool ok() const { return !error_; }
    // Hands on what is left.
    std::expected<void, OsError> finish();

  private:
    bool flush_now();

    Flush flush_;
    std::size_t capacity_;
    std::optional<OsError> error_;
};

struct ExportSummary {
    std::size_t samples = 0;  // slices written
    std::size_t tracks = 0;   // tile lanes written
};

// Writes the selected samples as a trace. Each tile's samples are sorted into time order in
// place first (the report is the caller's, read for this export): the output then needs no
// copy of the samples, whatever the profile's size. Fails only when the output fails.
std::expected<ExportSummary, OsError> write_trace(TraceFormat format,
                                                  package::ProfileReport& report,
                                                  const ExportSelection& selection,
                                                  TraceOutput& output);

}  // namespace zor::cli
