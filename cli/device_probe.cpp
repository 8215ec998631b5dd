/*
 * Answers device-probe with an error instead of probing a device.
 */
#include "cli/handlers.h"

namespace zor::cli {

HandlerResult run_device_probe(const DeviceProbe&) {
    return std::unexpected(Error::msg("device-probe is not available in this build yet"));
}

}  // namespace zor::cli
