#pragma once
// Compiling one tile kernel with the SDK tools, behind the content-addressed kernel cache.

#include <array>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/sha256.h"
#include "elf/elf_error.h"
#include "elf/kernel/cache.h"
#include "elf/kernel/cache_entry.h"
#include "elf/object_summary.h"

namespace zor::elf {

// The three files of one cache entry. Only paths: nothing is read when it is built.
struct KernelArtifact {
    std::filesystem::path gp;        // the compiled kernel, as brinc wrote it
    std::filesystem::path object;    // its Meridian ELF object
    std::filesystem::path metadata;  // its metadata, never read here

    // The entry directory `dir`'s artifact paths.
    static KernelArtifact in(const std::filesystem::path& dir);

    // The summary of the object file; an unreadable file is Io.
    std::expected<ObjectSummary, ElfError> inspect() const;
    // SHA-256 of the object file's bytes; an unreadable file is Io.
    std::expected<Sha256Digest, ElfError> digest() const;
};

struct Toolchain {
    std::filesystem::path brinc;
    std::filesystem::path brin_objdump;
    std::string target;

    // The tools of the SDK installed at `sdk`. Nothing is checked yet: a missing tool shows
    // when the cache key is computed.
    static Toolchain from_sdk(const std::filesystem::path& sdk);

    // The cache entry's paths for this source and these flags (only reads).
    std::expected<KernelArtifact, ElfError> cached_artifact(
        const std::filesystem::path& source, std::span<const std::string> flags) const;

    // The artifact for the source, from the cache when a complete entry is there, otherwise
    // built by the tools. `name` only labels log events.
    std::expected<KernelArtifact, ElfError> compile(const std::filesystem::path& source,
                                                    std::string_view name,
                                                    std::span<const std::string> flags) const;

  private:
    struct Built;
    // The shared level's key of this compile.
    std::expected<Sha256Digest, ElfError> remote_key(const Sha256Digest& source_digest,
                                                     std::span<const std::string> flags,
                                                     std::string_view name_space,
                                                     const std::filesystem::path& root) const;
    // Runs the tools into temporaries of the entry and puts all three files in place together;
    // with `keep`, also returns their bytes for the shared level (unless too large).
    std::expected<Built, ElfError> build(const KernelArtifact& artifact,
                                         const std::filesystem::path& source,
                                         const SourceStamp& stamp,
                                         std::span<const std::string> flags, bool keep) const;
};

}  // namespace zor::elf
