#pragma once
// The one way values are combined into a hash for the in-memory tables (the profile reader's
// step table, the viewer's tables). Not for anything stored: it may change between versions.

#include <cstdint>
#include <functional>
#include <string_view>

namespace zor::hash {

// Folds `value` into `seed`: a 64-bit multiply and xor-shift, cheap and spreading small
// integers over every bit.
inline std::uint64_t mix(std::uint64_t seed, std::uint64_t value) {
    const std::uint64_t h = (seed ^ value) * 0x9e3779b97f4a7c15ull;
    return h ^ (h >> 29);
}

inline std::uint64_t mix_text(std::uint64_t seed, std::string_view text) {
    return mix(seed, std::hash<std::string_view>{}(text));
}

}  // namespace zor::hash
