/*
 * Derives the names of kernel cache entries and the directory that holds them. kernel_cache_key
 * builds the local key by streaming the source through hash_file and read_into, then mixing in the
 * flags and the identity of both tools from hash_tool_identity. On request, that same read also
 * yields a digest of the source bytes and a stamp taken from the open file. remote_cache_key
 * instead hashes digests the caller supplies, length-prefixing every field under its own tag.
 * effective_flags and uses_default_optimization keep the implied "-O2" consistent between the two
 * keys.
 */
#include "elf/kernel/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "common/fs.h"

namespace zor::elf {

namespace {

// Each tag starts its own hash, so local and remote keys begin from different bytes; changing a
// tag renames every entry of that kind.
constexpr std::string_view kKeyTag = "zor-stack-kernel-cache-v1";
constexpr std::string_view kRemoteKeyTag = "zor-kernel-remote-key-v2";
// A single zero byte is written after the target, after the source bytes and after each flag, to
// separate fields that carry no length.
constexpr char kZero = '\0';

// Device and inode tell a replaced file from an edited one; size, modification time and
// status-change time, down to nanoseconds, catch edits and metadata changes made in place.
SourceStamp stamp_of(const struct stat& st) {
    return SourceStamp{static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::int64_t>(st.st_size),
                       st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec,
                       st.st_ctim.tv_sec,
                       st.st_ctim.tv_nsec};
}

// Streams the whole file into the hash (and its own digest), so a large source is never held
// in memory.
std::expected<void, ElfError> hash_file(Sha256& hash, Sha256* also,
                                        const std::filesystem::path& path, SourceStamp* stamp) {
    auto fd = fs::open_read(path);
    if (!fd) return std::unexpected(ElfError(fd.error()));
    // The stamp comes from fstat on the descriptor already opened for reading, so it describes the
    // very file whose bytes are hashed, not whatever the path names later.
    if (stamp != nullptr) {
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0) return std::unexpected(ElfError(OsError::last()));
        *stamp = stamp_of(st);
    }
    // Each chunk goes to both hashes in the same order, so the second digest covers exactly the
    // bytes fed into the key.
    auto read = read_into(fd->get(), [&](const char* data, std::size_t size) {
        hash.update(data, size);
        if (also != nullptr) also->update(data, size);
    });
    if (!read) return std::unexpected(ElfError(read.error()));
    return {};
}

const char* environment(const char* name) {
    return std::getenv(name);
}

}  // namespace

std::expected<SourceStamp, ElfError> source_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(ElfError(OsError::last()));
    return stamp_of(st);
}

std::filesystem::path kernel_cache_root() {
    // An empty ZOR_KERNEL_CACHE still wins and gives an empty path; only an unset variable falls
    // through to the next choice.
    if (const char* root = environment("ZOR_KERNEL_CACHE")) return std::filesystem::path(root);
    if (const char* xdg = environment("XDG_CACHE_HOME")) {
        return std::filesystem::path(xdg) / "zor-stack/kernels";
    }
    if (const char* home = environment("HOME")) {
        return std::filesystem::path(home) / ".cache/zor-stack/kernels";
    }
    const char* tmp = environment("TMPDIR");
    // TMPDIR is used only when it is set and non-empty; otherwise the root goes under /tmp.
    std::filesystem::path temporary = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    return temporary / "zor-stack-kernels";
}

std::expected<void, ElfError> hash_tool_identity(Sha256& hash, const std::filesystem::path& tool) {
    std::error_code ec;
    // Canonicalising resolves symlinks and relative parts, so the key follows the real tool file;
    // a missing tool fails here with its error code.
    std::filesystem::path canonical = std::filesystem::canonical(tool, ec);
    if (ec) return std::unexpected(ElfError(OsError(ec.value())));
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0) return std::unexpected(ElfError(OsError::last()));

    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    // A modification time before the epoch is hashed as zero seconds and zero nanoseconds, rather
    // than being cast to a huge unsigned value.
    if (st.st_mtim.tv_sec >= 0) {
        seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
        nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    }
    hash.update(canonical.native());
    hash.update_le(static_cast<std::uint64_t>(st.st_size));
    hash.update_le(seconds);
    hash.update_le(nanoseconds);
    return {};
}

// Any flag beginning with "-O", such as "-O0", "-Os" or "-O3", counts as choosing a level; an
// empty list gets the default.
bool uses_default_optimization(std::span<const std::string> flags) {
    for (const std::string& flag : flags) {
        if (flag.starts_with("-O")) return false;
    }
    return true;
}

