/*
 * Prints a one-line summary of a profile report (clock rate, tile count, sample count), returning
 * a failure to open the file or to read the report as the handler's error.
 */
#include <fmt/format.h>

#include "cli/handlers.h"
#include "common/fs.h"
#include "package/profile_report.h"

namespace zor::cli {

HandlerResult run_profile_inspect(const ProfileInspect& command) {
    auto file = fs::open_read(command.profile);
    if (!file) return std::unexpected(Error(file.error()));
    auto report = package::ProfileReport::read(file->get());
    if (!report) return std::unexpected(Error(report.error()));
    fmt::print("clockHz={} tiles={} samples={}\n", report->clock_hz, report->tiles.size(),
               report->sample_count());
    return {};
}

}  // namespace zor::cli
