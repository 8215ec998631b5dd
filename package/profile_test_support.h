#pragma once
// Random profiles for the differential tests of the profile reader's users: steps of a test's own
// vocabulary written into a message of small segments (far pointers included), optionally with a
// last tile whose samples are a list of bare words, which the in-place reading leaves to the
// library.

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package/message.h"
#include "package/profile.capnp.h"

namespace zor::package::testing {

struct StepValue {
    std::uint32_t phase;
    std::uint32_t epoch;
    std::uint16_t kind;
    std::string operation;
    std::string kernel;
    std::vector<std::pair<std::string, std::string>> metadata;
};

inline void set_step(schema::ProfileStep::Builder b, const StepValue& v) {
    b.setPhase(v.phase);
    b.setEpoch(v.epoch);
    b.setKind(static_cast<schema::StepKind>(v.kind));
    b.setOperation(v.operation);
    b.setKernel(v.kernel);
    auto md = b.initMetadata(static_cast<unsigned>(v.metadata.size()));
    for (std::size_t k = 0; k < v.metadata.size(); ++k) {
        md[k].setName(v.metadata[k].first);
        md[k].setValue(v.metadata[k].second);
    }
}

struct RandomProfileShape {
    unsigned max_samples = 50;             // samples a tile, below this
    bool bare_words_last_tile = false;     // the last tile's samples a list of bare words
    bool zero_clock_sometimes = false;     // a clock of 0 in a third of the profiles
    bool cycles_near_wrap = false;         // tiles starting near the cycle counter's wrap
    bool later_tiles_later_steps = false;  // later tiles draw from later steps more often
};

// One sample in ten has no step.
inline MessageWords random_profile(std::mt19937_64& rng, unsigned segment_words,
                                   const std::vector<StepValue>& steps,
                                   const RandomProfileShape& shape) {
    capnp::MallocMessageBuilder message(segment_words, capnp::AllocationStrategy::FIXED_SIZE);
    auto root = message.initRoot<schema::Profile>();
    root.setSchemaVersion(2);
    root.setClockHz(shape.zero_clock_sometimes && rng() % 3 == 0 ? 0 : 1'000'000'000);
    const unsigned tiles = 1 + static_cast<unsigned>(rng() % 12);
    auto out = root.initTiles(tiles);
    for (unsigned t = 0; t < tiles; ++t) {
        // Tile numbers repeat now and then: a group by tile meets one tile in two parts.
        out[t].setPhysicalTile(static_cast<std::uint32_t>(rng() % 8));
        const unsigned n = static_cast<unsigned>(rng() % shape.max_samples);
        if (shape.bare_words_last_tile && t + 1 == tiles) {
            capnp::AnyStruct::Builder any(out[t]);
            auto words = any.getPointerSection()[0].initAs<capnp::List<std::uint64_t>>(n + 1);
            for (unsigned i = 0; i <= n; ++i) words.set(i, rng());
            continue;
        }
        auto samples = out[t].initSamples(n);
        std::uint32_t cycle = static_cast<std::uint32_t>(rng() % 1000);
        if (shape.cycles_near_wrap)
            cycle = rng() % 4 == 0 ? 0xffff'ff00u : static_cast<std::uint32_t>(rng());
        for (unsigned i = 0; i < n; ++i) {
            cycle += static_cast<std::uint32_t>(rng() % 50);
            samples[i].setStartCycle(cycle);
            samples[i].setEndCycle(cycle + static_cast<std::uint32_t>(rng() % 80));
            // Drawing later steps in later tiles makes a later part meet steps an earlier one
            // met first, and steps first met late.
            const std::size_t pick = shape.later_tiles_later_steps
                                         ? (rng() % steps.size() + t) % steps.size()
                                         : rng() % steps.size();
            if (rng() % 10 != 0) set_step(samples[i].initStep(), steps[pick]);
        }
    }
    auto flat = capnp::messageToFlatArray(message);
    auto bytes = flat.asBytes();
    return message_words_from_bytes(
        std::string_view(reinterpret_cast<const char*>(bytes.begin()), bytes.size()));
}

}  // namespace zor::package::testing
