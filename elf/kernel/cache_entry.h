#pragma once
// One kernel cache entry as a single value for the remote level:
//
//   magic "ZORKENTR" | version u32 | key (32 bytes) | count u32 |
//   count x (name length u16 | name | size u64 | bytes) | SHA-256 of everything before it
//
// (integers little-endian). The key inside ties the value to the key it was stored under, so a
// value copied to another key is refused too.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/sha256.h"

namespace zor::elf {

inline constexpr std::uint32_t kEntryFormatVersion = 1;
// The largest value read from or stored to the remote. A kernel, its object and its metadata
// are far smaller; the compiled kernel holds the source, which stays well under this.
inline constexpr std::size_t kRemoteEntryLimit = std::size_t{32} << 20;

// The three artifact files' bytes.
struct KernelEntryFiles {
    std::string gp;
    std::string object;
    std::string metadata;
};

// The size of the value that holds files of these sizes, known before any is read.
std::uint64_t encoded_kernel_entry_size(std::uint64_t gp, std::uint64_t object,
                                        std::uint64_t metadata);

// The value for `key`; ENOMEM if the digest could not be computed.
std::expected<std::string, OsError> encode_kernel_entry(const Sha256Digest& key,
                                                        const KernelEntryFiles& files);

// The files of a value stored under `key`, or why it is refused: magic, version, key, artifact
// count, names, sizes and the digest are all checked.
std::expected<KernelEntryFiles, std::string> decode_kernel_entry(std::string_view value,
                                                                 const Sha256Digest& key);

}  // namespace zor::elf
