#pragma once
// The application package reader: one Cap'n Proto message in, one validated Application out.

#include <capnp/common.h>
#include <kj/common.h>

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "common/input_file.h"
#include "package/application.capnp.h"
#include "package/error.h"
#include "package/records.h"

namespace zor::package {

// The header every package carries; anything else was built for another device or layout.
inline constexpr std::uint32_t kPackageSchemaVersion = 3;
inline constexpr std::string_view kPackageTarget = "zor21";
inline constexpr std::uint32_t kTileMemoryBase = 0x4C000;
inline constexpr std::uint32_t kTileMemorySize = 0x9C000;
inline constexpr std::uint32_t kTileMemoryEnd = kTileMemoryBase + kTileMemorySize;

// Reads one package from message words already in memory (the first message; bytes after it are
// ignored). Same checks, events and all-or-nothing result as Application::read.
std::expected<Application, PackageError> read_application(kj::ArrayPtr<const capnp::word> words);

// Conversions of one schema list into records, in list order; the first failure ends them.
// They may throw kj::Exception on a malformed message: callers run them under the reader's
// exception boundary.
// Segment data is read from `source` when the words are mapped from it (see copy_bytes).
std::expected<std::vector<TileImage>, PackageError> read_tiles(
    capnp::List<schema::TileImage>::Reader list, const InputFile* source = nullptr);
std::expected<std::vector<Binding>, PackageError> read_bindings(
    capnp::List<schema::Binding>::Reader list);
std::expected<std::vector<TileProfilePlan>, PackageError> read_profile_tiles(
    capnp::List<schema::TileProfilePlan>::Reader list);

}  // namespace zor::package
