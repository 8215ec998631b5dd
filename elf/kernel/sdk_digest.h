#pragma once
// Contents digests of the SDK for the shared level's key, remembered in the local cache under
// each file's identity so that a warm machine pays a stat walk, not a read of the SDK.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "common/sha256.h"
#include "elf/elf_error.h"

namespace zor::elf {

// The folder under the cache root that holds the remembered digests.
inline constexpr std::string_view kDigestMemoDir = "tool-digests";

// The SHA-256 of a tool's contents (a symbolic link followed), remembered in `memo_dir` under
// the tool's identity (its canonical path, device, inode, size, modification and change
// times). A tool that cannot be read is Io.
std::expected<Sha256Digest, ElfError> tool_content_digest(const std::filesystem::path& tool,
                                                          const std::filesystem::path& memo_dir);

// How much of the SDK one compile reads at most while its digests are not remembered yet.
struct SdkReadLimit {
    std::uint64_t files = 200000;
    std::uint64_t bytes = std::uint64_t{4} << 30;
};

// The digest of the SDK's tree: every regular file under `sdk` by its relative path, its mode
// bits and the SHA-256 of its contents; every symbolic link by its relative path and target
// text (never followed: a link out of the tree names the same place on every machine, not
// the same bytes); in a fixed order. Left out: the cache root when it lies inside the SDK,
// the SDK's top-level kernels/, examples/ and samples/ folders (kernel sources, not part of
// the toolchain), devices, pipes and sockets. Contents digests are remembered in `memo_dir`
// per file identity (relative path, device, inode, size, modification and change times).
// Past `limit` of files, or of bytes not remembered yet, the walk stops with Io after
// remembering what it read, so the next compile carries on from there.
std::expected<Sha256Digest, ElfError> sdk_tree_digest(const std::filesystem::path& sdk,
                                                      const std::filesystem::path& cache_root,
                                                      const std::filesystem::path& memo_dir,
                                                      const SdkReadLimit& limit = {});

// Remembered digests unused for `age` are removed (a memo in use is touched once a day).
void prune_digest_memos(const std::filesystem::path& memo_dir, std::chrono::hours age);

}  // namespace zor::elf
