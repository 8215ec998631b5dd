// object-inspect: the object summary as pretty JSON.

#include <fmt/format.h>

#include "cli/handlers.h"
#include "cli/inputs.h"
#include "elf/object_summary.h"

namespace zor::cli {

// Opens the object, builds its summary and prints it as JSON followed by a line feed.
HandlerResult run_object_inspect(const ObjectInspect& command) {
    auto input = open_object(command.object);
    if (!input) return std::unexpected(input.error());
    std::expected<elf::ObjectSummary, elf::ElfError> summary;
    // The summary is built under read_guarded; a false result means the file was shortened
    // meanwhile, which is reported ahead of any summary error and before anything is printed.
    if (!input->read_guarded([&] { summary = elf::inspect_object(input->bytes()); })) {
        return std::unexpected(object_shortened(command.object));
    }
    if (!summary) return std::unexpected(Error(summary.error()));
    fmt::print("{}\n", elf::summary_json(*summary));
    return {};
}

}  // namespace zor::cli
