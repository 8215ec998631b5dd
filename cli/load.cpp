#include "cli/handlers.h"

namespace zor::cli {

HandlerResult run_load(const Load&) {
    return std::unexpected(Error::msg("load is not available in this build yet"));
}

}  // namespace zor::cli
