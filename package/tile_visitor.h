#pragma once
// What a command builds from a profile's samples, built by the reading threads as they read: each
// thread hands its tiles, in tile order, to its own part of the visitor, and the parts are merged
// in tile order once the steps have their final numbers. Commands thus make their partial results
// where the samples are still in cache, on every core, instead of in a second pass over them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "package/profile_report.h"

namespace zor::package {

class TileVisitor {
  public:
    virtual ~TileVisitor() = default;

    // The reading starts, its tiles split into `parts` runs, each read by one thread. Called
    // again when a reading is given up and done over (by the library): whatever was built
    // before is dropped.
    virtual void start(std::size_t parts) = 0;
    // Tile `index` has been read by the thread of `part`. Its samples' steps are numbered in
    // the part's own table: `steps` holds every step the part has numbered so far and is valid
    // during the call only. A sample's step past `steps` (a report built in memory) is the
    // empty step.
    virtual void tile(std::size_t part, std::size_t index, const TileProfile& tile,
                      std::span<const ProfileStep> steps) = 0;
    // Every tile has been read and `report` is complete: a part's step `i` is
    // `report.steps[renumber[part][i]]`. Called once, on the reading's calling thread; the
    // report may move after it, so nothing of it is kept.
    virtual void finish(const ProfileReport& report,
                        std::span<const std::vector<std::uint32_t>> renumber) = 0;
};

// Hands a report already read to `visitor` as one part on the calling thread: what a reading
// by the library gives, or a report built in memory.
void visit_report(const ProfileReport& report, TileVisitor& visitor);

}  // namespace zor::package
