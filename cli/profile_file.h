#pragma once

#include <expected>

#include "cli/args.h"
#include "common/error.h"
#include "package/profile_report.h"

namespace zor::cli {

// Opens and reads a profile report for a profile command: the system's error when the file
// cannot be opened, the reader's error when it is not a valid report.
std::expected<package::ProfileReport, Error> read_profile_report(const Path& path);

}  // namespace zor::cli
