#include <fmt/format.h>

#include <vector>

#include "cli/handlers.h"
#include "cli/inputs.h"
#include "cli/output_target.h"
#include "cli/profile/page_tables.h"
#include "cli/profile/profile_pair.h"
#include "common/fs.h"

namespace zor::cli {

namespace {

HandlerResult write_page(const ProfileRender& command, const std::string& html, std::size_t tiles) {
    // Written through a temporary and renamed, so a failed run never leaves half a page.
    if (auto written = write_output(command.output, html); !written)
        return std::unexpected(Error(written.error()));
    // Written all the same: the page says what to do when a browser cannot run it.
    warn_if_page_too_long(html, command.output.string(), kLongestPageScript,
                          command.baseline.has_value());
    // On our own standard output, the report line would end up inside the page.
    if (!is_standard_output(command.output)) {
        fmt::print("profile={} tiles={} output={}\n", command.profile.string(), tiles,
                   command.output.string());
    }
    return {};
}

}  // namespace

HandlerResult run_profile_render(const ProfileRender& command) {
    std::vector<Path> inputs{command.profile};
    if (command.baseline) inputs.push_back(*command.baseline);
    if (auto r = refuse_output_over_input(command.output, std::span(inputs)); !r)
        return std::unexpected(r.error());
    if (command.baseline) {
        // Each side's page tables are built by its reading threads as they read.
        PageTablesBuilder baseline_tables;
        PageTablesBuilder profile_tables;
        auto pair = read_profile_pair(*command.baseline, command.profile, &baseline_tables,
                                      &profile_tables);
        if (!pair) return std::unexpected(pair.error());
        const PageTables before = std::move(baseline_tables).tables();
        return write_page(command,
                          render_profile_html(pair->profile, std::move(profile_tables).tables(),
                                              &pair->baseline, &before),
                          pair->profile.tiles.size());
    }
    PageTablesBuilder tables;
    auto report = read_profile_report(command.profile, &tables);
    if (!report) return std::unexpected(report.error());
    return write_page(command,
                      render_profile_html(*report, std::move(tables).tables(), nullptr, nullptr),
                      report->tiles.size());
}

}  // namespace zor::cli
