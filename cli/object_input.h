#pragma once
// The object files given to object-inspect or object-link: a regular file is mapped, not
// copied; anything else (a pipe, a device) is read into memory, up to a bound. The objects are
// read under the input's guard, so one that another program shortens meanwhile ends the run
// with "read PATH", caused by "the file was shortened while it was read", before anything is
// written.

#include <cstddef>
#include <expected>
#include <filesystem>

#include "common/error.h"
#include "common/input_file.h"

namespace zor::cli {

// An ELF32 object cannot use a byte past 4 GiB; a pipe or device that holds more is refused
// rather than read until memory runs out.
inline constexpr std::size_t kObjectReadLimit = std::size_t{1} << 32;

// The whole content of the object at `path`. Failures carry the context "read {path}".
std::expected<InputFile, Error> open_object(const std::filesystem::path& path,
                                            std::size_t read_limit = kObjectReadLimit);

// The error of an object whose file was shortened while it was read.
Error object_shortened(const std::filesystem::path& path);

}  // namespace zor::cli
