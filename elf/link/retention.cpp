#include "elf/link/retention.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "common/text.h"

namespace zor::elf {

namespace {

// Sections waiting for a visit, by object, as indexes in their object (an index the object
// does not have fails when its visit comes). The walk sweeps the objects in order and empties
// each object's list before moving on, so the relocations and symbols it reads are those of
// one object at a time rather than of a random object per step; the retained set does not
// depend on the order of visits.
class Pending {
  public:
    Pending(const SectionIds& ids, const RetainedSet& visited, std::size_t objects)
        : ids_(ids), visited_(visited), lists_(objects) {}

    std::size_t waiting() const { return waiting_; }
    std::vector<std::uint32_t>& of(std::size_t object) { return lists_[object]; }
    std::uint32_t take(std::size_t object) {
        const std::uint32_t section = lists_[object].back();
        lists_[object].pop_back();
        --waiting_;
        return section;
    }
    // Sections already visited are not pushed again: they would be passed over anyway.
    void push(std::size_t object, std::uint32_t section) {
        if (auto id = ids_.find(object, section); id && visited_.contains(*id)) return;
        lists_[object].push_back(section);
        ++waiting_;
    }
    // The same for a section of object `object`, known to be one.
    void push_own(std::size_t object, SectionId id) {
        if (visited_.contains(id)) return;
        lists_[object].push_back(id - ids_.first(object));
        ++waiting_;
    }
    void push(SectionId id) {
        if (visited_.contains(id)) return;
        const std::size_t object = ids_.object_of(id);
        lists_[object].push_back(ids_.section_of(id));
        ++waiting_;
    }

  private:
    const SectionIds& ids_;
    const RetainedSet& visited_;
    std::vector<std::vector<std::uint32_t>> lists_;
    std::size_t waiting_ = 0;
};

// Pushes where a relocation against symbol `index` of object `o` leads: the symbol's own
// section, else the section that defines its name, if any. Most entries' answers were
// recorded when the symbol table was built; the others are read again here.
std::expected<void, ElfError> follow(const ElfFile& object, std::size_t o, std::uint32_t index,
                                     const SymbolTable& symbols, Pending& pending) {
    if (index < object.symbols().size()) {
        const auto [lead, section] = symbols.lead_of(o, index);
        if (lead == SymbolTable::Lead::OwnSection) pending.push_own(o, section);
        if (lead == SymbolTable::Lead::Section) pending.push(section);
        if (lead != SymbolTable::Lead::Unknown) return {};
    }
    auto symbol = object.symbol(index);
    if (!symbol) return std::unexpected(symbol.error());
    if (symbol->has_section()) {
        pending.push(o, symbol->section);
        return {};
    }
    const NameId name = symbols.name_of(o, index);
    if (name == kNoName) {
        // Every readable name of a symbol outside a section is in the table.
        auto unreadable = object.read_symbol_name(*symbol);
        if (!unreadable) return std::unexpected(unreadable.error());
        return {};
    }
    if (auto section = symbols.definition(name)) {
        pending.push(*section);
    } else if (auto missing = symbols.missing_definition(name)) {
        pending.push(missing->first, missing->second);
    }
    return {};
}

}  // namespace

std::expected<RetainedSet, ElfError> reachable_sections(std::span<const ElfFile> objects,
                                                        const SymbolTable& symbols,
                                                        const SectionIds& ids,
                                                        std::span<const std::string> roots) {
    RetainedSet retained(ids);
    Pending pending(ids, retained, objects.size());
    for (const std::string& root : roots) {
        const std::optional<NameId> name = symbols.find(root);
        if (auto section = name ? symbols.definition(*name) : std::nullopt) {
            pending.push(*section);
        } else if (auto missing = name ? symbols.missing_definition(*name) : std::nullopt) {
            pending.push(missing->first, missing->second);
        } else {
            return std::unexpected(
                ElfError::link(fmt::format("missing retained symbol {}", text::escaped(root))));
        }
    }

    while (pending.waiting() > 0) {
        for (std::size_t o = 0; o < objects.size(); ++o) {
            const ElfFile& object = objects[o];
            if (pending.of(o).empty()) continue;
            if (o + 1 < objects.size()) objects[o + 1].prefetch_relocations();
            while (!pending.of(o).empty()) {
                const std::uint32_t s = pending.take(o);
                const std::optional<SectionId> id = ids.find(o, s);
                // No id: an index the object does not have, which reading its header reports.
                if (!id) return std::unexpected(object.section(s).error());
                if (!retained.insert(*id)) continue;
                auto ok = object.visit_relocations(
                    s, [&](const Relocation& r) -> std::expected<void, ElfError> {
                        if (r.symbol == 0) return {};  // no target
                        return follow(object, o, r.symbol, symbols, pending);
                    });
                if (!ok) return std::unexpected(ok.error());
            }
        }
    }
    return retained;
}

std::expected<RetainedSet, ElfError> reachable_sections(std::span<const ElfFile> objects,
                                                        std::span<const std::string> roots) {
    const SectionIds ids(objects);
    auto symbols = SymbolTable::build(objects, ids);
    if (!symbols) return std::unexpected(symbols.error());
    return reachable_sections(objects, *symbols, ids, roots);
}

}  // namespace zor::elf
