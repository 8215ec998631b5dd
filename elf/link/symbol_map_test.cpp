/*
 * Checks the map's byte-wise ordering and look-ups, including names with bytes above 0x7F and an
 * inner NUL. It also checks that a repeated name keeps its last address and that equality compares
 * contents.
 */
#include "elf/link/symbol_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zor::elf {
namespace {

// Copies each name into a string, since the views the iterator yields point into the map's own
// name storage.
std::vector<std::pair<std::string, std::uint32_t>> entries(const SymbolMap& map) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const auto& [name, address] : map) out.emplace_back(name, address);
    return out;
}

TEST(SymbolMap, OrdersNamesBytewiseAndFindsEachOne) {
    // Bytes above 0x7F sort after ASCII, a prefix before its extensions, and a NUL inside a
    // name is an ordinary byte.
    const std::string with_nul("a\0b", 3);
    const SymbolMap map = {
        {"\xc3\xa9t\xc3\xa9", 5}, {"main", 1}, {"ma", 2}, {with_nul, 3}, {"B", 4}, {"a", 6}};
    EXPECT_EQ(
        entries(map),
        (std::vector<std::pair<std::string, std::uint32_t>>{
            {"B", 4}, {"a", 6}, {with_nul, 3}, {"ma", 2}, {"main", 1}, {"\xc3\xa9t\xc3\xa9", 5}}));
    EXPECT_EQ(map.size(), 6u);
    for (const auto& [name, address] : entries(map)) EXPECT_EQ(map.find(name), address) << name;
    using namespace std::string_view_literals;
    // Each absent name falls between stored ones or past them. "a\0" is longer than "a" yet below
    // "a\0b", and "\xff" sorts after every stored name, so the search ends at the end.
    for (std::string_view absent : {""sv, "b"sv, "mai"sv, "mainx"sv, "a\0"sv, "\xff"sv})
        EXPECT_FALSE(map.contains(absent)) << absent;
}

TEST(SymbolMap, ARepeatedNameKeepsItsLastAddressAndEqualityIsByContent) {
    const SymbolMap map = {{"x", 1}, {"y", 2}, {"x", 3}};
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.find("x"), 3u);
    SymbolMap built;
    built.append_in_order("x", 3);
    built.append_in_order("y", 2);
    EXPECT_EQ(map, built);
    EXPECT_FALSE(map == (SymbolMap{{"x", 3}, {"y", 4}}));
    EXPECT_FALSE(map == (SymbolMap{{"x", 3}}));
    EXPECT_TRUE(SymbolMap().empty());
    EXPECT_FALSE(SymbolMap().contains("x"));
}

}  // namespace
}  // namespace zor::elf
