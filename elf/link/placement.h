#pragma once
// Where every retained section goes: a single forward pass in input order that aligns each
// section inside the executable regions, the image bytes that result, the look-up of a
// section's placement, and the load segments.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "elf/elf_error.h"
#include "elf/elf_reader.h"
#include "elf/link/objects.h"
#include "elf/link/retention.h"

namespace zor::elf {

// Addresses from `first` up to, not including, `second`.
using Region = std::pair<std::uint32_t, std::uint32_t>;

struct PlacedSection {
    std::size_t object_index = 0;
    std::size_t section_index = 0;
    std::uint32_t address = 0;
    std::size_t offset = 0;
    std::size_t size = 0;

    bool operator==(const PlacedSection&) const = default;
};

struct LinkedSegment {
    std::uint32_t address = 0;
    std::size_t offset = 0;
    std::size_t size = 0;

    bool operator==(const LinkedSegment&) const = default;
};

struct Placement {
    std::vector<PlacedSection> sections;  // in placement order
    std::size_t image_length = 0;
};

// Whether a section of this kind takes space in a tile image (code, data, read-only data,
// zero-initialised data; never thread-local data or tables).
bool placeable(const SectionHeader& header);

std::expected<Placement, ElfError> place_sections(std::span<const ElfFile> objects,
                                                  const RetainedSet& retained,
                                                  std::span<const Region> regions,
                                                  std::uint32_t image_base);

std::expected<std::vector<std::byte>, ElfError> fill_image(std::span<const ElfFile> objects,
                                                           std::span<const PlacedSection> placed,
                                                           std::size_t image_length);

// Finds the first record of a section in constant time; the records are looked up once per
// symbol and once per relocation.
class PlacementIndex {
  public:
    PlacementIndex(std::span<const ElfFile> objects, std::span<const PlacedSection> placed)
        : PlacementIndex(SectionIds(objects), placed) {}
    PlacementIndex(SectionIds ids, std::span<const PlacedSection> placed);

    const PlacedSection* find(SectionId id) const {
        const std::uint32_t slot = slots_[id];
        return slot == 0 ? nullptr : &placed_[slot - 1];
    }
    const PlacedSection* find(std::size_t object_index, std::size_t section_index) const {
        auto id = ids_.find(object_index, section_index);
        return id ? find(*id) : nullptr;
    }

  private:
    std::span<const PlacedSection> placed_;
    SectionIds ids_;
    std::vector<std::uint32_t> slots_;  // by section: record index + 1, 0 when not placed
};

// The placement of a section, or "symbol refers to discarded section".
std::expected<const PlacedSection*, ElfError> placement(const PlacementIndex& index,
                                                        std::size_t object_index,
                                                        std::size_t section_index);

// `value` rounded up to a multiple of `alignment`, a power of two.
std::expected<std::size_t, ElfError> align(std::size_t value, std::size_t alignment);
std::expected<std::uint32_t, ElfError> align_address(std::uint32_t address, std::size_t alignment);

std::vector<LinkedSegment> build_segments(std::span<const PlacedSection> placed);

}  // namespace zor::elf
