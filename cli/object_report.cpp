#include <fmt/format.h>

#include "cli/handlers.h"
#include "common/fs.h"
#include "elf/object_summary.h"

namespace zor::cli {

HandlerResult run_object_inspect(const ObjectInspect& command) {
    auto bytes = fs::read_file(command.object);
    if (!bytes)
        return std::unexpected(Error(bytes.error()).context("read " + command.object.string()));
    auto summary = elf::inspect_object(*bytes);
    if (!summary) return std::unexpected(Error(summary.error()));
    fmt::print("{}\n", elf::summary_json(*summary));
    return {};
}

}  // namespace zor::cli
