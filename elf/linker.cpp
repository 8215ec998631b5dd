/*
 * Links the input objects into one image. It parses them, keeps the sections reachable from the
 * entry and retained symbols, places those sections and copies their bytes, then builds a
 * name-to-address table. It applies every relocation of the placed sections and returns the bytes,
 * segments, sorted symbols and entry address. The local symbol map is built once after placement;
 * it feeds both the sorted symbol output and relocate, which resolves each object's undefined
 * symbols in one batched look-up. The first error of any step ends the link and is returned
 * unchanged.
 */
#include "elf/linker.h"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>

#include "common/log.h"
#include "common/text.h"
#include "elf/link_name_table.h"
#include "elf/link_relocation.h"
#include "elf/link_retention.h"

namespace zor::elf {

namespace {

constexpr std::string_view kTarget = "zor_elf";

// The symbol table while linking: addresses in insertion order (objects, then externals), and
// the index of each name's entry.
struct SymbolMap {
    // Sizing both the entries and the hash table to expected means that filling the map up to that
    // count neither reallocates entries nor grows the table.
    explicit SymbolMap(std::size_t expected) : index(expected) { entries.reserve(expected); }

    struct Entry {
        std::string_view name;  // in an object or in the options
        std::uint32_t address;
    };
    // Entries are never removed or reordered, so an index stored in the hash table stays valid.
    // Names are views, so the objects and options must outlive the map.
    std::vector<Entry> entries;
    NameTable<std::uint32_t> index;

    bool insert(std::string_view name, std::uint32_t address) {
        return insert(name, NameTable<std::uint32_t>::hash_of(name), address);
    }
    // Returns false when the name is already present and keeps the first address; the caller
    // decides whether that is an error.
    bool insert(std::string_view name, std::uint64_t hash, std::uint32_t address) {
        auto [slot, fresh] =
            index.try_emplace(name, hash, static_cast<std::uint32_t>(entries.size()));
        if (!fresh) return false;
        entries.push_back({name, address});
        return true;
    }
    void assign(std::string_view name, std::uint32_t address) {
        // Overwrites the address in place, so a second assignment replaces the first and the entry
        // keeps its original position.
        if (!insert(name, address)) entries[*index.find(name)].address = address;
    }
    const std::uint32_t* find(std::string_view name) const {
        const std::uint32_t* at = index.find(name);
        return at ? &entries[*at].address : nullptr;
    }
};

// The addresses of the needs (undefined symbols) of one object that the table has, looked up
// in one batch; the others are left for the relocation that meets them to report.
void resolve_needs(const ElfFile& object, const SymbolMap& table,
                   std::vector<std::uint64_t>& resolved, std::vector<bool>& known,
                   std::vector<PendingName>& batch) {
    auto symbols = object.symbols();
    resolved.assign(symbols.size(), 0);
    known.assign(symbols.size(), false);
    batch.clear();
    // Index 0 is the null entry of an ELF symbol table. Needs whose names cannot be read are left
    // out; target_address reads them again and reports the error.
    for (std::uint32_t i = 1; i < symbols.size(); ++i) {
        if (symbols[i].place != SymbolPlace::Undefined) continue;
        if (auto name = object.symbol_name(symbols[i])) batch.push_back({i, *name, 0});
    }
    // Only hits are marked known. A need missing from the table stays unknown, so the relocation
    // that uses it fails with its name.
    table.index.find_all(batch, [&](const PendingName& pending, std::uint32_t entry) {
        resolved[pending.symbol] = table.entries[entry].address;
        known[pending.symbol] = true;
    });
}

// Renders the map as a braced list of quoted names and addresses, in the map's order, for the
// debug log.
std::string symbols_debug(const std::map<std::string, std::uint32_t, std::less<>>& symbols) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, address] : symbols) {
        if (!first) out += ", ";
        first = false;
        text::append_quoted(out, name);
        out += fmt::format(": {}", address);
    }
    return out + "}";
}

std::string regions_debug(std::span<const Region> regions) {
    std::string out = "[";
    for (std::size_t i = 0; i < regions.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("({}, {})", regions[i].first, regions[i].second);
    }
    return out + "]";
}

