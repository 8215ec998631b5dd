#include "cli/handlers.h"

namespace zor::cli {

HandlerResult run_object_link(const ObjectLink&) {
    return std::unexpected(Error::msg("object-link is not available in this build yet"));
}

}  // namespace zor::cli
