/*
 * Lays out retained sections for an image: place_sections walks every object's retained, placeable
 * sections in input order, aligning each inside sorted address regions and giving it an address
 * and an offset in a dense image. The resulting records feed fill_image, which copies section
 * contents into a zero-filled buffer, build_segments, which merges records that continue each
 * other, and PlacementIndex, which looks a record up by section id. PlacementIndex keeps a span of
 * the records, so the placement vector must outlive it.
 */
#include "elf/link/placement.h"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

namespace zor::elf {

namespace {

// Decimal pairs, e.g. "[(4096, 8192), (16384, 32768)]".
std::string region_list(std::span<const Region> regions) {
    std::string out = "[";
    for (std::size_t i = 0; i < regions.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("({}, {})", regions[i].first, regions[i].second);
    }
    out += "]";
    return out;
}

// Region lengths are summed in 64 bits so many large regions cannot wrap the total; a section
// without a readable name is shown as "?".
ElfError no_room(const ElfFile& object, std::size_t section_index, std::size_t size,
                 std::size_t alignment, std::span<const Region> regions, std::size_t image_length) {
    std::uint64_t total = 0;
    for (const Region& region : regions) total += region.second - region.first;
    std::string_view name = object.section_name(section_index).value_or("?");
    return ElfError::link(fmt::format(
        "retained section {} ({} bytes, alignment {}) cannot fit executable regions {} ({} "
        "bytes total, {} image bytes already placed)",
        name, size, alignment, region_list(regions), total, image_length));
}

}  // namespace

// TLS is tested first, so thread-local NOBITS sections are refused too; other NOBITS sections are
// accepted even without SHF_ALLOC, while PROGBITS needs SHF_ALLOC.
bool placeable(const SectionHeader& header) {
    if (header.flags & SHF_TLS) return false;
    if (header.type == SHT_NOBITS) return true;
    return header.type == SHT_PROGBITS && (header.flags & SHF_ALLOC);
}

// Rounds by adding alignment - 1 and clearing the low bits: value 5, alignment 4 gives 8 & ~3 = 8;
// value 8 gives 11 & ~3 = 8. Zero and non-powers of two are refused because the mask would be
// wrong.
std::expected<std::size_t, ElfError> align(std::size_t value, std::size_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        return std::unexpected(ElfError::link("non-power-of-two section alignment"));
    }
    std::size_t sum;
    if (__builtin_add_overflow(value, alignment - 1, &sum)) {
        return std::unexpected(ElfError::link("alignment overflow"));
    }
    return sum & ~(alignment - 1);
}

// Aligns in the wider type, then refuses a result past 32 bits: 0xFFFFFFF1 aligned to 16 is
// 0x100000000, an error.
std::expected<std::uint32_t, ElfError> align_address(std::uint32_t address, std::size_t alignment) {
    auto aligned = align(address, alignment);
    if (!aligned) return std::unexpected(aligned.error());
    if (*aligned > 0xFFFFFFFF) return std::unexpected(ElfError::link("aligned address overflow"));
    return static_cast<std::uint32_t>(*aligned);
}

std::expected<Placement, ElfError> place_sections(std::span<const ElfFile> objects,
                                                  const RetainedSet& retained,
                                                  std::span<const Region> option_regions,
                                                  std::uint32_t image_base) {
    // The default region ends at 0xFFFFFFFF exclusive, so that last address is never used. Sorting
    // by start puts regions in address order for the forward pass.
    std::vector<Region> regions(option_regions.begin(), option_regions.end());
    if (regions.empty()) regions.emplace_back(image_base, 0xFFFFFFFF);
    std::sort(regions.begin(), regions.end());
    for (const Region& region : regions) {
        // Regions are half-open, so an empty or reversed one is refused.
        if (region.first >= region.second) {
            return std::unexpected(ElfError::link("invalid executable region"));
        }
    }

    Placement result;
    result.sections.reserve(retained.size());
    // The region index and cursor carry over from section to section and only move forward, so
    // addresses rise in input order and an earlier region is never revisited.
    std::size_t r = 0;
    std::uint32_t cursor = regions[0].first;
    for (std::size_t o = 0; o < objects.size(); ++o) {
        const ElfFile& object = objects[o];
        // Starts at 1 to skip the null section.
        for (std::size_t s = 1; s < object.section_count(); ++s) {
            if (!retained.contains(o, s)) continue;
            const SectionHeader header = object.header(s);
            // Unplaceable and empty sections get no record, so PlacementIndex finds nothing for
            // them.
            if (!placeable(header) || header.size == 0) continue;
            // A 64-bit host holds every ELF size and alignment.
            static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t));
            // An addralign of 0 means no constraint and is treated as 1.
            const std::size_t alignment = header.addralign == 0 ? 1 : header.addralign;
            const std::size_t size = header.size;

            // Kept to tell whether the section stayed in its starting region and how much padding
            // its alignment added.
            const std::size_t start_region = r;
            const std::uint32_t start_cursor = cursor;
            for (;;) {
                auto aligned = align_address(std::max(cursor, regions[r].first), alignment);
                if (!aligned) return std::unexpected(aligned.error());
                cursor = *aligned;
                if (size > 0xFFFFFFFF) {
                    return std::unexpected(ElfError::link("section size exceeds address space"));
                }
                const std::uint64_t end = std::uint64_t{cursor} + size;
                // Example: region (0x1000, 0x1010), cursor 0x1002, alignment 4, size 12 aligns to
                // 0x1004 and ends at 0x1010, which fits; size 13 would end at 0x1011 and move to
                // the next region.
                if (end <= 0xFFFFFFFF && end <= regions[r].second) break;
                // Running past the last region means no region from here on can hold the section.
                if (++r == regions.size()) {
                    return std::unexpected(
                        no_room(object, s, size, alignment, regions, result.image_length));
                }
                cursor = regions[r].first;
            }

            // Alignment padding inside a region is part of the image; a move to a later region
            // is not (its address jump starts a new segment instead).
            if (r == start_region) result.image_length += cursor - start_cursor;
            // The record's offset is the image length before its own bytes are added.
            result.sections.push_back(PlacedSection{o, s, cursor, result.image_length, size});
            if (__builtin_add_overflow(result.image_length, size, &result.image_length)) {
                return std::unexpected(ElfError::link("image size overflow"));
            }
            if (std::uint64_t{cursor} + size > 0xFFFFFFFF) {
                return std::unexpected(ElfError::link("image address overflow"));
            }
            cursor += static_cast<std::uint32_t>(size);
        }
    }
    return result;
}

