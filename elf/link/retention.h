#pragma once
// Which sections a link keeps: those reachable through relocations from the root symbols.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "elf/elf_error.h"
#include "elf/elf_reader.h"
#include "elf/link/objects.h"
#include "elf/link/symbols.h"

namespace zor::elf {

// A set of sections of the link's objects.
class RetainedSet {
  public:
    RetainedSet() = default;
    explicit RetainedSet(std::span<const ElfFile> objects) : RetainedSet(SectionIds(objects)) {}
    explicit RetainedSet(SectionIds ids) : ids_(std::move(ids)), members_(ids_.size(), false) {}

    bool contains(SectionId id) const { return members_[id]; }
    bool contains(std::size_t object_index, std::size_t section_index) const {
        auto id = ids_.find(object_index, section_index);
        return id && members_[*id];
    }
    // Adds the section; false when it was already there.
    bool insert(SectionId id) {
        if (members_[id]) return false;
        members_[id] = true;
        ++count_;
        return true;
    }
    // The same by indexes, which must be in range.
    bool insert(std::size_t object_index, std::size_t section_index) {
        return insert(ids_.id(object_index, section_index));
    }
    std::size_t size() const { return count_; }
    const SectionIds& ids() const { return ids_; }

  private:
    SectionIds ids_;
    // One bit per section: small enough to stay in cache on large links.
    std::vector<bool> members_;
    std::size_t count_ = 0;
};

// The sections reachable from `roots` (each must have a global or weak definition), following
// the definitions of `symbols`.
std::expected<RetainedSet, ElfError> reachable_sections(std::span<const ElfFile> objects,
                                                        const SymbolTable& symbols,
                                                        const SectionIds& ids,
                                                        std::span<const std::string> roots);
// The same with a symbol table of its own.
std::expected<RetainedSet, ElfError> reachable_sections(std::span<const ElfFile> objects,
                                                        std::span<const std::string> roots);

}  // namespace zor::elf
