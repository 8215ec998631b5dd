#pragma once
// The in-memory cycle profile report and its reader.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "package/error.h"
#include "package/message.h"
#include "package/records.h"

namespace zor::package {

// A sample's step. Every sample has its own step as far as readers are concerned; identical
// steps read from one file share one immutable copy, which keeps a sample at 24 bytes.
class SharedStep {
  public:
    SharedStep();
    SharedStep(ProfileStep step) : step_(std::make_shared<const ProfileStep>(std::move(step))) {}
    explicit SharedStep(std::shared_ptr<const ProfileStep> step);

    const ProfileStep& operator*() const { return *step_; }
    const ProfileStep* operator->() const { return step_.get(); }
    const ProfileStep& get() const { return *step_; }

    bool operator==(const SharedStep& other) const { return get() == other.get(); }

  private:
    std::shared_ptr<const ProfileStep> step_;  // never null
};

struct CycleSample {
    SharedStep step;
    std::uint32_t start_cycle = 0;
    std::uint32_t end_cycle = 0;

    bool operator==(const CycleSample&) const = default;
};

struct TileProfile {
    std::uint32_t physical_tile = 0;
    std::vector<CycleSample> samples;

    bool operator==(const TileProfile&) const = default;
};

struct ProfileReport {
    std::vector<TileProfile> tiles;
    std::uint64_t clock_hz = 0;  // 0: unknown

    // Reads one report from an open descriptor positioned at its start, consuming it.
    // Nothing is returned on failure; nothing is logged.
    static std::expected<ProfileReport, PackageError> read(int fd);
    // Reads one report from message words already in memory.
    static std::expected<ProfileReport, PackageError> read(const MessageWords& words);

    std::size_t sample_count() const;

    bool operator==(const ProfileReport&) const = default;
};

}  // namespace zor::package
