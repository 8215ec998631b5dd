#include "elf/link_retention.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "elf/link_name_table.h"

namespace zor::elf {

namespace {

using SectionRef = std::pair<std::uint32_t, std::uint32_t>;  // (object, section)

// Global and weak definitions by name. Names point into the objects' string tables.
using Definitions = NameTable<SectionRef>;

std::expected<Definitions, ElfError> global_definitions(std::span<const ElfFile> objects) {
    std::size_t globals = 0;
    for (const ElfFile& object : objects) {
        for (const Symbol& symbol : object.symbols()) globals += symbol.global() && symbol.has_section();
    }
    Definitions definitions(globals);
    std::vector<PendingName> batch;
    for (std::size_t o = 0; o < objects.size(); ++o) {
        auto symbols = objects[o].symbols();
        // Hashed and prefetched first, inserted in table order (it names the duplicate).
        batch.clear();
        for (std::uint32_t i = 1; i < symbols.size(); ++i) {
            const Symbol& symbol = symbols[i];
            if (!symbol.global() || !symbol.has_section()) continue;
            auto name = objects[o].symbol_name(symbol);
            if (!name || !symbol.definition(*name)) continue;
            const std::uint64_t hash = Definitions::hash_of(*name);
            definitions.prefetch(hash);
            batch.push_back({i, *name, hash});
        }
        for (const PendingName& pending : batch) {
            auto [slot, fresh] = definitions.try_emplace(
                pending.name, pending.hash,
                SectionRef{static_cast<std::uint32_t>(o), symbols[pending.symbol].section});
            if (!fresh) {
                return std::unexpected(
                    ElfError::link(fmt::format("duplicate symbol {}", pending.name)));
            }
        }
    }
    return definitions;
}

constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
constexpr std::uint64_t kNowhere = kUnknown - 1;

// Where the relocations against each symbol of object `o` lead, for all its symbols at once:
// sections directly, names through the definitions, looked up in one batch. Symbols whose name
// cannot be read stay unknown; the walk reports them if a relocation needs them.
void resolve_leads(const ElfFile& object, std::uint32_t o, const Definitions& definitions,
                   std::vector<std::uint64_t>& leads, std::vector<PendingName>& batch) {
    auto symbols = object.symbols();
    leads.assign(symbols.size(), kUnknown);
    batch.clear();
    for (std::uint32_t i = 1; i < symbols.size(); ++i) {
        if (symbols[i].has_section()) {
            leads[i] = (std::uint64_t{o} << 32) | symbols[i].section;
        } else if (auto name = object.symbol_name(symbols[i])) {
            leads[i] = kNowhere;
            batch.push_back({i, *name, 0});
        }
    }
    definitions.find_all(batch, [&](const PendingName& pending, const SectionRef& definition) {
        leads[pending.symbol] = (std::uint64_t{definition.first} << 32) | definition.second;
    });
}

}  // namespace

RetainedSet::RetainedSet(std::span<const ElfFile> objects) {
    first_.reserve(objects.size() + 1);
    std::size_t bits = 0;
    for (const ElfFile& object : objects) {
        first_.push_back(bits);
        bits += object.section_count();
    }
    first_.push_back(bits);
    members_.assign(bits, false);
}

bool RetainedSet::insert(std::size_t object_index, std::size_t section_index) {
    const std::size_t bit = first_[object_index] + section_index;
    if (members_[bit]) return false;
    members_[bit] = true;
    ++count_;
    return true;
}

std::expected<RetainedSet, ElfError> reachable_sections(std::span<const ElfFile> objects,
                                                        std::span<const std::string> roots) {
    auto definitions = global_definitions(objects);
    if (!definitions) return std::unexpected(definitions.error());

    // Sections waiting for a visit, by object. The walk sweeps the objects in order and empties
    // each object's list before moving on, so the relocations and symbols it reads are those of
    // one object at a time rather than of a random object per step; the retained set does not
    // depend on the order of visits.
    std::vector<std::vector<std::uint32_t>> pending(objects.size());
    std::size_t waiting = 0;
    for (const std::string& root : roots) {
        const SectionRef* definition = definitions->find(root);
        if (definition == nullptr) {
            return std::unexpected(
                ElfError::link(fmt::format("missing retained symbol {}", root)));
        }
        pending[definition->first].push_back(definition->second);
        ++waiting;
    }

    RetainedSet retained(objects);
    // Where each symbol's relocations lead, worked out once per symbol: relocations outnumber
    // symbols, and a name look-up per relocation would dominate the walk.
    std::vector<std::vector<std::uint64_t>> leads_to(objects.size());
    std::vector<PendingName> batch;
    std::vector<Relocation> relocations;
    while (waiting > 0) {
        for (std::uint32_t o = 0; o < objects.size(); ++o) {
            const ElfFile& object = objects[o];
            std::vector<std::uint32_t>& mine = pending[o];
            while (!mine.empty()) {
                const std::uint32_t s = mine.back();
                mine.pop_back();
                --waiting;
                if (retained.contains(o, s)) continue;
                if (auto section = object.section(s); !section) {
                    return std::unexpected(section.error());
                }
                retained.insert(o, s);

                relocations.clear();
                if (auto ok = object.relocations(s, relocations); !ok) {
                    return std::unexpected(ok.error());
                }
                std::vector<std::uint64_t>& leads = leads_to[o];
                if (leads.empty()) resolve_leads(object, o, *definitions, leads, batch);
                for (const Relocation& r : relocations) {
                    if (r.symbol == 0) continue;
                    auto symbol = object.symbol(r.symbol);
                    if (!symbol) return std::unexpected(symbol.error());
                    std::uint64_t& lead = leads[r.symbol];
                    if (lead == kUnknown) {
                        if ((*symbol)->has_section()) {
                            lead = (std::uint64_t{o} << 32) | (*symbol)->section;
                        } else {
                            auto name = object.read_symbol_name(**symbol);
                            if (!name) return std::unexpected(name.error());
                            const SectionRef* definition = definitions->find(*name);
                            lead = definition == nullptr ? kNowhere
                                                         : (std::uint64_t{definition->first} << 32) |
                                                               definition->second;
                        }
                    }
                    if (lead == kNowhere) continue;
                    const auto target_object = static_cast<std::uint32_t>(lead >> 32);
                    const auto target_section = static_cast<std::uint32_t>(lead);
                    if (retained.contains(target_object, target_section)) continue;
                    pending[target_object].push_back(target_section);
                    ++waiting;
                }
            }
        }
    }
    return retained;
}

}  // namespace zor::elf
