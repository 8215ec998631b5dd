#include "cli/handlers.h"

namespace zor::cli {

HandlerResult run_host_run(const HostRun&) {
    return std::unexpected(Error::msg("host-run is not available in this build yet"));
}

}  // namespace zor::cli
