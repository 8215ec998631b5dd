/*
 * Numbers every section of every parsed object by a running prefix of section counts plus a per-id
 * owner table, and parses raw inputs in place, stopping at the first error.
 */
#include "elf/link/objects.h"

namespace zor::elf {

SectionIds::SectionIds(std::span<const ElfFile> objects) {
    first_.reserve(objects.size() + 1);
    std::size_t total = 0;
    for (const ElfFile& object : objects) {
        first_.push_back(total);
        total += object.section_count();
    }
    // The closing total bounds the last object for find; counts 3, 0, 3 give first_ 0, 3, 3, 6.
    first_.push_back(total);
    owner_.reserve(total);
    for (std::size_t o = 0; o < objects.size(); ++o) {
        owner_.insert(owner_.end(), objects[o].section_count(), static_cast<std::uint32_t>(o));
    }
}

std::expected<std::vector<ElfFile>, ElfError> parse_objects(
    std::span<const std::span<const std::byte>> inputs) {
    std::vector<ElfFile> objects;
    objects.reserve(inputs.size());
    for (std::span<const std::byte> input : inputs) {
        auto object = ElfFile::parse_in_place(input);
        if (!object) return std::unexpected(object.error());
        objects.push_back(std::move(*object));
    }
    return objects;
}

}  // namespace zor::elf
