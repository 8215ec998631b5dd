#pragma once
// The content-addressed kernel cache: where it lives and how an entry is named.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "elf/elf_error.h"
#include "elf/kernel_sha256.h"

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
// An unreadable source is Io.
std::expected<std::string, ElfError> kernel_cache_key(const KernelKeyInputs& inputs);

}  // namespace zor::elf
