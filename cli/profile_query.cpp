#include "cli/handlers.h"

namespace zor::cli {

HandlerResult run_profile_query(const ProfileQuery&) {
    return std::unexpected(Error::msg("profile-query is not available in this build yet"));
}

}  // namespace zor::cli
