// Any bytes as a Meridian object: inspected and linked alone, an answer or an ElfError, never a
// crash.
#include <cstdint>
#include <span>
#include <string_view>

#include "elf/linker.h"
#include "elf/object_inspect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    (void)zor::elf::inspect_object(bytes);
    zor::elf::LinkOptions options;
    options.entry = "_start";
    std::span<const std::byte> inputs[] = {bytes};
    (void)zor::elf::link(inputs, options);
    return 0;
}
