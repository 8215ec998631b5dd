#pragma once
// Running the SDK tools as child processes.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "elf/elf_error.h"

namespace zor::elf {

// The environment the SDK tools get: ours without the remote cache's ZOR_KERNEL_CACHE_REMOTE*
// variables.
std::vector<std::string> tool_environment();

// One tool invocation. The child inherits the working directory, the environment (as
// tool_environment() gives it), standard input and standard error; standard output too unless
// `stdout_fd` names an open descriptor to write it to instead.
struct ToolCommand {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program name
    int stdout_fd = -1;
};

// Runs the command to completion. Failing to start or wait is Io; any exit other than status
// 0 is Tool "{label} exited with {status}" (see process::describe_wait_status).
std::expected<void, ElfError> run(const ToolCommand& command, std::string_view label);

}  // namespace zor::elf
