#include "elf/link/symbols.h"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#include "common/text.h"
#include "elf/link/placement.h"

namespace zor::elf {

namespace {

// Symbol names are short: eight bytes at a time, each word mixed in with one multiplication,
// the last word read overlapping the one before (or from both ends of a short name), so that
// every load comes straight from the name; then the whole is mixed again, so that the low
// bits, which pick the slot, depend on every byte.
std::uint64_t hash_of(std::string_view name) {
    constexpr std::uint64_t kMul = 0xbf58476d1ce4e5b9ull;
    const char* p = name.data();
    const std::size_t n = name.size();
    auto load = [](const char* at, auto word) {
        std::memcpy(&word, at, sizeof word);
        return static_cast<std::uint64_t>(word);
    };
    auto mix = [&](std::uint64_t h, std::uint64_t word) {
        h = (h ^ word) * kMul;
        return h ^ (h >> 31);
    };
    std::uint64_t h = n * 0x9e3779b97f4a7c15ull;
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) h = mix(h, load(p + i, std::uint64_t{}));
        h = mix(h, load(p + n - 8, std::uint64_t{}));
    } else if (n >= 4) {
        h = mix(h, load(p, std::uint32_t{}) | load(p + n - 4, std::uint32_t{}) << 32);
    } else if (n > 0) {
        const auto byte = [&](std::size_t i) {
            return std::uint64_t{static_cast<unsigned char>(p[i])};
        };
        h = mix(h, byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16);
    }
    h *= 0x94d049bb133111ebull;
    return h ^ (h >> 29);
}

// Whether an entry whose name is not yet read may define something; section symbols, the
// most numerous entries that do not, are passed over without reading their names.
bool may_define(const Symbol& symbol) {
    return symbol.type == STT_FUNC || symbol.type == STT_OBJECT || symbol.type == STT_NOTYPE;
}

}  // namespace

std::size_t SymbolTable::slot_of(std::string_view name, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.id == kNoName) return i;
        if (slot.tag == tag && this->name(slot.id) == name) return i;
    }
}

void SymbolTable::grow() {
    std::vector<Slot> old(std::max<std::size_t>(slots_.size() * 2, 64));
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.id == kNoName) continue;
        const std::uint64_t hash = hash_of(name(slot.id));
        std::size_t i = hash & mask;
        while (slots_[i].id != kNoName) i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

std::optional<NameId> SymbolTable::find(std::string_view name) const {
    if (slots_.empty()) return std::nullopt;
    const Slot& slot = slots_[slot_of(name, hash_of(name))];
    if (slot.id == kNoName) return std::nullopt;
    return slot.id;
}

NameId SymbolTable::intern(std::string_view name) {
    return intern(name, hash_of(name));
}

NameId SymbolTable::intern(std::string_view name, std::uint64_t hash) {
    if ((names_.size() + 1) * 4 > slots_.size() * 3) grow();
    Slot& slot = slots_[slot_of(name, hash)];
    if (slot.id != kNoName) return slot.id;
    const NameRef ref{static_cast<std::uint32_t>(arena_.size()),
                      static_cast<std::uint32_t>(name.size())};
    slot = Slot{static_cast<std::uint32_t>(hash >> 32), static_cast<NameId>(names_.size())};
    names_.push_back(ref);
    arena_.append(name);
    defined_in_.push_back(kNoDefinition);
    return slot.id;
}

std::optional<std::pair<std::size_t, std::uint32_t>> SymbolTable::missing_definition(
    NameId id) const {
    if (defined_in_[id] != kBadDefinition) return std::nullopt;
    for (const MissingSection& missing : missing_) {
        if (missing.name == id) return std::pair{missing.object, missing.section};
    }
    return std::nullopt;
}

