/*
 * Renders a profile report into the self-contained HTML viewer page and writes it to the output
 * path. A local reader opens the report through a raw descriptor held by OwnedFd, which closes it
 * on every return path. The handler then renders the page, writes it, and prints a line naming the
 * input, the tile count and the output.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "cli/handlers.h"
#include "cli/profile_html.h"
#include "common/fs.h"
#include "package/profile_report.h"

namespace zor::cli {

namespace {

// Owns one descriptor. Copying is deleted so that two owners never close the same descriptor, and
// a negative value left by a failed open is never closed.
struct OwnedFd {
    int fd;
    explicit OwnedFd(int value) : fd(value) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
};

std::expected<package::ProfileReport, Error> read_report(const Path& path) {
    OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return std::unexpected(Error(OsError::last()));
    auto report = package::ProfileReport::read(file.fd);
    if (!report) return std::unexpected(Error(report.error()));
    return std::move(*report);
}

}  // namespace

HandlerResult run_profile_render(const ProfileRender& command) {
    auto report = read_report(command.profile);
    if (!report) return std::unexpected(report.error());
    const std::string html = render_profile_html(*report);
    // Written through a temporary and renamed, so a failed run never leaves half a page.
    if (auto written = fs::write_file_atomic(command.output, html); !written)
        return std::unexpected(Error(written.error()));
    fmt::print("profile={} tiles={} output={}\n", command.profile.string(), report->tiles.size(),
               command.output.string());
    return {};
}

}  // namespace zor::cli