// resize zero-fills the image, so alignment padding and NOBITS sections stay zero; an image too
// large to allocate, including one past max_size, becomes ENOMEM.
std::expected<std::vector<std::byte>, ElfError> fill_image(std::span<const ElfFile> objects,
                                                           std::span<const PlacedSection> placed,
                                                           std::size_t image_length) {
    std::vector<std::byte> image;
    try {
        image.resize(image_length);
    } catch (const std::bad_alloc&) {
        return std::unexpected(ElfError(OsError(ENOMEM)));
    } catch (const std::length_error&) {
        return std::unexpected(ElfError(OsError(ENOMEM)));
    }
    for (const PlacedSection& record : placed) {
        const ElfFile& object = objects[record.object_index];
        auto header = object.section(record.section_index);
        if (!header) return std::unexpected(header.error());
        if (header->type == SHT_NOBITS) continue;
        // The size is compared before any inflating, so a compressed section that claims a
        // huge size costs nothing.
        auto size = object.section_data_size(record.section_index);
        if (!size) return std::unexpected(size.error());
        if (*size != record.size) {
            return std::unexpected(ElfError::link("section data size mismatch"));
        }
        auto data = object.section_data(record.section_index);
        if (!data) return std::unexpected(data.error());
        // The data size is checked again after reading, and the bound is written as a subtraction
        // so offset plus size cannot overflow.
        if (data->size() != record.size || record.offset > image.size() ||
            image.size() - record.offset < record.size) {
            return std::unexpected(ElfError::link("section data size mismatch"));
        }
        std::copy(data->begin(), data->end(), image.begin() + record.offset);
    }
    return image;
}

// Slots are indexed by section id and store record index + 1, leaving 0 for sections with no
// record; only the first record of a section is kept, and records whose indexes have no id are
// skipped.
PlacementIndex::PlacementIndex(SectionIds ids, std::span<const PlacedSection> placed)
    : placed_(placed), ids_(std::move(ids)), slots_(ids_.size(), 0) {
    for (std::size_t i = 0; i < placed.size(); ++i) {
        auto id = ids_.find(placed[i].object_index, placed[i].section_index);
        if (id && slots_[*id] == 0) slots_[*id] = static_cast<std::uint32_t>(i + 1);
    }
}

// Turns a missing record into a link error for callers resolving symbols and relocations.
std::expected<const PlacedSection*, ElfError> placement(const PlacementIndex& index,
                                                        std::size_t object_index,
                                                        std::size_t section_index) {
    if (const PlacedSection* record = index.find(object_index, section_index)) return record;
    return std::unexpected(ElfError::link("symbol refers to discarded section"));
}

// Merges a record into the previous segment only when both its address and its offset continue it:
// (0x1000, 0, 8) then (0x1008, 8, 4) become (0x1000, 0, 12). Alignment padding makes the address
// gap differ from the record sizes, so it starts a new segment.
std::vector<LinkedSegment> build_segments(std::span<const PlacedSection> placed) {
    std::vector<LinkedSegment> segments;
    for (const PlacedSection& record : placed) {
        if (!segments.empty()) {
            LinkedSegment& last = segments.back();
            if (std::uint64_t{last.address} + last.size == record.address &&
                last.offset + last.size == record.offset) {
                last.size += record.size;
                continue;
            }
        }
        segments.push_back(LinkedSegment{record.address, record.offset, record.size});
    }
    return segments;
}

}  // namespace zor::elf
