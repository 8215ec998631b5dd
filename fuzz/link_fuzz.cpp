// Any bytes as one or two Meridian objects (split before a second ELF magic) linked into a
// tile's executable region: an image or an ElfError, never a crash.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "elf/link/linker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::span<const std::byte>> inputs;
    std::size_t second = size == 0 ? std::string_view::npos
                                   : text.find(
                                         "\x7f"
                                         "ELF",
                                         1);
    if (second == std::string_view::npos) {
        inputs.push_back(bytes);
    } else {
        inputs.push_back(bytes.first(second));
        inputs.push_back(bytes.subspan(second));
    }
    // The tile's region bounds the image, so a claimed huge section cannot ask for gigabytes.
    zor::elf::LinkOptions options;
    options.image_base = 0x4c000;
    options.regions = {{0x4c000, 0x80000}};
    options.entry_symbol = "main";
    options.externals = {{"host_mailbox", 0x80000}, {"scale_buffer", 0x4c100}};
    (void)zor::elf::link(inputs, options);
    return 0;
}
