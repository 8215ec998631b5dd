#pragma once
// Which sections a link keeps: those reachable through relocations from the root symbols.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "elf/elf_error.h"
#include "elf/elf_reader.h"

namespace zor::elf {

// A set of (object index, section index) pairs of the link's objects.
class RetainedSet {
public:
    RetainedSet() = default;
    explicit RetainedSet(std::span<const ElfFile> objects);

    bool contains(std::size_t object_index, std::size_t section_index) const {
        if (object_index + 1 >= first_.size()) return false;
        const std::size_t first = first_[object_index];
        return section_index < first_[object_index + 1] - first && members_[first + section_index];
    }
    // Adds the pair; false when it was already there. Indexes must be in range.
    bool insert(std::size_t object_index, std::size_t section_index);
    std::size_t size() const { return count_; }

private:
    // One flat bit per (object, section): small enough to stay in cache on large links.
    std::vector<std::size_t> first_;  // bit of each object's section 0; one more at the end
    std::vector<bool> members_;
    std::size_t count_ = 0;
};

// The sections reachable from `roots` (each must have a global or weak definition).
std::expected<RetainedSet, ElfError> reachable_sections(std::span<const ElfFile> objects,
                                                        std::span<const std::string> roots);

}  // namespace zor::elf
