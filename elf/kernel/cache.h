#pragma once
// The content-addressed kernel cache: where it lives and how an entry is named.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/sha256.h"
#include "elf/elf_error.h"

namespace zor::elf {

// The cache root: $ZOR_KERNEL_CACHE as it is (even empty), else
// $XDG_CACHE_HOME/zor-stack/kernels, else $HOME/.cache/zor-stack/kernels, else
// zor-stack-kernels in the temporary directory.
std::filesystem::path kernel_cache_root();

// Feeds a tool's identity into `hash`: its canonical path, its size (8 bytes little-endian)
// and its modification time since the epoch (seconds, 8 bytes, then nanoseconds, 4 bytes,
// little-endian; a time before the epoch counts as zero). Replacing, touching or re-pointing
// a tool therefore changes every key. A missing tool or unreadable metadata is Io.
std::expected<void, ElfError> hash_tool_identity(Sha256& hash, const std::filesystem::path& tool);

// Whether the compiler gets the default optimisation level: no user flag chooses one.
bool uses_default_optimization(std::span<const std::string> flags);

// The source file as it was when it was hashed: a compile whose source no longer matches this
// afterwards may have compiled other bytes than the key names.
struct SourceStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_s = 0, modified_ns = 0;
    std::int64_t changed_s = 0, changed_ns = 0;

    bool operator==(const SourceStamp&) const = default;
};

// The stamp of the file at `path` now; an unreadable path is Io.
std::expected<SourceStamp, ElfError> source_stamp(const std::filesystem::path& path);

// What names one cache entry.
struct KernelKeyInputs {
    std::string_view target;
    std::filesystem::path source;
    std::span<const std::string> flags;
    std::filesystem::path brinc;
    std::filesystem::path brin_objdump;
};

// The entry's key as 64 lower-case hexadecimal digits: SHA-256 over the format tag, the
// target, the source's bytes (not its name), the effective flags and both tool identities.
// An unreadable source is Io. With `stamp`, the source's stamp from before it was read. With
// `remote`, the same target, source bytes and flags are fed into that hash as well (the tools
// are not: the remote key names them by content, see cache_remote.h).
std::expected<std::string, ElfError> kernel_cache_key(const KernelKeyInputs& inputs,
                                                      SourceStamp* stamp = nullptr,
                                                      Sha256* remote = nullptr);

}  // namespace zor::elf
