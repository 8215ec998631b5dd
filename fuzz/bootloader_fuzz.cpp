// Any bytes as the bootloader ELF: the loader takes its secondary bootloader from them and
// installs it on the simulated device, or refuses them with a DriverError, never a crash. Each
// input gets a device session of its own.
#include <cstdint>
#include <span>

#include "driver/loader.h"
#include "fuzz/device_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto device = zor::fuzz::fresh_device();
    auto loader = zor::driver::Loader::create(device, std::span(data, size));
    if (loader) (void)loader->install_bootloader(1);
    return 0;
}
