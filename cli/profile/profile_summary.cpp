// profile-inspect: the profile's one-line summary.

#include <fmt/format.h>

#include "cli/handlers.h"
#include "cli/inputs.h"
#include "common/fs.h"

namespace zor::cli {

// Reads the named profile and prints its clock rate, tile count and sample count on one line; a
// read error is returned unchanged as the handler's error.
HandlerResult run_profile_inspect(const ProfileInspect& command) {
    auto report = read_profile_report(command.profile);
    if (!report) return std::unexpected(report.error());
    fmt::print("clockHz={} tiles={} samples={}\n", report->clock_hz, report->tiles.size(),
               report->sample_count());
    return {};
}

}  // namespace zor::cli
