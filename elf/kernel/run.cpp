#include "elf/kernel/run.h"

#include <fmt/format.h>
#include <sys/wait.h>

#include "common/process.h"

extern char** environ;

namespace zor::elf {

std::vector<std::string> tool_environment() {
    // The remote level's settings (its password among them) are ours alone: the SDK tools
    // have no use for them, and whatever they run or log would see them.
    constexpr std::string_view kOurs = "ZOR_KERNEL_CACHE_REMOTE";
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        if (name.starts_with(kOurs)) continue;
        env.emplace_back(text);
    }
    return env;
}

std::expected<void, ElfError> run(const ToolCommand& command, std::string_view label) {
    process::Command spawn{command.program, command.args};
    spawn.env = tool_environment();
    auto status = process::run(spawn, {.out = command.stdout_fd});
    if (!status) return std::unexpected(ElfError(status.error()));
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
    return std::unexpected(ElfError::tool(
        fmt::format("{} exited with {}", label, process::describe_wait_status(*status))));
}

}  // namespace zor::elf
