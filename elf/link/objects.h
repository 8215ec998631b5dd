#pragma once
// The first stage of a link: the input objects, parsed where they lie, and one number for
// every section of every object, the key under which retention, placement and relocation
// know a section.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "elf/elf_error.h"
#include "elf/elf_reader.h"

namespace zor::elf {

// A section of one of the link's objects. The sections of all objects are numbered in input
// order, each object's from its index 0 (the null section) on.
using SectionId = std::uint32_t;

class SectionIds {
  public:
    SectionIds() = default;
    explicit SectionIds(std::span<const ElfFile> objects);

    // The id of section `section` of object `object`; nothing when either is out of range.
    std::optional<SectionId> find(std::size_t object, std::size_t section) const {
        if (object + 1 >= first_.size() || section >= first_[object + 1] - first_[object]) {
            return std::nullopt;
        }
        return static_cast<SectionId>(first_[object] + section);
    }
    // The same for indexes known to be in range.
    SectionId id(std::size_t object, std::size_t section) const {
        return static_cast<SectionId>(first_[object] + section);
    }
    // The id of an object's section 0 (object in range).
    SectionId first(std::size_t object) const { return static_cast<SectionId>(first_[object]); }
    // The object and the section index of an id.
    std::size_t object_of(SectionId id) const { return owner_[id]; }
    std::size_t section_of(SectionId id) const { return id - first_[owner_[id]]; }

    // Number of ids: every section of every object.
    std::size_t size() const { return first_.empty() ? 0 : first_.back(); }

  private:
    std::vector<std::size_t> first_;    // id of each object's section 0, then the total
    std::vector<std::uint32_t> owner_;  // object of each id
};

// Parses every input in order, reading each where it lies (the inputs must outlive the
// objects). The first failure is the error.
std::expected<std::vector<ElfFile>, ElfError> parse_objects(
    std::span<const std::span<const std::byte>> inputs);

}  // namespace zor::elf