// Every named definition in a placed section and every global absolute symbol, then the
// externals over them.
std::expected<SymbolMap, ElfError> symbol_table(std::span<const ElfFile> objects,
                                                const PlacementIndex& placed,
                                                const LinkOptions& options) {
    // An upper bound used only to size the table: it also counts entries that the loop below
    // skips, such as non-global absolutes.
    std::size_t defined = options.externals.size();
    for (const ElfFile& object : objects) {
        for (const Symbol& symbol : object.symbols()) {
            defined += !symbol.undefined() && symbol.type != STT_SECTION && symbol.type != STT_FILE;
        }
    }
    SymbolMap table(defined);
    std::vector<PendingName> batch;
    for (std::size_t o = 0; o < objects.size(); ++o) {
        const ElfFile& object = objects[o];
        auto symbols = object.symbols();
        // The entries that may go in, hashed and their slots prefetched first; then inserted
        // in table order, which decides which duplicate is named.
        batch.clear();
        for (std::uint32_t i = 1; i < symbols.size(); ++i) {
            const Symbol& symbol = symbols[i];
            // Needs are neither definitions nor absolute: skip them before reading names.
            if (symbol.undefined()) continue;
            // An unreadable name becomes empty and is then dropped, like any definition without a
            // name.
            std::string_view name = object.symbol_name(symbol).value_or(std::string_view{});
            const bool absolute = symbol.place == SymbolPlace::Absolute;
            if (!absolute && !symbol.definition(name)) continue;
            if (name.empty()) continue;
            const std::uint64_t hash = NameTable<std::uint32_t>::hash_of(name);
            // Prefetching while the batch is built lets the slot loads overlap before any
            // insertion reads them.
            table.index.prefetch(hash);
            batch.push_back({i, name, hash});
        }
        for (const PendingName& pending : batch) {
            const Symbol& symbol = symbols[pending.symbol];
            std::uint32_t address;
            if (symbol.place == SymbolPlace::Absolute) {
                if (!symbol.global()) continue;
                if (symbol.value > 0xFFFFFFFF) {
                    return std::unexpected(ElfError::link("absolute symbol value overflow"));
                }
                address = static_cast<std::uint32_t>(symbol.value);
            } else {
                if (!symbol.has_section()) continue;
                const PlacedSection* record = placed.find(o, symbol.section);
                // A section without a placement contributes no symbols to the table; it is
                // skipped, not reported.
                if (record == nullptr) continue;
                const std::uint64_t sum = std::uint64_t{record->address} + symbol.value;
                // Example: a section at 0xFFFFFF00 with value 0x200 sums to 0x100000100 and fails
                // instead of wrapping to 0x100.
                if (symbol.value > 0xFFFFFFFF || sum > 0xFFFFFFFF) {
                    return std::unexpected(ElfError::link("symbol address overflow"));
                }
                address = static_cast<std::uint32_t>(sum);
            }
            // The first definition of a name in object and table order is kept; any later one is
            // the duplicate error.
            if (!table.insert(pending.name, pending.hash, address)) {
                return std::unexpected(
                    ElfError::link(fmt::format("duplicate symbol {}", pending.name)));
            }
        }
    }
    // Externals go in last through assign, so they override an object's definition of the same
    // name and never count as duplicates.
    for (const auto& [name, address] : options.externals) table.assign(name, address);
    return table;
}

