#pragma once
// The relocation stage of a link: every relocation of every placed section, its target
// resolved through the symbol table and patched into the image. Patching one Meridian
// relocation: field widths, scaling, the two base-relative types, instruction-word bit fields,
// and the values each type cannot hold.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "elf/elf_error.h"
#include "elf/elf_reader.h"
#include "elf/link/placement.h"
#include "elf/link/symbols.h"

namespace zor::elf {

// Applies relocation `type` with value `value` at image offset `offset`; `base` is the image
// base of the base-relative types. On failure the image is unchanged.
std::expected<void, ElfError> apply_relocation(std::span<std::byte> image, std::size_t offset,
                                               std::uint32_t type, std::uint64_t value,
                                               std::uint32_t base);

// The little-endian word at offset..offset+3, or "relocation outside section".
std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::byte> image,
                                                std::size_t offset);

// Copies `bytes` to offset.., or "relocation outside section" when they do not fit the image.
std::expected<void, ElfError> write(std::span<std::byte> image, std::size_t offset,
                                    std::span<const std::byte> bytes);

// Applies every relocation of every placed section (`placed` indexes `records`), in placement
// order. The first failure ends the pass.
std::expected<void, ElfError> relocate(std::span<const ElfFile> objects,
                                       std::span<const PlacedSection> records,
                                       const PlacementIndex& placed, const SymbolTable& symbols,
                                       const SymbolAddresses& addresses, std::uint32_t image_base,
                                       std::span<std::byte> image);

}  // namespace zor::elf
