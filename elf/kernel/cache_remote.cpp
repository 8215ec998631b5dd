#include "elf/kernel/cache_remote.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "common/fs.h"
#include "common/log.h"
#include "elf/object_summary.h"

namespace zor::elf {

namespace {

constexpr std::string_view kRemoteKeyTag = "zor-kernel-remote-key-v1";
constexpr std::string_view kToolMemoTag = "zor-tool-digest-v1";

template <class T>
void update_le(Sha256& hash, T value) {
    std::array<std::uint8_t, sizeof(T)> bytes;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
    hash.update(bytes.data(), bytes.size());
}

// The name a tool's digest is remembered under. The change time is in it because a copy that
// keeps size and modification time (cp -p, an archive) cannot keep that one.
std::expected<std::string, ElfError> identity_name(const std::filesystem::path& canonical,
                                                   const struct stat& st) {
    Sha256 hash;
    hash.update(kToolMemoTag);
    hash.update(canonical.native());
    hash.update("", 1);
    for (std::int64_t v :
         {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec, st.st_ctim.tv_nsec}) {
        update_le(hash, v);
    }
    auto digest = hash.finish();
    if (!digest) return std::unexpected(ElfError(digest.error()));
    return to_hex(*digest);
}

std::optional<Sha256Digest> from_hex(std::string_view text) {
    auto value = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Sha256Digest digest{};
    if (text.size() != digest.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        int high = value(text[2 * i]), low = value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        digest[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return digest;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Writes a memo under a temporary name and renames it into place, without waiting for the
// disk: a memo lost or torn by a crash is not 64 digits and a line feed, so it is not believed,
// and the tool is read again.
std::expected<void, OsError> remember(const std::filesystem::path& memo, std::string_view text) {
    const std::filesystem::path temporary =
        memo.parent_path() / fmt::format(".zor-{}-{}.tmp", memo.filename().string(), ::getpid());
    fs::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return std::unexpected(OsError::last());
    bool written = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    auto closed = fd.close();
    if (!written || !closed || ::rename(temporary.c_str(), memo.c_str()) != 0) {
        OsError error = !closed ? closed.error() : OsError(written ? errno : EIO);
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    }
    return {};
}

}  // namespace

void begin_remote_key(Sha256& hash) {
    hash.update(kRemoteKeyTag);
}

std::expected<Sha256Digest, ElfError> tool_content_digest(const std::filesystem::path& tool,
                                                          const std::filesystem::path& memo_dir) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(tool, ec);
    if (ec) return std::unexpected(ElfError(OsError(ec.value())));
    auto fd = fs::open_read(canonical);
    if (!fd) return std::unexpected(ElfError(fd.error()));
    struct stat before {};
    if (::fstat(fd->get(), &before) != 0) return std::unexpected(ElfError(OsError::last()));
    auto name = identity_name(canonical, before);
    if (!name) return std::unexpected(name.error());
    const std::filesystem::path memo = memo_dir / *name;
    if (auto remembered = fs::read_file(memo); remembered && remembered->ends_with('\n')) {
        if (auto digest = from_hex(std::string_view(*remembered).substr(0, remembered->size() - 1)))
            return *digest;
    }

    Sha256 hash;
    std::array<char, 1 << 16> buffer;
    for (;;) {
        auto n = fs::read_some(fd->get(), buffer);
        if (!n) return std::unexpected(ElfError(n.error()));
        if (*n == 0) break;
        hash.update(buffer.data(), *n);
    }
    auto digest = hash.finish();
    if (!digest) return std::unexpected(ElfError(digest.error()));
    struct stat after {};
    if (::fstat(fd->get(), &after) != 0) return std::unexpected(ElfError(OsError::last()));
    if (!same_file_state(before, after)) {
        return std::unexpected(ElfError::io(std::make_shared<MessageError>(
            fmt::format("{} changed while it was being read", canonical.string()))));
    }
    // Remembering is only a saving: a cache folder we cannot write costs a re-read next time.
    std::filesystem::create_directories(memo_dir, ec);
    if (auto written = remember(memo, to_hex(*digest) + "\n"); !written) {
        log::debug(log::target::elf, "tool digest not remembered",
                   {{"tool", canonical.string()}, {"reason", written.error().display()}});
    }
    return *digest;
}

std::expected<Sha256Digest, ElfError> finish_remote_key(Sha256& hash,
                                                        const std::filesystem::path& brinc,
                                                        const std::filesystem::path& brin_objdump,
                                                        const std::filesystem::path& memo_dir) {
    for (const auto* tool : {&brinc, &brin_objdump}) {
        auto digest = tool_content_digest(*tool, memo_dir);
        if (!digest) return std::unexpected(digest.error());
        hash.update(digest->data(), digest->size());
    }
    auto key = hash.finish();
    if (!key) return std::unexpected(ElfError(key.error()));
    return *key;
}

std::string remote_key_text(const Sha256Digest& key) {
    return std::string(kRemoteKeyPrefix) + to_hex(key);
}

std::string RemoteKernelCache::redacted(std::string text) const {
    const std::string& password = config_.address.password;
    if (password.empty()) return text;
    for (auto at = text.find(password); at != std::string::npos; at = text.find(password, at)) {
        text.replace(at, password.size(), "***");
    }
    return text;
}

void RemoteKernelCache::fail(std::string_view operation, const std::string& reason) {
    failed_ = true;
    connection_.reset();
    log::warn(log::target::elf, "remote kernel cache unavailable",
              {{"remote", config_.address.display()},
               {"operation", operation},
               {"reason", redacted(reason)}});
}

RedisConnection* RemoteKernelCache::connection() {
    if (failed_) return nullptr;
    if (connection_) return &*connection_;
    auto opened = RedisConnection::open(config_.address, config_.timeouts);
    if (!opened) {
        fail("connect", opened.error());
        return nullptr;
    }
    connection_.emplace(std::move(*opened));
    return &*connection_;
}

std::optional<KernelEntryFiles> RemoteKernelCache::fetch(const Sha256Digest& key) {
    RedisConnection* redis = connection();
    if (redis == nullptr) return std::nullopt;
    const std::string key_text = remote_key_text(key);
    const std::string remote = config_.address.display();
    const auto ignored = [&](const std::string& reason) {
        log::warn(log::target::elf, "remote kernel cache entry ignored",
                  {{"remote", remote}, {"key", key_text}, {"reason", redacted(reason)}});
        return std::nullopt;
    };

    auto length = redis->string_length(key_text);
    if (!length) {
        fail("look up", length.error());
        return std::nullopt;
    }
    if (*length == 0) {
        log::info(log::target::elf, "remote kernel cache miss",
                  {{"remote", remote}, {"key", key_text}});
        return std::nullopt;
    }
    if (*length > kRemoteEntryLimit) {
        return ignored(
            fmt::format("its {} bytes are over the limit of {} bytes", *length, kRemoteEntryLimit));
    }
    auto value = redis->read_prefix(key_text, *length);
    if (!value) {
        fail("read", value.error());
        return std::nullopt;
    }
    auto files = decode_kernel_entry(*value, key);
    if (!files) return ignored(files.error());
    if (auto summary = inspect_object(files->object); !summary) {
        return ignored("its kernel.o does not pass inspection: " + summary.error().display());
    }
    log::info(log::target::elf, "remote kernel cache hit",
              {{"remote", remote}, {"key", key_text}, {"bytes", value->size()}});
    return std::move(*files);
}

void RemoteKernelCache::store(const Sha256Digest& key, const KernelEntryFiles& files) {
    const std::string key_text = remote_key_text(key);
    const std::string remote = config_.address.display();
    if (config_.mode == RemoteMode::ReadOnly) {
        log::debug(log::target::elf, "remote kernel cache is read-only; nothing stored",
                   {{"remote", remote}, {"key", key_text}});
        return;
    }
    auto value = encode_kernel_entry(key, files);
    if (!value) return;
    if (value->size() > kRemoteEntryLimit) {
        log::warn(log::target::elf, "kernel artifact not stored in the remote cache",
                  {{"remote", remote},
                   {"key", key_text},
                   {"reason", fmt::format("its {} bytes are over the limit of {} bytes",
                                          value->size(), kRemoteEntryLimit)}});
        return;
    }
    RedisConnection* redis = connection();
    if (redis == nullptr) return;
    if (auto stored = redis->set(key_text, *value); !stored) {
        fail("store", stored.error());
        return;
    }
    log::info(log::target::elf, "kernel artifact stored in the remote cache",
              {{"remote", remote}, {"key", key_text}, {"bytes", value->size()}});
}

}  // namespace zor::elf
