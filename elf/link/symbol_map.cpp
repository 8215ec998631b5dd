/*
 * Builds the flat map in one of two ways: from an unordered list, by stable sorting and dropping
 * repeats, or by appends that arrive already in order. It looks names up by binary search over the
 * sorted entries, comparing views into the shared name string.
 */
#include "elf/link/symbol_map.h"

#include <algorithm>

namespace zor::elf {

SymbolMap::SymbolMap(std::initializer_list<value_type> symbols) {
    std::vector<value_type> sorted(symbols);
    // Stable, so that of a repeated name the last one given comes last and is kept.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const value_type& a, const value_type& b) { return a.first < b.first; });
    // Only the last of a run of equal names is appended. For example, {x,1},{y,2},{x,3} sorts to
    // x1, x3, y2, and x1 is skipped.
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i + 1 < sorted.size() && sorted[i + 1].first == sorted[i].first) continue;
        append_in_order(sorted[i].first, sorted[i].second);
    }
}

void SymbolMap::reserve(std::size_t entries, std::size_t name_bytes) {
    entries_.reserve(entries);
    names_.reserve(name_bytes);
}

void SymbolMap::append_in_order(std::string_view name, std::uint32_t address) {
    entries_.push_back({static_cast<std::uint32_t>(names_.size()),
                        static_cast<std::uint32_t>(name.size()), address});
    names_.append(name);
}

std::optional<std::uint32_t> SymbolMap::find(std::string_view name) const {
    // Relies on entries ascending by name. It returns the first entry not below name, which is
    // then checked for an exact match.
    auto it = std::partition_point(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return std::string_view(names_).substr(e.offset, e.length) < name;
    });
    if (it == entries_.end() || std::string_view(names_).substr(it->offset, it->length) != name)
        return std::nullopt;
    return it->address;
}

bool SymbolMap::operator==(const SymbolMap& other) const {
    return std::equal(begin(), end(), other.begin(), other.end());
}

}  // namespace zor::elf
