// Any bytes as a device configuration image, replayed into the simulated device's
// configuration space: the writes, or a DriverError, never a crash.
#include <cstdint>
#include <span>

#include "fuzz/device_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)zor::fuzz::simulated_device().replay_configuration(std::span(data, size));
    return 0;
}
