#pragma once
// The hash of a step's value: its numbers, kind, texts and metadata. The library path and the
// in-place path of the profile reader hash steps alike, so that both meet the same collisions.

#include <cstdint>
#include <string_view>

#include "common/hash.h"

namespace zor::package {

struct StepHasher {
    std::uint64_t h;

    StepHasher(std::uint32_t local_index, std::uint32_t phase, std::uint32_t epoch,
               std::uint16_t kind, std::string_view operation, std::string_view kernel)
        : h(hash::mix(0, local_index)) {
        h = hash::mix(h, (static_cast<std::uint64_t>(phase) << 32) | epoch);
        h = hash::mix(h, kind);
        h = hash::mix_text(h, operation);
        h = hash::mix_text(h, kernel);
    }

    void metadata(std::string_view name, std::string_view value) {
        h = hash::mix_text(h, name);
        h = hash::mix_text(h, value);
    }
};

}  // namespace zor::package
