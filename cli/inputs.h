#pragma once
// Every file a command reads its input from, opened in one place: packages and profiles (read
// whole into their records), objects (mapped under the input's guard) and host-run's input
// files (handed to the call without a copy).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>

#include "common/error.h"
#include "common/input_file.h"
#include "package/profile_report.h"
#include "package/records.h"
#include "package/tile_visitor.h"

namespace zor::cli {

// Opens and reads an application package: the system's error when the file cannot be opened,
// the reader's error when it is not a valid package.
std::expected<package::Application, Error> read_package(const std::filesystem::path& path);

// Opens and reads a profile report for a profile command: the system's error when the file
// cannot be opened, the reader's error when it is not a valid report.
std::expected<package::ProfileReport, Error> read_profile_report(const std::filesystem::path& path);
// The same, `visitor` built from the samples by the reading threads as they read them.
std::expected<package::ProfileReport, Error> read_profile_report(const std::filesystem::path& path,
                                                                 package::TileVisitor* visitor);

// The object files given to object-inspect or object-link: a regular file is mapped, not
// copied; anything else (a pipe, a device) is read into memory, up to a bound. The objects are
// read under the input's guard, so one that another program shortens meanwhile ends the run
// with "read PATH", caused by "the file was shortened while it was read", before anything is
// written.

// An ELF32 object cannot use a byte past 4 GiB; a pipe or device that holds more is refused
// rather than read until memory runs out.
inline constexpr std::size_t kObjectReadLimit = std::size_t{1} << 32;

// The whole content of the object at `path`. Failures carry the context "read {path}".
std::expected<InputFile, Error> open_object(const std::filesystem::path& path,
                                            std::size_t read_limit = kObjectReadLimit);

// The error of an object whose file was shortened while it was read.
Error object_shortened(const std::filesystem::path& path);

// The input files of host-run, handed to the call without a copy of their bytes.
using InputUse = std::function<std::expected<void, Error>(std::span<const std::uint8_t>)>;

// Runs `use` on the whole content of the file at `path`. A regular file is mapped, anything
// else (a pipe, a terminal) read into memory first. The bytes are guarded only where they are
// copied (the host session's input copy takes the input's guard), not during the handshakes
// around it: a file that another process shortens meanwhile makes the error "PATH: the file
// was shortened while it was read" rather than end the process. Open and read failures are
// the operating system's errors.
std::expected<void, Error> with_input_file(const std::filesystem::path& path, const InputUse& use);

}  // namespace zor::cli
