#pragma once
// File helpers shared by every command that reads or writes whole files.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "common/error.h"

namespace zor::fs {

// The whole content of a file (regular file, pipe or device).
std::expected<std::string, OsError> read_file(const std::filesystem::path& path);

// Everything that can still be read from an open descriptor, which is left open.
std::expected<std::string, OsError> read_all(int fd);

// Writes `bytes` as the whole content of `path` so that a reader never sees a partial file:
// a regular file (or a path that does not exist yet) is written to a temporary file in the
// same directory, flushed and renamed into place; on failure the temporary is removed and the
// old file stays as it was. Anything else (a pipe, a terminal, /dev/stdout) is written
// directly. A new file gets mode 0666 less the umask; a replaced file keeps its mode.
std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path,
                                               std::span<const std::byte> bytes);
std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path,
                                               std::string_view bytes);

}  // namespace zor::fs
