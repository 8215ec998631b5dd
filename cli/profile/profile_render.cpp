#include <fmt/format.h>

#include "cli/handlers.h"
#include "cli/inputs.h"
#include "cli/profile/page_tables.h"
#include "common/fs.h"

namespace zor::cli {

HandlerResult run_profile_render(const ProfileRender& command) {
    auto report = read_profile_report(command.profile);
    if (!report) return std::unexpected(report.error());
    const std::string html = render_profile_html(*report);
    // Written through a temporary and renamed, so a failed run never leaves half a page.
    if (auto written = fs::write_file_atomic(command.output, html); !written)
        return std::unexpected(Error(written.error()));
    // Written all the same: the page says what to do when a browser cannot run it.
    warn_if_page_too_long(html, command.output.string());
    fmt::print("profile={} tiles={} output={}\n", command.profile.string(), report->tiles.size(),
               command.output.string());
    return {};
}

}  // namespace zor::cli
