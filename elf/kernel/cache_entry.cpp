/*
 * Packs a kernel's three artifacts into one self-checking value for the shared cache and reads it
 * back. The layout is the magic, a 4-byte format version, the 32-byte key and a 4-byte artifact
 * count. Each artifact follows as a 2-byte name length, the name, an 8-byte size and the bytes,
 * with all integers little-endian, and the SHA-256 of everything before it comes last.
 * decode_kernel_entry walks the same layout with Reader and refuses the value at the first
 * mismatch, so both functions must change together, along with kEntryFormatVersion.
 */
#include "elf/kernel/cache_entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace zor::elf {

namespace {

// These eight bytes begin every value.
constexpr std::string_view kMagic = "ZORKENTR";
constexpr std::uint32_t kArtifactCount = 3;
// The names and their order are fixed; decoding requires them in exactly this order.
constexpr std::array<std::string_view, kArtifactCount> kNames = {"kernel.gp", "kernel.o",
                                                                 "kernel.json"};
constexpr std::size_t kDigestSize = 32;

// Reads the value front to back; every take checks that the bytes are there.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    // On a short read nothing is consumed and out keeps its old value.
    bool take(std::size_t n, std::string_view& out) {
        if (rest_.size() < n) return false;
        out = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return true;
    }
    template <class T>
    bool take_le(T& value) {
        std::string_view bytes;
        if (!take(sizeof(T), bytes)) return false;
        value = le::load<T>(bytes.data());
        return true;
    }
    std::size_t left() const { return rest_.size(); }

  private:
    std::string_view rest_;
};

// Views the digest's 32 bytes as text, for appending or comparing, without copying them.
std::string_view as_text(const Sha256Digest& digest) {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

std::uint64_t encoded_kernel_entry_size(std::uint64_t gp, std::uint64_t object,
                                        std::uint64_t metadata) {
    const std::uint64_t sizes[] = {gp, object, metadata};
    // Example: with three empty artifacts, the fixed part is 8+4+32+4+32 = 80 bytes and the
    // artifacts add (2+9+8)+(2+8+8)+(2+11+8) = 58, so 138 in all.
    std::uint64_t size = kMagic.size() + 4 + kDigestSize + 4 + kDigestSize;
    for (std::size_t i = 0; i < kArtifactCount; ++i) size += 2 + kNames[i].size() + 8 + sizes[i];
    return size;
}

std::expected<std::string, OsError> encode_kernel_entry(const Sha256Digest& key,
                                                        const KernelEntryFiles& files) {
    const std::string* contents[] = {&files.gp, &files.object, &files.metadata};
    std::string out;
    // The reservation is the exact final size, including the trailing digest.
    out.reserve(
        encoded_kernel_entry_size(files.gp.size(), files.object.size(), files.metadata.size()));
    out += kMagic;
    le::append(out, kEntryFormatVersion);
    out += as_text(key);
    le::append(out, kArtifactCount);
    for (std::size_t i = 0; i < kArtifactCount; ++i) {
        le::append(out, static_cast<std::uint16_t>(kNames[i].size()));
        out += kNames[i];
        le::append(out, static_cast<std::uint64_t>(contents[i]->size()));
        out += *contents[i];
    }
    // The digest covers everything written so far, header and artifacts, and is appended last.
    auto digest = sha256(out);
    if (!digest) return std::unexpected(digest.error());
    out += as_text(*digest);
    return out;
}

std::expected<KernelEntryFiles, std::string> decode_kernel_entry(std::string_view value,
                                                                 const Sha256Digest& key) {
    using R = std::expected<KernelEntryFiles, std::string>;
    Reader in(value);
    std::string_view magic, stored_key;
    std::uint32_t version = 0, count = 0;
    if (!in.take(kMagic.size(), magic) || magic != kMagic) {
        return R(std::unexpect, "not a kernel cache entry");
    }
    if (!in.take_le(version)) return R(std::unexpect, "truncated in its header");
    if (version != kEntryFormatVersion) {
        return R(std::unexpect,
                 fmt::format("entry format version {}, not {}", version, kEntryFormatVersion));
    }
    if (!in.take(key.size(), stored_key) || !in.take_le(count)) {
        return R(std::unexpect, "truncated in its header");
    }
    // The embedded key catches a value stored under a key other than the one looked up.
    if (stored_key != as_text(key)) return R(std::unexpect, "stored for another key");
    if (count != kArtifactCount) {
        return R(std::unexpect, fmt::format("{} artifacts, not {}", count, kArtifactCount));
    }

    KernelEntryFiles files;
    std::string* contents[] = {&files.gp, &files.object, &files.metadata};
    for (std::size_t i = 0; i < kArtifactCount; ++i) {
        std::uint16_t name_size = 0;
        std::uint64_t size = 0;
        std::string_view name, bytes;
        if (!in.take_le(name_size) || !in.take(name_size, name)) {
            return R(std::unexpect, fmt::format("truncated in artifact {}", i + 1));
        }
        if (name != kNames[i]) {
            // The name is the value's, which anyone with write access chose: not shown.
            return R(std::unexpect, fmt::format("artifact {} is not {}", i + 1, kNames[i]));
        }
        // The declared size is compared with the bytes that remain before anything is taken, so a
        // huge size is refused at once.
        if (!in.take_le(size) || size > in.left() || !in.take(size, bytes)) {
            return R(std::unexpect, fmt::format("{} is cut short", kNames[i]));
        }
        contents[i]->assign(bytes);
    }
    // Exactly the 32 digest bytes must remain.
    if (in.left() != kDigestSize) {
        return R(std::unexpect,
                 in.left() < kDigestSize ? "its digest is cut short" : "bytes follow its digest");
    }
    // At least the 32 digest bytes are known to remain here, so the subtraction cannot wrap.
    auto digest = sha256(value.substr(0, value.size() - kDigestSize));
    if (!digest) return R(std::unexpect, "its digest could not be computed");
    if (as_text(*digest) != value.substr(value.size() - kDigestSize)) {
        return R(std::unexpect, "its digest does not match its content");
    }
    return files;
}

}  // namespace zor::elf
