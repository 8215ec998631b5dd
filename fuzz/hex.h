#pragma once
// Regression inputs are kept as readable hex text: pairs of hex digits, blanks and line breaks
// anywhere between pairs, and "#" comment lines that say what the input shows.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zor::fuzz {

inline std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    int high = -1;
    bool comment = false;
    for (char c : text) {
        if (comment) {
            comment = c != '\n';
            continue;
        }
        if (c == '#' && high < 0) {
            comment = true;
        } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            if (high >= 0) return std::nullopt;
        } else if (int d = digit(c); d < 0) {
            return std::nullopt;
        } else if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

}  // namespace zor::fuzz
