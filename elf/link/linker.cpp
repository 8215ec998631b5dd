/*
 * Links relocatable objects, given as byte spans or as strings viewed as bytes, into one image.
 * The stages run in a fixed order: parse, symbol table, retention from the roots, placement,
 * filling the image bytes, address resolution, relocation and segments. Each stage returns
 * std::expected, and the first error ends the link unchanged. Working tables are scoped or reset
 * as soon as no later stage reads them. The sorted symbol map is built exactly once: early when
 * debug logging is on so it can be logged, otherwise at the end.
 */
#include "elf/link/linker.h"

#include <fmt/format.h>

#include <optional>

#include "common/log.h"
#include "common/text.h"
#include "elf/link/objects.h"
#include "elf/link/placement.h"
#include "elf/link/relocation.h"
#include "elf/link/retention.h"
#include "elf/link/symbols.h"

namespace zor::elf {

namespace {

// Renders the map as {"name": address, ...}. Names are quoted and escaped by text::append_quoted,
// and addresses are printed in decimal, e.g. {"main": 311300}.
std::string symbols_debug(const SymbolMap& symbols) {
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

// Renders each region as a decimal pair, e.g. [(311296, 524288)] for 0x4c000 to 0x80000.
std::string regions_debug(std::span<const Region> regions) {
    std::string out = "[";
    for (std::size_t i = 0; i < regions.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("({}, {})", regions[i].first, regions[i].second);
    }
    return out + "]";
}

}  // namespace

// Makes byte views over the strings without copying them. The views are only read during the inner
// call, and the image it returns owns its own bytes.
std::expected<LinkedImage, ElfError> link(std::span<const std::string> inputs,
                                          const LinkOptions& options) {
    std::vector<std::span<const std::byte>> views;
    views.reserve(inputs.size());
    for (const std::string& input : inputs) {
        views.push_back(std::as_bytes(std::span(input.data(), input.size())));
    }
    return link(std::span<const std::span<const std::byte>>(views), options);
}

std::expected<LinkedImage, ElfError> link(std::span<const std::span<const std::byte>> inputs,
                                          const LinkOptions& options) {
    // The check runs first so that the region and address strings are only formatted when the
    // message will be written.
    if (log::enabled(log::target::elf, log::Level::Debug)) {
        log::debug(log::target::elf, "linking tile image",
                   {{"objects", inputs.size()},
                    {"relocation_base", fmt::format("0x{:x}", options.image_base)},
                    {"regions", regions_debug(options.regions)},
                    {"entry", options.entry_symbol}});
    }

    // Parse: every object read where it lies, every section numbered, every name read once.
    auto objects = parse_objects(inputs);
    if (!objects) return std::unexpected(objects.error());
    // Numbers every section across all objects. The numbering is moved into the placement index
    // further down, so it must not be used after that point.
    SectionIds sections(*objects);
    auto symbols = SymbolTable::build(*objects, sections);
    if (!symbols) return std::unexpected(symbols.error());

    // Retain: what the entry and the retained symbols reach. Place: addresses and image
    // offsets. The retained set is let go once placement has read it.
    std::optional<Placement> placement;
    {
        // The entry symbol is always the first root, followed by the retained symbols. Names known
        // only from externals are not roots, so an entry given only there fails here as a missing
        // retained symbol.
        std::vector<std::string> roots;
        roots.reserve(1 + options.retained_symbols.size());
        roots.push_back(options.entry_symbol);
        roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());
        auto retained = reachable_sections(*objects, *symbols, sections, roots);
        if (!retained) return std::unexpected(retained.error());
        log::debug(log::target::elf, "retained reachable sections",
                   {{"sections", retained->size()}});
        auto placed = place_sections(*objects, *retained, options.regions, options.image_base);
        if (!placed) return std::unexpected(placed.error());
        // The block ends here, so the roots and the retained set are freed before the image bytes
        // are allocated.
        placement = std::move(*placed);
    }
    // Then the image bytes.
    auto bytes = fill_image(*objects, placement->sections, placement->image_length);
    if (!bytes) return std::unexpected(bytes.error());
    // Takes ownership of the section numbering. It lives in an optional so it can be dropped right
    // after relocation, its last user.
    std::optional<PlacementIndex> placed(std::in_place, std::move(sections), placement->sections);

    // Resolve: the address of every symbol the image defines, and the externals.
    auto addresses = SymbolAddresses::resolve(*objects, *symbols, *placed, options.externals);
    if (!addresses) return std::unexpected(addresses.error());
    LinkedImage image;
    // The ordered table is built last, once the link's working tables are gone, unless the
    // debug log shows it here.
    const bool show_symbols = log::enabled(log::target::elf, log::Level::Debug);
    // show_symbols is read once, so exactly one of the two sorted() calls runs even if logging
    // changes mid-link.
    if (show_symbols) {
        image.symbols = addresses->sorted(*symbols);
        log::debug(log::target::elf, "resolved linked symbols",
                   {{"symbols", symbols_debug(image.symbols)}});
    }

    // Relocate.
    if (auto ok = relocate(*objects, placement->sections, *placed, *symbols, *addresses,
                           options.image_base, *bytes);
        !ok) {
        return std::unexpected(ok.error());
    }
    // The index is dropped first. The placement is still needed by build_segments and is dropped
    // only after it.
    placed.reset();
    image.segments = build_segments(placement->sections);
    placement.reset();

    // The image.
    const auto entry_name = symbols->find(options.entry_symbol);
    const auto entry = entry_name ? addresses->find(*entry_name) : std::nullopt;
    if (!entry) {
        return std::unexpected(ElfError::link(
            fmt::format("missing entry symbol {}", text::escaped(options.entry_symbol))));
    }
    if (!show_symbols) image.symbols = addresses->sorted(*symbols);
    image.base = options.image_base;
    image.entry = *entry;
    // The bytes are moved rather than copied into the image; the working buffer is not used again.
    image.bytes = std::move(*bytes);
    log::debug(log::target::elf, "tile image linked",
               {{"bytes", image.bytes.size()},
                {"symbols", image.symbols.size()},
                {"entry", fmt::format("0x{:x}", image.entry)}});
    return image;
}

}  // namespace zor::elf
