#include "elf/link_retention.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>
#include <utility>

namespace zor::elf {

namespace {

using SectionRef = std::pair<std::uint32_t, std::uint32_t>;  // (object, section)

// Global and weak definitions by name. Names point into the objects' string tables.
using Definitions = std::unordered_map<std::string_view, SectionRef>;

std::expected<Definitions, ElfError> global_definitions(std::span<const ElfFile> objects) {
    Definitions definitions;
    for (std::size_t o = 0; o < objects.size(); ++o) {
        auto symbols = objects[o].symbols();
        for (std::size_t i = 1; i < symbols.size(); ++i) {
            const Symbol& symbol = symbols[i];
            if (!symbol.global() || !symbol.has_section()) continue;
            auto name = objects[o].symbol_name(symbol);
            if (!name || !symbol.definition(*name)) continue;
            auto [it, fresh] = definitions.try_emplace(
                *name, static_cast<std::uint32_t>(o), symbol.section);
            if (!fresh) {
                return std::unexpected(
                    ElfError::link(fmt::format("duplicate symbol {}", *name)));
            }
        }
    }
    return definitions;
}

}  // namespace

RetainedSet::RetainedSet(std::span<const ElfFile> objects) {
    members_.reserve(objects.size());
    for (const ElfFile& object : objects) members_.emplace_back(object.section_count(), false);
}

bool RetainedSet::contains(std::size_t object_index, std::size_t section_index) const {
    return object_index < members_.size() && section_index < members_[object_index].size() &&
           members_[object_index][section_index];
}

bool RetainedSet::insert(std::size_t object_index, std::size_t section_index) {
    if (members_[object_index][section_index]) return false;
    members_[object_index][section_index] = true;
    ++count_;
    return true;
}

std::expected<RetainedSet, ElfError> reachable_sections(std::span<const ElfFile> objects,
                                                        std::span<const std::string> roots) {
    auto definitions = global_definitions(objects);
    if (!definitions) return std::unexpected(definitions.error());

    std::vector<SectionRef> stack;
    stack.reserve(roots.size());
    for (const std::string& root : roots) {
        auto it = definitions->find(root);
        if (it == definitions->end()) {
            return std::unexpected(
                ElfError::link(fmt::format("missing retained symbol {}", root)));
        }
        stack.push_back(it->second);
    }

    RetainedSet retained(objects);
    std::vector<Relocation> relocations;
    while (!stack.empty()) {
        auto [o, s] = stack.back();
        stack.pop_back();
        if (retained.contains(o, s)) continue;
        const ElfFile& object = objects[o];
        if (auto section = object.section(s); !section) return std::unexpected(section.error());
        retained.insert(o, s);

        relocations.clear();
        if (auto ok = object.relocations(s, relocations); !ok) {
            return std::unexpected(ok.error());
        }
        for (const Relocation& r : relocations) {
            if (r.symbol == 0) continue;
            auto symbol = object.symbol(r.symbol);
            if (!symbol) return std::unexpected(symbol.error());
            if ((*symbol)->has_section()) {
                stack.emplace_back(o, (*symbol)->section);
                continue;
            }
            auto name = object.read_symbol_name(**symbol);
            if (!name) return std::unexpected(name.error());
            if (auto it = definitions->find(*name); it != definitions->end()) {
                stack.push_back(it->second);
            }
        }
    }
    return retained;
}

}  // namespace zor::elf
