// Any text as the simulated device's fault list: the faults or a message, never a crash.
#include <cstdint>
#include <string_view>

#include "devsim/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto faults = zor::devsim::parse_faults(text);
    if (!faults && faults.error().empty()) __builtin_trap();
    return 0;
}
