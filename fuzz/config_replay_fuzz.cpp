// Any bytes as a device configuration image, replayed into the simulated device's
// configuration space: the writes, or a DriverError, never a crash. Each input gets a device
// session of its own.
#include <cstdint>
#include <span>

#include "fuzz/device_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto device = zor::fuzz::fresh_device();
    (void)device.replay_configuration(std::span(data, size));
    return 0;
}
