#pragma once
// Links Meridian relocatable objects into one tile memory image: parse, retain what the roots
// reach, place, resolve symbols, relocate.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "elf/elf_error.h"
#include "elf/link/placement.h"
#include "elf/link/symbol_map.h"

namespace zor::elf {

struct LinkOptions {
    // Recorded as the image's base; the base of the base-relative relocation types.
    std::uint32_t image_base = 0;
    // Executable regions; empty means one region from image_base to the top of memory.
    std::vector<Region> regions;
    // Always a retention root.
    std::string entry_symbol;
    std::vector<std::string> retained_symbols;
    // Addresses supplied from outside the objects; they win over the objects' own symbols.
    std::map<std::string, std::uint32_t, std::less<>> externals;
};

struct LinkedImage {
    std::uint32_t base = 0;
    std::uint32_t entry = 0;
    std::vector<std::byte> bytes;
    std::vector<LinkedSegment> segments;
    SymbolMap symbols;
};

// Links the objects (their order fixes indexes, placement order and which duplicate is named).
std::expected<LinkedImage, ElfError> link(std::span<const std::span<const std::byte>> inputs,
                                          const LinkOptions& options);
std::expected<LinkedImage, ElfError> link(std::span<const std::string> inputs,
                                          const LinkOptions& options);

}  // namespace zor::elf
