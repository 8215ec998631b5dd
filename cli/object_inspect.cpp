/*
 * Stub handler: object-inspect always returns a "not available" error.
 */
#include "cli/handlers.h"

namespace zor::cli {

HandlerResult run_object_inspect(const ObjectInspect&) {
    return std::unexpected(Error::msg("object-inspect is not available in this build yet"));
}

}  // namespace zor::cli
