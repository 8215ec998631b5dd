// Any bytes as a Meridian object: inspected, then linked alone into a tile's executable region,
// each ending in an answer or an ElfError, never a crash.
#include <cstdint>
#include <span>
#include <string_view>

#include "elf/linker.h"
#include "elf/object_summary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    (void)zor::elf::inspect_object(bytes);
    // The tile's region bounds the image, so a claimed huge section cannot ask for gigabytes.
    zor::elf::LinkOptions options;
    options.image_base = 0x4c000;
    options.regions = {{0x4c000, 0x80000}};
    options.entry_symbol = "main";
    options.externals = {{"host_mailbox", 0x80000}, {"scale_buffer", 0x4c100}};
    std::span<const std::byte> inputs[] = {bytes};
    (void)zor::elf::link(inputs, options);
    return 0;
}
