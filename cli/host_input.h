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

// Runs `use` on the whole content of the file at `path`. A regular file is mapped and read
// under a guard, so a file that another process shortens meanwhile makes an error rather than
// end the process; anything else (a pipe, a terminal) is read into memory first. Open and
// read failures are the operating system's errors.
std::expected<void, Error> with_input_file(const std::filesystem::path& path, const InputUse& use);

}  // namespace zor::cli
