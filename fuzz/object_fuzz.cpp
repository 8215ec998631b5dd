// Any bytes as a Meridian object: an object summary or an ElfError, never a crash.
#include <cstdint>
#include <span>

#include "elf/object_summary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    (void)zor::elf::inspect_object(bytes);
    return 0;
}
