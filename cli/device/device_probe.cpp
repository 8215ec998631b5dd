#include <fmt/format.h>

#include "cli/handlers.h"
#include "driver/device.h"

namespace zor::cli {

HandlerResult run_device_probe(const DeviceProbe& command) {
    // Signals are blocked before the device exists, so none can interrupt a handshake.
    if (auto r = driver::block_device_interrupt_signals(); !r)
        return std::unexpected(Error(r.error()));
    auto device = driver::Device::open(command.device);
    if (!device) return std::unexpected(Error(device.error()));
    if (auto r = device->initialize(); !r) return std::unexpected(Error(r.error()));
    fmt::print("deviceProbe=PASS\n");
    return {};
}

}  // namespace zor::cli
