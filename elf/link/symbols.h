#pragma once
// The link's one symbol table. Every name the link may need is read from the objects and
// hashed once, when the table is built; from then on a symbol is known by the number of its
// name, and retention, resolution and relocation look names up by index, not by hashing.
//
// Built with the table: the global and weak definitions that retention follows. Resolved after
// placement: the address of every name that the image defines.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elf/elf_error.h"
#include "elf/elf_reader.h"
#include "elf/link/objects.h"
#include "elf/link/symbol_map.h"

namespace zor::elf {

class PlacementIndex;

// A distinct symbol name of the link.
using NameId = std::uint32_t;
// The name of a symbol whose name cannot be read, or that nothing asks for (section symbols
// and other entries that define nothing).
inline constexpr NameId kNoName = std::numeric_limits<NameId>::max();

class SymbolTable {
  public:
    // Reads the names of the objects' symbols in input and table order. A second global or
    // weak definition of a name (in a section) is "duplicate symbol {}".
    static std::expected<SymbolTable, ElfError> build(std::span<const ElfFile> objects,
                                                      const SectionIds& sections);

    // The name of symbol `symbol` of object `object` (both in range).
    NameId name_of(std::size_t object, std::size_t symbol) const {
        const std::uint32_t ref = symbol_refs_[symbol_first_[object] + symbol];
        return (ref & kInSection) != 0 ? kNoName : ref & ~kOutsideSections;
    }
    // Where a relocation against symbol `symbol` of object `object` (both in range) leads, as
    // far as the table knows without reading the entry again: the section the entry lies in,
    // the section defining the name of an entry outside every section, or nothing when that
    // name has no definition. Unknown for every other entry (named entries in sections, names
    // defined in a section their object lacks, entries whose names could not be read).
    // OwnSection: a section of the same object.
    enum class Lead : std::uint8_t { Unknown, Nowhere, Section, OwnSection };
    std::pair<Lead, SectionId> lead_of(std::size_t object, std::size_t symbol) const {
        const std::uint32_t ref = symbol_refs_[symbol_first_[object] + symbol];
        if (ref == kNoName) return {Lead::Unknown, 0};
        if ((ref & kInSection) != 0) return {Lead::OwnSection, ref & ~kInSection};
        if ((ref & kOutsideSections) == 0) return {Lead::Unknown, 0};
        const SectionId section = defined_in_[ref & ~kOutsideSections];
        if (section == kNoDefinition) return {Lead::Nowhere, 0};
        if (section == kBadDefinition) return {Lead::Unknown, 0};
        return {Lead::Section, section};
    }
    std::string_view name(NameId id) const {
        return std::string_view(arena_).substr(names_[id].offset, names_[id].length);
    }
    std::optional<NameId> find(std::string_view name) const;
    // The name's id, added when new.
    NameId intern(std::string_view name);
    // Number of distinct names.
    std::size_t size() const { return names_.size(); }

    // The section of the global or weak definition of a name, if it has one (in a section its
    // object has).
    std::optional<SectionId> definition(NameId id) const {
        const SectionId section = defined_in_[id];
        if (section >= kBadDefinition) return std::nullopt;
        return section;
    }
    // An entry the image's symbol table may take: a named definition in a section or a named
    // absolute entry, by its index in its object's table.
    struct Definition {
        std::uint32_t symbol;
        NameId name;
    };
    // Those of object `object` (in range), in table order.
    std::span<const Definition> definitions(std::size_t object) const {
        return std::span(definitions_)
            .subspan(definition_first_[object],
                     definition_first_[object + 1] - definition_first_[object]);
    }

    // A global or weak definition of the name in a section its object does not have: the
    // object and that section index.
    std::optional<std::pair<std::size_t, std::uint32_t>> missing_definition(NameId id) const;

  private:
    struct NameRef {
        std::uint32_t offset;  // in arena_
        std::uint32_t length;
    };
    // Eight bytes, so that the table stays small enough for the cache on large links; the
    // name is read through names_ only when the tags match.
    struct Slot {
        std::uint32_t tag = 0;  // high half of the name's hash
        NameId id = kNoName;    // kNoName: free
    };

    std::size_t slot_of(std::string_view name, std::uint64_t hash) const;
    void grow();
    NameId intern(std::string_view name, std::uint64_t hash);
    // A name read from an object, waiting to be added.
    // What adding it needs of its entry, so that the entry is not decoded twice.
    struct Pending {
        std::uint32_t symbol;  // index in its object's symbol table
        bool defines;
        bool global;
        SymbolPlace place;
        std::uint32_t section;  // when place is Section
        std::string_view name;
        std::uint64_t hash;
    };
    std::expected<void, ElfError> intern_object(const ElfFile& object, std::size_t o,
                                                const SectionIds& sections,
                                                std::vector<Pending>& batch);

    // Names copied into one arena, so a look-up touches the slot and the arena only, not the
    // string tables of every object.
    std::string arena_;
    std::vector<NameRef> names_;
    std::vector<Slot> slots_;  // open addressing, a power of two, at most three quarters full
    // Per symbol of every object, read once when the table is built: kInSection plus the
    // section of an entry in one of its object's sections that is not named here, else the
    // entry's name (kOutsideSections added when the entry lies in no section), else kNoName.
    // Named definitions in a section are known by their section here, by name in
    // definitions_. Ids and names stay below
    // kOutsideSections (the table refuses more symbols or sections), so the tags never clash.
    static constexpr std::uint32_t kInSection = 0x80000000u;
    static constexpr std::uint32_t kOutsideSections = 0x40000000u;
    std::vector<std::size_t> symbol_first_;  // each object's first entry in symbol_refs_
    std::vector<std::uint32_t> symbol_refs_;
    std::vector<std::size_t> definition_first_;  // each object's first entry in definitions_
    std::vector<Definition> definitions_;
    // By name: the section of its global definition, kNoDefinition, or kBadDefinition (the
    // definition is in missing_).
    static constexpr SectionId kNoDefinition = std::numeric_limits<SectionId>::max();
    static constexpr SectionId kBadDefinition = kNoDefinition - 1;
    std::vector<SectionId> defined_in_;
    struct MissingSection {
        NameId name;
        std::size_t object;
        std::uint32_t section;
    };
    std::vector<MissingSection> missing_;
};

// The addresses of the image's symbols, by name: every named definition in a placed section
// and every global absolute symbol, then the externals over them.
class SymbolAddresses {
  public:
    static std::expected<SymbolAddresses, ElfError> resolve(
        std::span<const ElfFile> objects, SymbolTable& table, const PlacementIndex& placed,
        const std::map<std::string, std::uint32_t, std::less<>>& externals);

    std::optional<std::uint32_t> find(NameId id) const {
        if (id >= addresses_.size() || addresses_[id] == kAbsent) return std::nullopt;
        return static_cast<std::uint32_t>(addresses_[id]);
    }
    std::size_t size() const { return count_; }
    // The table ordered by name.
    SymbolMap sorted(const SymbolTable& table) const;

  private:
    static constexpr std::uint64_t kAbsent = std::numeric_limits<std::uint64_t>::max();
    std::expected<void, ElfError> insert(const SymbolTable& table, NameId id,
                                         std::uint32_t address);

    std::vector<std::uint64_t> addresses_;  // by name; kAbsent when not in the table
    std::size_t count_ = 0;
};

}  // namespace zor::elf
