#include <fmt/format.h>

#include "cli/handlers.h"
#include "cli/inputs.h"
#include "cli/output_target.h"
#include "common/fs.h"
#include "elf/link/linker.h"
#include "package/tile_memory.h"

namespace zor::cli {

namespace {

// The relocation base of every tile image is where tile memory starts; --base moves only where
// placement starts.
constexpr std::uint32_t kImageBase = package::kTileMemoryBase;
// Tile executable memory ends here.
constexpr std::uint32_t kRegionEnd = 0x80000;

}  // namespace

HandlerResult run_object_link(const ObjectLink& command) {
    if (auto r = refuse_output_over_input(command.output, command.objects); !r)
        return std::unexpected(r.error());
    std::vector<InputFile> inputs;
    inputs.reserve(command.objects.size());
    for (const Path& path : command.objects) {
        auto input = open_object(path);
        if (!input) return std::unexpected(input.error());
        inputs.push_back(std::move(*input));
    }
    std::vector<std::span<const std::byte>> bytes;
    bytes.reserve(inputs.size());
    for (const InputFile& input : inputs) bytes.push_back(input.bytes());

    elf::LinkOptions options;
    options.image_base = kImageBase;
    options.regions = {{command.base, kRegionEnd}};
    options.entry_symbol = command.entry;
    for (const auto& [name, address] : command.symbol) options.externals[name] = address;

    // The image owns its bytes: once it is made, nothing reads the inputs any more.
    std::expected<elf::LinkedImage, elf::ElfError> image;
    {
        InputFile::Guard guard;
        image = elf::link(std::span<const std::span<const std::byte>>(bytes), options);
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!inputs[i].intact()) return std::unexpected(object_shortened(command.objects[i]));
    }
    if (!image) return std::unexpected(Error(image.error()));
    if (auto written = write_output(command.output, image->bytes); !written) {
        return std::unexpected(Error(written.error()));
    }
    // On our own standard output, the report line would end up inside the image.
    if (!is_standard_output(command.output)) {
        fmt::print("base=0x{:x} entry=0x{:x} bytes={} symbols={}\n", image->base, image->entry,
                   image->bytes.size(), image->symbols.size());
    }
    return {};
}

}  // namespace zor::cli
