#include <fmt/format.h>

#include "cli/handlers.h"
#include "cli/inputs.h"
#include "cli/output_target.h"
#include "cli/profile/page_tables.h"
#include "common/fs.h"

namespace zor::cli {

HandlerResult run_profile_render(const ProfileRender& command) {
    if (auto r = refuse_output_over_input(command.output, std::span(&command.profile, 1)); !r)
        return std::unexpected(r.error());
    auto report = read_profile_report(command.profile);
    if (!report) return std::unexpected(report.error());
    const std::string html = render_profile_html(*report);
    // Written through a temporary and renamed, so a failed run never leaves half a page.
    if (auto written = write_output(command.output, html); !written)
        return std::unexpected(Error(written.error()));
    // Written all the same: the page says what to do when a browser cannot run it.
    warn_if_page_too_long(html, command.output.string());
    // On our own standard output, the report line would end up inside the page.
    if (!is_standard_output(command.output)) {
        fmt::print("profile={} tiles={} output={}\n", command.profile.string(),
                   report->tiles.size(), command.output.string());
    }
    return {};
}

}  // namespace zor::cli
