#include "cli/handlers.h"

namespace zor::cli {

HandlerResult run_profile_render(const ProfileRender&) {
    return std::unexpected(Error::msg("profile-render is not available in this build yet"));
}

}  // namespace zor::cli
