#include <fmt/format.h>

#include "cli/handlers.h"
#include "cli/object_input.h"
#include "elf/object_summary.h"

namespace zor::cli {

HandlerResult run_object_inspect(const ObjectInspect& command) {
    auto input = ObjectInput::open(command.object);
    if (!input) return std::unexpected(input.error());
    auto summary = elf::inspect_object(input->bytes());
    if (!summary) return std::unexpected(Error(summary.error()));
    fmt::print("{}\n", elf::summary_json(*summary));
    return {};
}

}  // namespace zor::cli
