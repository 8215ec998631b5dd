#include "elf/link_objects.h"

#include <algorithm>

namespace zor::elf {

SectionIds::SectionIds(std::span<const ElfFile> objects) {
    first_.reserve(objects.size() + 1);
    std::size_t total = 0;
    for (const ElfFile& object : objects) {
        first_.push_back(total);
        total += object.section_count();
    }
    first_.push_back(total);
}

std::size_t SectionIds::object_of(SectionId id) const {
    // The last object whose first id is at most `id`; objects without sections share their
    // first id with the next object, so the search must skip them.
    auto after = std::upper_bound(first_.begin(), first_.end() - 1, std::size_t{id});
    return static_cast<std::size_t>(after - first_.begin()) - 1;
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
