/*
 * Reads profile reports for the profile commands and handles the inspect command, which prints
 * clock rate, tile count and sample count. read_profile_report keeps the two failure kinds apart:
 * a failure to open becomes the system's error, and an invalid report becomes the reader's error.
 */
#include <fmt/format.h>

#include "cli/handlers.h"
#include "cli/profile_file.h"
#include "common/fs.h"

namespace zor::cli {

std::expected<package::ProfileReport, Error> read_profile_report(const Path& path) {
    auto file = fs::open_read(path);
    if (!file) return std::unexpected(Error(file.error()));
    auto report = package::ProfileReport::read(file->get());
    if (!report) return std::unexpected(Error(report.error()));
    return std::move(*report);
}

HandlerResult run_profile_inspect(const ProfileInspect& command) {
    auto report = read_profile_report(command.profile);
    if (!report) return std::unexpected(report.error());
    fmt::print("clockHz={} tiles={} samples={}\n", report->clock_hz, report->tiles.size(),
               report->sample_count());
    return {};
}

}  // namespace zor::cli