std::expected<std::uint64_t, OsError> read_into(
    int fd, const std::function<void(const char* data, std::size_t size)>& receiver) {
    // The buffer is 64 KiB on the stack. The receiver sees each chunk before the next read
    // overwrites it, so it cannot keep the pointer.
    std::array<char, 1 << 16> buffer;
    std::uint64_t total = 0;
    for (;;) {
        auto n = fs::read_some(fd, buffer);
        if (!n) return std::unexpected(n.error());
        // A read of zero bytes is end of file; the total then counts every byte passed to the
        // receiver.
        if (*n == 0) return total;
        receiver(buffer.data(), *n);
        total += *n;
    }
}

std::vector<std::string> effective_flags(std::span<const std::string> flags) {
    std::vector<std::string> out;
    // Example: {"-g"} becomes {"-O2", "-g"}, while {"-O3", "-g"} is returned unchanged.
    if (uses_default_optimization(flags)) out.emplace_back("-O2");
    out.insert(out.end(), flags.begin(), flags.end());
    return out;
}

std::expected<std::string, ElfError> kernel_cache_key(const KernelKeyInputs& inputs,
                                                      SourceStamp* stamp,
                                                      Sha256Digest* source_digest) {
    Sha256 hash;
    hash.update(kKeyTag);
    hash.update(inputs.target);
    hash.update(&kZero, 1);
    // The second hash exists only when the caller asked for the source digest.
    std::optional<Sha256> source_hash;
    if (source_digest != nullptr) source_hash.emplace();
    if (auto read = hash_file(hash, source_hash ? &*source_hash : nullptr, inputs.source, stamp);
        !read)
        return std::unexpected(read.error());
    hash.update(&kZero, 1);
    // The default level goes in without a terminator, so that an explicit "-O2" (which gets
    // one) names a different entry.
    if (uses_default_optimization(inputs.flags)) hash.update("-O2", 3);
    // Flags are hashed in the given order, so the same flags in another order name another entry.
    for (const std::string& flag : inputs.flags) {
        hash.update(flag);
        hash.update(&kZero, 1);
    }
    if (auto r = hash_tool_identity(hash, inputs.brinc); !r) return std::unexpected(r.error());
    if (auto r = hash_tool_identity(hash, inputs.brin_objdump); !r) {
        return std::unexpected(r.error());
    }
    // The source digest is written only after every other step has succeeded, so source_digest is
    // left untouched on any earlier failure.
    if (source_hash) {
        auto digest = source_hash->finish();
        if (!digest) return std::unexpected(ElfError(digest.error()));
        *source_digest = *digest;
    }
    auto digest = hash.finish();
    if (!digest) return std::unexpected(digest.error());
    return to_hex(*digest);
}

std::expected<Sha256Digest, ElfError> remote_cache_key(const RemoteKeyInputs& inputs) {
    Sha256 hash;
    hash.update(kRemoteKeyTag);
    // Each field is an 8-byte little-endian length followed by its bytes; for example, the target
    // "gp" adds the length 2 as eight bytes, then the two bytes "gp".
    const auto field = [&](const void* data, std::size_t size) {
        hash.update_le(static_cast<std::uint64_t>(size));
        hash.update(data, size);
    };
    field(inputs.target.data(), inputs.target.size());
    field(inputs.source.data(), inputs.source.size());
    const std::vector<std::string> flags = effective_flags(inputs.flags);
    // The flag count goes in as a bare 8-byte number before the flags, so the boundary between the
    // flags and the digests that follow is fixed.
    hash.update_le(static_cast<std::uint64_t>(flags.size()));
    for (const std::string& flag : flags) field(flag.data(), flag.size());
    // The two tool digests and then the SDK digest go in, in that order, each as 32 bytes behind
    // its length.
    for (const Sha256Digest* digest : {&inputs.brinc, &inputs.brin_objdump, &inputs.sdk}) {
        field(digest->data(), digest->size());
    }
    // The namespace is hashed even when empty, with length 0, so setting any namespace gives a key
    // apart from the unset one.
    field(inputs.name_space.data(), inputs.name_space.size());
    auto key = hash.finish();
    if (!key) return std::unexpected(ElfError(key.error()));
    return *key;
}

std::string remote_key_text(const Sha256Digest& key) {
    // The result is the 14-character prefix followed by 64 hexadecimal digits, 78 characters in
    // all.
    return std::string(kRemoteKeyPrefix) + to_hex(key);
}

}  // namespace zor::elf
