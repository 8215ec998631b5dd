#pragma once
// The two profiles of a comparison page, read at the same time as profile-compare reads them.

#include <expected>
#include <filesystem>
#include <utility>

#include "common/error.h"
#include "package/profile_report.h"

namespace zor::cli {

struct ProfilePair {
    package::ProfileReport baseline;
    package::ProfileReport profile;
};

// Reads both, the baseline on a thread of its own. A failure carries "read PATH" over the
// reader's error; when both fail, the baseline's is the one returned.
std::expected<ProfilePair, Error> read_profile_pair(const std::filesystem::path& baseline,
                                                    const std::filesystem::path& profile);

}  // namespace zor::cli
