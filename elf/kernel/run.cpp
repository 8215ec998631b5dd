#include "elf/kernel/run.h"

#include <fmt/format.h>
#include <sys/wait.h>

#include "common/process.h"

namespace zor::elf {

std::expected<void, ElfError> run(const ToolCommand& command, std::string_view label) {
    auto status = process::run({command.program, command.args}, {.out = command.stdout_fd});
    if (!status) return std::unexpected(ElfError(status.error()));
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
    return std::unexpected(ElfError::tool(
        fmt::format("{} exited with {}", label, process::describe_wait_status(*status))));
}

}  // namespace zor::elf
