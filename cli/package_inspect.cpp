/*
 * Stub handler: package-inspect always returns a "not available" error.
 */
#include "cli/handlers.h"

namespace zor::cli {

HandlerResult run_package_inspect(const PackageInspect&) {
    return std::unexpected(Error::msg("package-inspect is not available in this build yet"));
}

}  // namespace zor::cli
