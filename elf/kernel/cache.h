#pragma once
// The content-addressed kernel cache: where it lives and how an entry is named.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Calls `receiver` with each piece of the open file `fd` from where it stands to its end, so a
// large file is never held in memory: the number of bytes read, or the read's error.
std::expected<std::uint64_t, OsError> read_into(
    int fd, const std::function<void(const char* data, std::size_t size)>& receiver);

// The flags as brinc gets them: "-O2" first when no user flag chooses a level.
std::vector<std::string> effective_flags(std::span<const std::string> flags);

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
// `source_digest`, the SHA-256 of the very bytes that were fed into the key (one read serves
// both).
std::expected<std::string, ElfError> kernel_cache_key(const KernelKeyInputs& inputs,
                                                      SourceStamp* stamp = nullptr,
                                                      Sha256Digest* source_digest = nullptr);

// What every remote key begins with; the version changes when the key or the value does.
inline constexpr std::string_view kRemoteKeyPrefix = "zor-kernel:v2:";

// What names one entry of the shared level. Unlike the local key, the tools are named by their
// contents and the SDK by its tree (see sdk_digest.h), so machines that installed one SDK at
// other places or times share entries.
struct RemoteKeyInputs {
    std::string_view target;
    Sha256Digest source{};                 // the SHA-256 of the source's bytes
    std::span<const std::string> flags;    // the user's; the key holds the effective ones
    Sha256Digest brinc{}, brin_objdump{};  // the tools' contents digests
    Sha256Digest sdk{};                    // the SDK tree's digest
    std::string_view name_space;           // ZOR_KERNEL_CACHE_REMOTE_NAMESPACE; empty when unset
};

// SHA-256 over the tag "zor-kernel-remote-key-v2" and then, each as an 8-byte little-endian
// length and its bytes: the target, the source digest, the number of effective flags (as 8
// bytes) and each flag, the two tool digests, the SDK digest and the namespace. Every field
// carries its length, so no two different inputs feed the same bytes.
std::expected<Sha256Digest, ElfError> remote_cache_key(const RemoteKeyInputs& inputs);

// "zor-kernel:v2:" and the key's 64 hexadecimal digits.
std::string remote_key_text(const Sha256Digest& key);

}  // namespace zor::elf
