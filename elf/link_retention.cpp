#include "elf/link_retention.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace zor::elf {

namespace {

// The walk's stack of sections to visit, last in first out. A section index its object does
// not have is kept aside, its entry numbered past the last id: fetching it, when its turn
// comes, is the error.
class Worklist {
public:
    explicit Worklist(const SectionIds& ids) : ids_(ids) {}

    bool empty() const { return stack_.empty(); }
    void push(SectionId id) { stack_.push_back(id); }
    void push(std::size_t object, std::uint32_t section) {
        if (auto id = ids_.find(object, section)) return push(*id);
        stack_.push_back(static_cast<SectionId>(ids_.size() + missing_.size()));
        missing_.emplace_back(object, section);
    }

    struct Entry {
        std::optional<SectionId> id;  // nothing: the section does not exist
        std::size_t object;
        std::size_t section;
    };
    Entry pop() {
        const SectionId top = stack_.back();
        stack_.pop_back();
        if (top >= ids_.size()) {
            const auto& [object, section] = missing_[top - ids_.size()];
            return {std::nullopt, object, section};
        }
        return {top, ids_.object_of(top), ids_.section_of(top)};
    }

private:
    const SectionIds& ids_;
    std::vector<SectionId> stack_;
    std::vector<std::pair<std::size_t, std::uint32_t>> missing_;
};

// Pushes where a relocation against symbol `index` of object `o` leads: the symbol's own
// section, else the section that defines its name, if any.
std::expected<void, ElfError> follow(const ElfFile& object, std::size_t o, std::uint32_t index,
                                     const SymbolTable& symbols, Worklist& work) {
    auto symbol = object.symbol(index);
    if (!symbol) return std::unexpected(symbol.error());
    if ((*symbol)->has_section()) {
        work.push(o, (*symbol)->section);
        return {};
    }
    const NameId name = symbols.name_of(o, index);
    if (name == kNoName) {
        // Every readable name of a symbol outside a section is in the table.
        auto unreadable = object.read_symbol_name(**symbol);
        if (!unreadable) return std::unexpected(unreadable.error());
        return {};
    }
    if (auto section = symbols.definition(name)) {
        work.push(*section);
    } else if (auto missing = symbols.missing_definition(name)) {
        work.push(missing->first, missing->second);
    }
    return {};
}

}  // namespace

std::expected<RetainedSet, ElfError> reachable_sections(std::span<const ElfFile> objects,
                                                        const SymbolTable& symbols,
                                                        const SectionIds& ids,
                                                        std::span<const std::string> roots) {
    Worklist work(ids);
    for (const std::string& root : roots) {
        const std::optional<NameId> name = symbols.find(root);
        if (auto section = name ? symbols.definition(*name) : std::nullopt) {
            work.push(*section);
        } else if (auto missing = name ? symbols.missing_definition(*name) : std::nullopt) {
            work.push(missing->first, missing->second);
        } else {
            return std::unexpected(
                ElfError::link(fmt::format("missing retained symbol {}", root)));
        }
    }

    RetainedSet retained(ids);
    std::vector<Relocation> relocations;
    while (!work.empty()) {
        const Worklist::Entry next = work.pop();
        if (next.id && retained.contains(*next.id)) continue;
        const ElfFile& object = objects[next.object];
        if (auto section = object.section(next.section); !section) {
            return std::unexpected(section.error());
        }
        retained.insert(*next.id);
        relocations.clear();
        if (auto ok = object.relocations(next.section, relocations); !ok) {
            return std::unexpected(ok.error());
        }
        for (const Relocation& r : relocations) {
            if (r.symbol == 0) continue;  // no target
            if (auto ok = follow(object, next.object, r.symbol, symbols, work); !ok) {
                return std::unexpected(ok.error());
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
