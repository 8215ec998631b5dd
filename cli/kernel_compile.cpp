#include "cli/handlers.h"

namespace zor::cli {

HandlerResult run_kernel_compile(const KernelCompile&) {
    return std::unexpected(Error::msg("kernel-compile is not available in this build yet"));
}

}  // namespace zor::cli
