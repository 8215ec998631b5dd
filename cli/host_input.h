#pragma once
// The input files of host-run, handed to the call without a copy of their bytes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>

#include "common/error.h"

namespace zor::cli {

using InputUse = std::function<std::expected<void, Error>(std::span<const std::uint8_t>)>;

// Runs `use` on the whole content of the file at `path`. A regular file is mapped, anything
// else (a pipe, a terminal) read into memory first. The bytes are guarded only where they are
// copied (the host session's input copy takes the input's guard), not during the handshakes
// around it: a file that another process shortens meanwhile makes the error "PATH: the file
// was shortened while it was read" rather than end the process. Open and read failures are
// the operating system's errors.
std::expected<void, Error> with_input_file(const std::filesystem::path& path, const InputUse& use);

}  // namespace zor::cli