// S, the address a relocation refers to.
std::expected<std::uint64_t, ElfError> target_address(const ElfFile& object,
                                                      std::size_t object_index,
                                                      const Relocation& r,
                                                      const PlacementIndex& placed,
                                                      const SymbolMap& table) {
    // Symbol 0 names no symbol; such relocations are refused rather than treated as absolute.
    if (r.symbol == 0) {
        return std::unexpected(ElfError::link("unsupported relocation target Absolute"));
    }
    auto symbol = object.symbol(r.symbol);
    if (!symbol) return std::unexpected(symbol.error());
    const Symbol& s = **symbol;
    if (s.place == SymbolPlace::Undefined) {
        auto name = object.read_symbol_name(s);
        if (!name) return std::unexpected(name.error());
        const std::uint32_t* address = table.find(*name);
        if (address == nullptr) {
            return std::unexpected(ElfError::link(fmt::format("undefined symbol {}", *name)));
        }
        return *address;
    }
    // An absolute value is returned unchecked here; apply_relocation checks it against the field.
    if (s.place == SymbolPlace::Absolute) return s.value;
    if (!s.has_section()) {
        return std::unexpected(ElfError::link("relocation symbol has no section"));
    }
    auto record = placement(placed, object_index, s.section);
    if (!record) return std::unexpected(record.error());
    std::uint64_t address;
    // A defined symbol's S is its section's placed address plus its value, with any error from
    // placement passed on.
    if (__builtin_add_overflow(std::uint64_t{(*record)->address}, s.value, &address)) {
        return std::unexpected(ElfError::link("relocation value overflow"));
    }
    return address;
}

std::expected<void, ElfError> relocate(std::span<const ElfFile> objects,
                                       std::span<const PlacedSection> records,
                                       const PlacementIndex& placed, const SymbolMap& table,
                                       std::uint32_t image_base, std::span<std::byte> image) {
    // S of each symbol of the current object, resolved on first use: one look-up per symbol,
    // not one per relocation. The records of one object are consecutive.
    std::vector<std::uint64_t> resolved;
    std::vector<bool> known;
    // SIZE_MAX matches no object index, so the first record always loads its object's needs.
    std::size_t current = SIZE_MAX;
    std::vector<PendingName> batch;
    std::vector<Relocation> relocations;
    for (const PlacedSection& record : records) {
        const ElfFile& object = objects[record.object_index];
        if (record.object_index != current) {
            current = record.object_index;
            // The cache is rebuilt for each new object, which relies on each object's records
            // being consecutive; otherwise the same needs would be looked up again.
            resolve_needs(object, table, resolved, known, batch);
        }
        relocations.clear();
        if (auto ok = object.relocations(record.section_index, relocations); !ok) {
            return std::unexpected(ok.error());
        }
        for (const Relocation& r : relocations) {
            std::uint64_t s;
            // Symbol 0 is never taken from the cache, so it always reaches target_address and its
            // error. An index past the table goes there too and is not cached.
            if (r.symbol != 0 && r.symbol < known.size() && known[r.symbol]) {
                s = resolved[r.symbol];
            } else {
                auto target = target_address(object, record.object_index, r, placed, table);
                if (!target) return std::unexpected(target.error());
                s = *target;
                if (r.symbol < known.size()) {
                    resolved[r.symbol] = s;
                    known[r.symbol] = true;
                }
            }
            std::int64_t value;
            // S + A is computed in signed 64 bits: S 0x2000 with addend -8 gives 0x1FF8, while S 4
            // with addend -8 is negative and fails.
            if (s > static_cast<std::uint64_t>(INT64_MAX) ||
                __builtin_add_overflow(static_cast<std::int64_t>(s), r.addend, &value)) {
                return std::unexpected(ElfError::link("relocation value overflow"));
            }
            if (value < 0) return std::unexpected(ElfError::link("negative relocation value"));
            std::size_t offset;
            if (__builtin_add_overflow(record.offset, r.offset, &offset)) {
                return std::unexpected(ElfError::link("relocation offset overflow"));
            }
            auto ok = apply_relocation(image, offset, r.type, static_cast<std::uint64_t>(value),
                                       image_base);
            if (!ok) return std::unexpected(ok.error());
        }
    }
    return {};
}

}  // namespace

std::expected<LinkedImage, ElfError> link(std::span<const std::string> inputs,
                                          const LinkOptions& options) {
    // Only views are made: nothing is copied, and the strings must outlive the call.
    std::vector<std::span<const std::byte>> views;
    views.reserve(inputs.size());
    for (const std::string& input : inputs) {
        views.push_back(std::as_bytes(std::span(input.data(), input.size())));
    }
    return link(std::span<const std::span<const std::byte>>(views), options);
}