std::expected<SymbolTable, ElfError> SymbolTable::build(std::span<const ElfFile> objects,
                                                        const SectionIds& sections) {
    SymbolTable table;
    std::size_t symbols = 0;
    table.symbol_first_.reserve(objects.size() + 1);
    for (const ElfFile& object : objects) {
        table.symbol_first_.push_back(symbols);
        symbols += object.symbols().size();
    }
    table.symbol_first_.push_back(symbols);
    // Far beyond any real link; it keeps ids clear of the tags.
    if (symbols >= kOutsideSections || sections.size() >= kOutsideSections) {
        return std::unexpected(ElfError::link("too many symbols or sections to link"));
    }
    table.symbol_refs_.assign(symbols, kNoName);
    // Sized for about one distinct name in six entries, as in links where each object
    // defines a few names and refers to many defined elsewhere; it grows when that is short.
    table.slots_.resize(std::bit_ceil(std::max<std::size_t>(64, symbols / 6 * 4 / 3 + 1)));

    std::vector<Pending> batch;
    table.definition_first_.reserve(objects.size() + 1);
    for (std::size_t o = 0; o < objects.size(); ++o) {
        table.definition_first_.push_back(table.definitions_.size());
        if (auto ok = table.intern_object(objects[o], o, sections, batch); !ok) {
            return std::unexpected(ok.error());
        }
    }
    table.definition_first_.push_back(table.definitions_.size());
    return table;
}

std::expected<void, ElfError> SymbolTable::intern_object(const ElfFile& object, std::size_t o,
                                                         const SectionIds& sections,
                                                         std::vector<Pending>& batch) {
    // The names worth keeping, hashed first and the loads of their slots started, so that
    // the cache misses of a whole object's look-ups overlap; then added in table order, which
    // decides the duplicate named.
    auto entries = object.symbols();
    std::uint32_t* refs = symbol_refs_.data() + symbol_first_[o];
    batch.clear();
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const Symbol& symbol = entries[i];
        // Entries in a section whose names are not kept are known by their section.
        std::optional<SectionId> in_section;
        if (symbol.has_section()) in_section = sections.find(o, symbol.section);
        if (in_section) refs[i] = kInSection | *in_section;
        if (symbol.has_section() && !may_define(symbol)) continue;
        auto name = object.symbol_name(symbol);
        if (!name) continue;
        // A symbol in a section is only ever asked for by name when it defines that name.
        const bool defines = symbol.definition(*name);
        if (symbol.has_section() && !defines) continue;
        const std::uint64_t hash = hash_of(*name);
        __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
        batch.push_back({static_cast<std::uint32_t>(i), defines, symbol.global(), symbol.place,
                         symbol.section, *name, hash});
    }
    // The name records of likely matches too, which the comparison reads, and what a
    // definition checks of them.
    for (const Pending& pending : batch) {
        const Slot& slot = slots_[pending.hash & (slots_.size() - 1)];
        if (slot.id != kNoName && slot.tag == static_cast<std::uint32_t>(pending.hash >> 32)) {
            __builtin_prefetch(&names_[slot.id]);
            if (pending.defines) __builtin_prefetch(&defined_in_[slot.id]);
        }
    }
    for (const Pending& pending : batch) {
        const NameId id = intern(pending.name, pending.hash);
        const bool in_section = pending.place == SymbolPlace::Section;
        if (!in_section) {
            refs[pending.symbol] = id | kOutsideSections;
        } else if (refs[pending.symbol] == kNoName) {
            refs[pending.symbol] = id;  // a section its object lacks: read again when needed
        }
        if (pending.place == SymbolPlace::Absolute || (pending.defines && in_section)) {
            definitions_.push_back({pending.symbol, id});
        }
        if (!pending.defines || !pending.global || !in_section) continue;
        if (defined_in_[id] != kNoDefinition) {
            return std::unexpected(
                ElfError::link(fmt::format("duplicate symbol {}", text::escaped(pending.name))));
        }
        if (auto section = sections.find(o, pending.section)) {
            defined_in_[id] = *section;
        } else {
            defined_in_[id] = kBadDefinition;
            missing_.push_back({id, o, pending.section});
        }
    }
    return {};
}

