#pragma once
// The two profiles of a comparison page, read at the same time as profile-compare reads them.

#include <expected>
#include <filesystem>
#include <utility>

#include "common/error.h"
#include "package/profile_report.h"
#include "package/tile_visitor.h"

namespace zor::cli {

struct ProfilePair {
    package::ProfileReport baseline;
    package::ProfileReport profile;
};

// Reads both, the baseline on a thread of its own. A failure carries "read PATH" over the
// reader's error; when both fail, the baseline's is the one returned.
std::expected<ProfilePair, Error> read_profile_pair(const std::filesystem::path& baseline,
                                                    const std::filesystem::path& profile);
// The same, each visitor (when given) built by the reading threads of its side.
std::expected<ProfilePair, Error> read_profile_pair(const std::filesystem::path& baseline,
                                                    const std::filesystem::path& profile,
                                                    package::TileVisitor* baseline_visitor,
                                                    package::TileVisitor* profile_visitor);

}  // namespace zor::cli
