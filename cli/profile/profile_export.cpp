#include "cli/profile/profile_export.h"

#include <fmt/format.h>

#include "cli/handlers.h"
#include "cli/inputs.h"
#include "cli/output_target.h"
#include "cli/profile/selection.h"
#include "common/fs.h"

namespace zor::cli {

HandlerResult run_profile_export(const ProfileExport& command) {
    if (auto r = refuse_output_over_input(command.output, std::span(&command.profile, 1)); !r)
        return std::unexpected(r.error());
    auto report = read_profile_report(command.profile);
    if (!report) {
        return std::unexpected(report.error().context("read " + command.profile.string()));
    }
    const ExportSelection selection = export_selection(*report, make_query(command.selection));

    const std::string output_name = command.output.string();
    auto fail = [&](const OsError& error) {
        return std::unexpected(Error(error).context(fmt::format("write {}", output_name)));
    };
    auto file = open_output(command.output);
    if (!file) return fail(file.error());
    TraceOutput output([&](std::string_view piece) { return file->write(piece); });
    auto written = write_trace(command.format, *report, selection, output);
    if (!written) return fail(written.error());
    // Through a temporary, the trace appears whole or not at all (a failed run leaves the old
    // file); into a pipe it has gone out as it was written.
    if (auto committed = file->commit(); !committed) return fail(committed.error());

    // On our own standard output, a report line would end up inside the trace.
    if (!is_standard_output(command.output)) {
        fmt::print("profile={} format={} samples={} tracks={} output={}\n",
                   command.profile.string(),
                   kTraceFormatNames[static_cast<std::size_t>(command.format)].name,
                   written->samples, written->tracks, output_name);
    }
    return {};
}

}  // namespace zor::cli