std::expected<void, ElfError> SymbolAddresses::insert(const SymbolTable& table, NameId id,
                                                      std::uint32_t address) {
    if (addresses_[id] != kAbsent) {
        return std::unexpected(
            ElfError::link(fmt::format("duplicate symbol {}", text::escaped(table.name(id)))));
    }
    addresses_[id] = address;
    ++count_;
    return {};
}

std::expected<SymbolAddresses, ElfError> SymbolAddresses::resolve(
    std::span<const ElfFile> objects, SymbolTable& table, const PlacementIndex& placed,
    const std::map<std::string, std::uint32_t, std::less<>>& externals) {
    SymbolAddresses result;
    result.addresses_.assign(table.size(), kAbsent);
    for (std::size_t o = 0; o < objects.size(); ++o) {
        auto entries = objects[o].symbols();
        // Entries with unread names define nothing, or have unreadable (empty) names.
        for (const SymbolTable::Definition& definition : table.definitions(o)) {
            const Symbol& symbol = entries[definition.symbol];
            const NameId id = definition.name;
            if (symbol.undefined()) continue;
            const std::string_view name = table.name(id);
            const bool absolute = symbol.place == SymbolPlace::Absolute;
            if (!absolute && !symbol.definition(name)) continue;
            if (name.empty()) continue;
            std::uint32_t address;
            if (absolute) {
                if (!symbol.global()) continue;
                if (symbol.value > 0xFFFFFFFF) {
                    return std::unexpected(ElfError::link("absolute symbol value overflow"));
                }
                address = static_cast<std::uint32_t>(symbol.value);
            } else {
                if (!symbol.has_section()) continue;
                const PlacedSection* record = placed.find(o, symbol.section);
                if (record == nullptr) continue;
                const std::uint64_t sum = std::uint64_t{record->address} + symbol.value;
                if (symbol.value > 0xFFFFFFFF || sum > 0xFFFFFFFF) {
                    return std::unexpected(ElfError::link("symbol address overflow"));
                }
                address = static_cast<std::uint32_t>(sum);
            }
            if (auto ok = result.insert(table, id, address); !ok) {
                return std::unexpected(ok.error());
            }
        }
    }
    for (const auto& [name, address] : externals) {
        const NameId id = table.intern(name);
        if (id >= result.addresses_.size()) result.addresses_.resize(id + 1, kAbsent);
        if (result.addresses_[id] == kAbsent) ++result.count_;
        result.addresses_[id] = address;
    }
    return result;
}

SymbolMap SymbolAddresses::sorted(const SymbolTable& table) const {
    // Sorted by integer keys of each name's first sixteen bytes, which decide nearly every
    // comparison; names are compared in full only when both keys tie. Then appended in order.
    struct Key {
        std::uint64_t high;
        std::uint64_t low;
        NameId id;
    };
    auto prefix = [](std::string_view name, std::size_t from) {
        std::uint64_t key = 0;
        for (std::size_t b = from; b < from + 8; ++b) {
            const auto byte = b < name.size() ? static_cast<unsigned char>(name[b]) : 0u;
            key = (key << 8) | byte;
        }
        return key;
    };
    std::vector<Key> order;
    order.reserve(count_);
    std::size_t name_bytes = 0;
    for (NameId id = 0; id < addresses_.size(); ++id) {
        if (addresses_[id] == kAbsent) continue;
        const std::string_view name = table.name(id);
        order.push_back({prefix(name, 0), prefix(name, 8), id});
        name_bytes += name.size();
    }
    std::sort(order.begin(), order.end(), [&](const Key& a, const Key& b) {
        if (a.high != b.high) return a.high < b.high;
        if (a.low != b.low) return a.low < b.low;
        return table.name(a.id) < table.name(b.id);
    });
    SymbolMap out;
    out.reserve(order.size(), name_bytes);
    for (const Key& key : order) {
        out.append_in_order(table.name(key.id), static_cast<std::uint32_t>(addresses_[key.id]));
    }
    return out;
}

}  // namespace zor::elf
