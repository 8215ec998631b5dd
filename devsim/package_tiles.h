#pragma once
// What the device knows of the package the host loads, worked out on its own from the
// package's records: each tile's frames and digest as a correct loader would send them, and
// whether the host tables are safe for it to follow. Nothing here trusts the host's
// validation: a record that passed a faulty check is refused, never followed out of bounds.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "package/records.h"

namespace zor::devsim {

class PackageTiles {
  public:
    explicit PackageTiles(const std::vector<package::TileImage>& tiles);

    struct Digest {
        std::uint32_t frames = 0;
        std::string sha256;  // of frames × 992 payload bytes
    };
    // The digest of `physical_tile`'s frames' payloads: its image from 0x4C010, at least
    // 16692 bytes, zero-padded to whole 992-byte frames. None for a tile the package lacks.
    std::optional<Digest> digest(std::uint32_t physical_tile) const;
    std::size_t count() const { return tiles_.size(); }

  private:
    std::map<std::uint32_t, const package::TileImage*> tiles_;
    mutable std::map<std::uint32_t, Digest> digests_;
};

// Why the device cannot follow `tables`, or nothing when it can: every page index unique,
// the attach order naming pages, the command word inside its page (when there are calls),
// every slice inside its page and every batch boundary list rising within its slices.
std::optional<std::string> unsafe_host_tables(const package::HostExchange& tables);

}  // namespace zor::devsim
