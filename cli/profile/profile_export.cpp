#include "cli/profile/profile_export.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/handlers.h"
#include "cli/inputs.h"
#include "cli/profile/selection.h"
#include "common/fs.h"

namespace zor::cli {

namespace {

// Whether the trace goes to our own standard output, where a report line would end up inside it.
bool is_standard_output(int fd) {
    struct stat out {};
    struct stat own {};
    return ::fstat(fd, &out) == 0 && ::fstat(STDOUT_FILENO, &own) == 0 &&
           out.st_dev == own.st_dev && out.st_ino == own.st_ino;
}

}  // namespace

HandlerResult run_profile_export(const ProfileExport& command) {
    auto report = read_profile_report(command.profile);
    if (!report) return std::unexpected(report.error());
    const ExportSelection selection = export_selection(*report, make_query(command.selection));

    const std::string output_name = command.output.string();
    auto fail = [&](const OsError& error) {
        return std::unexpected(Error(error).context(fmt::format("write {}", output_name)));
    };
    auto file = fs::OutputFile::open(command.output);
    if (!file) return fail(file.error());
    const bool to_standard_output = is_standard_output(file->fd());
    TraceOutput output([&](std::string_view piece) { return file->write(piece); });
    auto written = write_trace(command.format, *report, selection, output);
    if (!written) return fail(written.error());
    // Through a temporary, the trace appears whole or not at all (a failed run leaves the old
    // file); into a pipe it has gone out as it was written.
    if (auto committed = file->commit(); !committed) return fail(committed.error());

    if (!to_standard_output) {
        fmt::print("profile={} format={} samples={} tracks={} output={}\n",
                   command.profile.string(),
                   kTraceFormatNames[static_cast<std::size_t>(command.format)].name,
                   written->samples, written->tracks, output_name);
    }
    return {};
}

}  // namespace zor::cli
