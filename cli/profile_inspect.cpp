#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/handlers.h"
#include "package/profile_report.h"

namespace zor::cli {

HandlerResult run_profile_inspect(const ProfileInspect& command) {
    int fd = ::open(command.profile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error(OsError::last()));
    auto report = package::ProfileReport::read(fd);
    ::close(fd);
    if (!report) return std::unexpected(Error(report.error()));
    fmt::print("clockHz={} tiles={} samples={}\n", report->clock_hz, report->tiles.size(),
               report->sample_count());
    return {};
}

}  // namespace zor::cli