std::expected<LinkedImage, ElfError> link(std::span<const std::span<const std::byte>> inputs,
                                          const LinkOptions& options) {
    // Checked first so that the region string is formatted only when debug output is on.
    if (log::enabled(kTarget, log::Level::Debug)) {
        log::debug(kTarget, "linking tile image",
                   {{"objects", inputs.size()},
                    {"relocation_base", fmt::format("0x{:x}", options.image_base)},
                    {"regions", regions_debug(options.regions)},
                    {"entry", options.entry_symbol}});
    }

    std::vector<ElfFile> objects;
    objects.reserve(inputs.size());
    for (std::span<const std::byte> input : inputs) {
        auto object = ElfFile::parse(input);
        if (!object) return std::unexpected(object.error());
        objects.push_back(std::move(*object));
    }

    std::vector<std::string> roots;
    roots.reserve(1 + options.retained_symbols.size());
    // The entry symbol is a root as well, so its section is kept; every root must have a
    // definition, or retention fails.
    roots.push_back(options.entry_symbol);
    roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());

    auto retained = reachable_sections(objects, roots);
    if (!retained) return std::unexpected(retained.error());
    log::debug(kTarget, "retained reachable sections", {{"sections", retained->size()}});

    auto placement = place_sections(objects, *retained, options.regions, options.image_base);
    if (!placement) return std::unexpected(placement.error());
    auto bytes = fill_image(objects, placement->sections, placement->image_length);
    if (!bytes) return std::unexpected(bytes.error());
    const PlacementIndex placed(objects, placement->sections);

    // Built after placement because the addresses of section symbols need the placed section
    // addresses.
    auto table = symbol_table(objects, placed, options);
    if (!table) return std::unexpected(table.error());
    LinkedImage image;
    {
        // Sorted by an integer key of each name's first eight bytes (names compared in full
        // only when the keys tie), then appended at the map's end: no search per insertion.
        struct Key {
            std::uint64_t prefix;
            std::uint32_t entry;
        };
        std::vector<Key> order;
        order.reserve(table->entries.size());
        for (std::uint32_t i = 0; i < table->entries.size(); ++i) {
            std::string_view name = table->entries[i].name;
            std::uint64_t prefix = 0;
            for (std::size_t b = 0; b < 8; ++b) {
                const auto byte = b < name.size() ? static_cast<unsigned char>(name[b]) : 0u;
                // Packs the first eight bytes big-endian, zero-padded, so "main" gives
                // 0x6D61696E00000000. Because a short name pads with zeros, which sort no higher
                // than any byte, the key order never contradicts the byte order of the names, and
                // equal keys fall back to the full comparison.
                prefix = (prefix << 8) | byte;
            }
            order.push_back({prefix, i});
        }
        std::sort(order.begin(), order.end(), [&](const Key& a, const Key& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            return table->entries[a.entry].name < table->entries[b.entry].name;
        });
        for (const Key& key : order) {
            const auto& entry = table->entries[key.entry];
            // Keys arrive in the map's own order, so the end hint makes each insertion amortised
            // constant time.
            image.symbols.emplace_hint(image.symbols.end(), std::string(entry.name), entry.address);
        }
    }
    if (log::enabled(kTarget, log::Level::Debug)) {
        log::debug(kTarget, "resolved linked symbols", {{"symbols", symbols_debug(image.symbols)}});
    }

    if (auto ok = relocate(objects, placement->sections, placed, *table, options.image_base,
                           *bytes);
        !ok) {
        return std::unexpected(ok.error());
    }

    // Looked up after relocation, so a relocation error is reported before a missing entry. An
    // external can supply the entry address.
    const std::uint32_t* entry = table->find(options.entry_symbol);
    if (entry == nullptr) {
        return std::unexpected(
            ElfError::link(fmt::format("missing entry symbol {}", options.entry_symbol)));
    }

    image.base = options.image_base;
    image.entry = *entry;
    image.bytes = std::move(*bytes);
    image.segments = build_segments(placement->sections);
    log::debug(kTarget, "tile image linked",
               {{"bytes", image.bytes.size()},
                {"symbols", image.symbols.size()},
                {"entry", fmt::format("0x{:x}", image.entry)}});
    return image;
}

}  // namespace zor::elf
