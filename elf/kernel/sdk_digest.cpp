/*
 * Computes SHA-256 digests of one tool's contents and of a whole SDK tree. It remembers content
 * digests in memo files named by a hash of each file's identity: path, device, inode, size, and
 * modification and change times. A later run whose stat data matches therefore skips the read.
 * tool_content_digest keeps one hex digest and a line feed per tool. sdk_tree_digest loads the
 * SDK's memo into a TreeWalk, walks the tree in sorted order, and feeds a record for each file and
 * link into one hash. It reads only files whose identity was not remembered, then rewrites the
 * memo if anything changed, even after a failed walk. Reading a memo touches it, and every write
 * prunes old memos.
 */
#include "elf/kernel/sdk_digest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/fs.h"
#include "common/log.h"
#include "elf/kernel/cache.h"

namespace zor::elf {

namespace {

namespace sfs = std::filesystem;

// The tags keep the four hashes apart, so the same path or stat data in a different role gives a
// different name or digest.
constexpr std::string_view kToolMemoTag = "zor-tool-digest-v1";
constexpr std::string_view kFileMemoTag = "zor-sdk-file-v1";
constexpr std::string_view kSdkMemoTag = "zor-sdk-memo-v1";
constexpr std::string_view kSdkTreeTag = "zor-sdk-tree-v1";
// Kernel sources an SDK ships beside its toolchain: editing one must not change every key.
constexpr std::array<std::string_view, 3> kSourceFolders = {"kernels", "examples", "samples"};
// Deeper than any installation; a loop of bind mounts ends here.
constexpr int kMaxDepth = 64;
// A memo in use is touched at most this often, so pruning by age spares it.
constexpr std::chrono::hours kTouchEvery{24};
// Memos of tools and SDKs not used for this long are removed when another memo is written.
constexpr std::chrono::hours kMemoAge{24 * 30};

ElfError io_message(std::string text) {
    return ElfError::io(std::make_shared<MessageError>(std::move(text)));
}

// The length prefix keeps adjacent fields from sliding into each other: "ab" then "c" hashes
// differently from "a" then "bc".
void field(Sha256& hash, std::string_view bytes) {
    hash.update_le(static_cast<std::uint64_t>(bytes.size()));
    hash.update(bytes);
}

// The name a file's digest is remembered under. The change time is in it because a copy that
// keeps size and modification time (cp -p, an archive) cannot keep that one.
std::expected<std::string, ElfError> identity_name(std::string_view tag, std::string_view path,
                                                   const struct stat& st) {
    Sha256 hash;
    hash.update(tag);
    hash.update(path);
    // A NUL byte ends the variable-length path before the fixed-width stat numbers.
    hash.update("", 1);
    // Each stat value is widened to 64 bits, so the bytes hashed do not depend on the width of
    // dev_t, ino_t or off_t.
    for (std::int64_t v :
         {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec, st.st_ctim.tv_nsec}) {
        hash.update_le(v);
    }
    auto digest = hash.finish();
    if (!digest) return std::unexpected(ElfError(digest.error()));
    return to_hex(*digest);
}

// Only exactly 64 lowercase hex characters parse; each pair becomes one byte, so "0a" gives
// 0*16+10 = 10. Uppercase letters, stray characters or a short text give nullopt, so a torn memo
// is dropped and not misread.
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

// Compares the same fields that identity_name hashes. It catches a file replaced or changed
// between listing and opening, or between the start and end of a read.
bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The SHA-256 of an open file's contents; a file that changes while it is read is Io.
std::expected<Sha256Digest, ElfError> contents_digest(int fd, const struct stat& before,
                                                      const sfs::path& shown) {
    Sha256 hash;
    auto read = read_into(fd, [&](const char* data, std::size_t size) { hash.update(data, size); });
    if (!read) return std::unexpected(ElfError(read.error()));
    auto digest = hash.finish();
    if (!digest) return std::unexpected(ElfError(digest.error()));
    // The file is checked again after reading: if size, times or inode moved, the digest may mix
    // old and new bytes, so it is refused.
    struct stat after {};
    if (::fstat(fd, &after) != 0) return std::unexpected(ElfError(OsError::last()));
    if (!same_file_state(before, after)) {
        return std::unexpected(
            io_message(fmt::format("{} changed while it was being read", shown.string())));
    }
    return *digest;
}

// Remembering is only a saving: a cache folder we cannot write costs a re-read next time. The
// disk is not waited for: a memo a crash emptied or tore is not believed (a tool's is 64 digits
// and a line feed, an SDK's lines are checked one by one), and the files are read again.
void remember(const sfs::path& memo, std::string_view text) {
    std::error_code ec;
    // An error here is ignored; if the folder is missing, AtomicFile::create fails and that
    // failure is logged below.
    sfs::create_directories(memo.parent_path(), ec);
    auto written = [&]() -> std::expected<void, OsError> {
        auto file = fs::AtomicFile::create(memo);
        if (!file) return std::unexpected(file.error());
        // The loop handles short writes by dropping what was written. EINTR is retried, and a
        // write of zero bytes becomes EIO so the loop cannot spin.
        for (std::string_view rest = text; !rest.empty();) {
            ssize_t n = ::write(file->fd(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::unexpected(n < 0 ? OsError::last() : OsError(EIO));
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        return file->commit(false);
    }();
    if (!written) {
        log::debug(log::target::elf, "digest not remembered",
                   {{"memo", memo.string()}, {"reason", written.error().display()}});
    }
    // Pruning runs after every attempt, including a failed one, so the memo folder shrinks even
    // when nothing new was stored.
    prune_digest_memos(memo.parent_path(), kMemoAge);
}

// A null times argument sets both times to now. The memo is touched only once its mtime is over a
// day old, so a memo read often costs at most one write a day. For example, 25 hours is 90000 s,
// which is more than 86400 s, so it is touched.
void keep_fresh(const sfs::path& memo, const struct stat& st) {
    if (::time(nullptr) - st.st_mtim.tv_sec > std::chrono::seconds(kTouchEvery).count()) {
        ::utimensat(AT_FDCWD, memo.c_str(), nullptr, 0);
    }
}

// A memo file's text, refreshed for pruning when it is read.
std::optional<std::string> recall(const sfs::path& memo) {
    auto fd = fs::open_read(memo);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::nullopt;
    // The read is capped at 64 MiB (64 << 20). A larger or unreadable memo counts as absent, and
    // the files are read again.
    auto text = fs::read_all(fd->get(), std::size_t{64} << 20);
    if (!text) return std::nullopt;
    // The stat taken before the read decides the touch; the memo's text is returned as read.
    keep_fresh(memo, st);
    return std::move(*text);
}

// One walk over an SDK tree.
class TreeWalk {
  public:
    // The cache root is matched by device and inode, so any path that reaches it is recognised. If
    // stat fails or it is not a directory, nothing is left out.
    TreeWalk(const sfs::path& root, const sfs::path& cache_root, const SdkReadLimit& limit)
        : root_(root), limit_(limit) {
        struct stat st {};
        if (::stat(cache_root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            cache_root_ = std::pair(st.st_dev, st.st_ino);
        }
        // The tag goes in first, so every tree digest starts from the same domain-separated state.
        tree_.update(kSdkTreeTag);
    }

    // The remembered digests, "IDENTITY DIGEST" a line.
    void recall_memo(std::string_view text) {
        while (!text.empty()) {
            std::string_view line = text.substr(0, text.find('\n'));
            text.remove_prefix(std::min(text.size(), line.size() + 1));
            // A valid line is 64 hex characters of identity, a space and 64 of digest: 129 in all.
            // Other lines are skipped. remove_prefix with min handles a last line without a line
            // feed, where find gave npos.
            if (line.size() != 129 || line[64] != ' ') continue;
            if (auto digest = from_hex(line.substr(65)))
                remembered_[std::string(line.substr(0, 64))] = *digest;
        }
    }

    std::expected<void, ElfError> directory(const sfs::path& dir, const std::string& prefix,
                                            int depth) {
        if (depth > kMaxDepth) {
            return std::unexpected(
                io_message(fmt::format("{} is nested too deeply", dir.string())));
        }
        // Names are gathered and then sorted, so the tree digest does not depend on the order the
        // directory lists them in. An iteration error ends the walk with Io.
        std::vector<std::string> names;
        std::error_code ec;
        for (sfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            names.push_back(it->path().filename().string());
        }
        if (ec) return std::unexpected(ElfError(OsError(ec.value())));
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const sfs::path path = dir / name;
            // Paths are relative to the SDK root and use '/', with no leading separator at the top
            // level.
            const std::string relative = prefix.empty() ? name : prefix + "/" + name;
            struct stat st {};
            // lstat keeps links from being followed, so they are hashed by target text. An entry
            // removed since the listing fails the walk.
            if (::lstat(path.c_str(), &st) != 0) return std::unexpected(ElfError(OsError::last()));
            // A default expected<void> holds success, so devices, pipes and sockets fall through
            // unhashed.
            std::expected<void, ElfError> done;
            if (S_ISDIR(st.st_mode)) {
                const bool sources =
                    depth == 0 && std::find(kSourceFolders.begin(), kSourceFolders.end(), name) !=
                                      kSourceFolders.end();
                // Three kinds of folder are skipped: kernels, examples or samples at the top level
                // only, the cache root wherever it appears, and, inside the cache root, the memo
                // folder and folders with 64-hex names.
                if (sources || is_cache_root(st) || (in_cache_root(dir) && cache_folder(name)))
                    continue;
                done = directory(path, relative, depth + 1);
            } else if (S_ISLNK(st.st_mode)) {
                done = link(path, relative);
            } else if (S_ISREG(st.st_mode)) {
                done = file(path, relative, st);
            }
            if (!done) return done;
        }
        return {};
    }

    // The cache root, or one of its folders when the cache root is a folder of the tree
    // itself (the SDK's own directory included): the cache's contents are not the SDK's.
    bool is_cache_root(const struct stat& st) const {
        return cache_root_ && *cache_root_ == std::pair(st.st_dev, st.st_ino);
    }
    bool in_cache_root(const sfs::path& dir) const {
        struct stat st {};
        return cache_root_ && ::stat(dir.c_str(), &st) == 0 && is_cache_root(st);
    }
    // Accepts the memo folder's name, or a name of exactly 64 lowercase hex characters.
    static bool cache_folder(std::string_view name) {
        return name == kDigestMemoDir ||
               (name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                }));
    }

    std::expected<Sha256Digest, ElfError> finish() {
        auto digest = tree_.finish();
        if (!digest) return std::unexpected(ElfError(digest.error()));
        return *digest;
    }

    // What this walk's files' digests are, when it differs from what was remembered.
    std::optional<std::string> memo_text() const {
        // The memo is rewritten when any file had to be read, or when counts differ. If nothing
        // was read, every seen identity was remembered, so equal sizes mean equal maps. A deleted
        // file shrinks seen_, and its stale line is dropped.
        if (!changed_ && seen_.size() == remembered_.size()) return std::nullopt;
        std::string text;
        for (const auto& [identity, digest] : seen_) text += identity + " " + to_hex(digest) + "\n";
        return text;
    }

  private:
    std::expected<void, ElfError> link(const sfs::path& path, const std::string& relative) {
        std::error_code ec;
        // The target is kept as text and never resolved, so a link is hashed the same whether or
        // not its target exists.
        sfs::path target = sfs::read_symlink(path, ec);
        if (ec) return std::unexpected(ElfError(OsError(ec.value())));
        // The one-byte markers "l" and "f" keep a link and a file with the same path from
        // producing the same record.
        tree_.update("l", 1);
        field(tree_, relative);
        field(tree_, target.native());
        return {};
    }

    std::expected<void, ElfError> file(const sfs::path& path, const std::string& relative,
                                       const struct stat& st) {
        // Every regular file counts, remembered or not, so the file limit caps the tree's size
        // even when its digests are already remembered.
        if (++files_ > limit_.files) {
            return std::unexpected(io_message(fmt::format("the SDK at {} holds more than {} files",
                                                          root_.string(), limit_.files)));
        }
        // The identity uses the relative path. The memo is per SDK root, so the names only need to
        // be unique within one tree.
        auto identity = identity_name(kFileMemoTag, relative, st);
        if (!identity) return std::unexpected(identity.error());
        Sha256Digest digest{};
        if (auto known = remembered_.find(*identity); known != remembered_.end()) {
            digest = known->second;
        } else {
            auto read = read_file_digest(path, st);
            if (!read) return std::unexpected(read.error());
            digest = *read;
            changed_ = true;
        }
        seen_.emplace(std::move(*identity), digest);
        tree_.update("f", 1);
        field(tree_, relative);
        // The mask keeps permission, setuid, setgid and sticky bits and drops the file-type bits.
        tree_.update_le(static_cast<std::uint32_t>(st.st_mode & 07777));
        tree_.update_le(static_cast<std::uint64_t>(st.st_size));
        tree_.update(digest.data(), digest.size());
        return {};
    }

    std::expected<Sha256Digest, ElfError> read_file_digest(const sfs::path& path,
                                                           const struct stat& listed) {
        const auto size = static_cast<std::uint64_t>(listed.st_size);
        // The remaining budget is bytes minus min(bytes, read), so it never goes below zero. With
        // 4 GiB allowed, 3 GiB already read and a 2 GiB file, 1 GiB is left, so the walk stops
        // with Io. Only files not remembered count.
        if (size > limit_.bytes - std::min(limit_.bytes, bytes_read_)) {
            return std::unexpected(io_message(fmt::format(
                "the SDK at {} has more than {} bytes not read before; the next compile reads on",
                root_.string(), limit_.bytes)));
        }
        // Not following a link, and not waiting on a pipe that took the file's place.
        fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd.get() < 0) return std::unexpected(ElfError(OsError::last()));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(ElfError(OsError::last()));
        // This compares the opened file with the lstat from the listing, to catch a replacement
        // between the two.
        if (!same_file_state(st, listed)) {
            return std::unexpected(
                io_message(fmt::format("{} changed while it was being read", path.string())));
        }
        // The size is charged before reading, so a read that then fails still uses up the budget.
        bytes_read_ += size;
        return contents_digest(fd.get(), st, path);
    }

    sfs::path root_;
    SdkReadLimit limit_;
    std::optional<std::pair<dev_t, ino_t>> cache_root_;
    Sha256 tree_;
    std::unordered_map<std::string, Sha256Digest> remembered_, seen_;
    bool changed_ = false;
    std::uint64_t files_ = 0, bytes_read_ = 0;
};

}  // namespace

std::expected<Sha256Digest, ElfError> tool_content_digest(const sfs::path& tool,
                                                          const sfs::path& memo_dir) {
    std::error_code ec;
    // canonical resolves links and relative parts, so the identity and the memo name use the file
    // actually read.
    sfs::path canonical = sfs::canonical(tool, ec);
    if (ec) return std::unexpected(ElfError(OsError(ec.value())));
    auto fd = fs::open_read(canonical);
    if (!fd) return std::unexpected(ElfError(fd.error()));
    struct stat before {};
    if (::fstat(fd->get(), &before) != 0) return std::unexpected(ElfError(OsError::last()));
    auto name = identity_name(kToolMemoTag, canonical.native(), before);
    if (!name) return std::unexpected(name.error());
    const sfs::path memo = memo_dir / *name;
    // The memo is used only if it ends with a line feed and the rest is 64 hex digits; otherwise
    // the tool is read again and the memo rewritten.
    if (auto remembered = recall(memo); remembered && remembered->ends_with('\n')) {
        if (auto digest = from_hex(std::string_view(*remembered).substr(0, remembered->size() - 1)))
            return *digest;
    }
    // The same descriptor and stat used to name the memo are used for the read, so the digest
    // belongs to that identity.
    auto digest = contents_digest(fd->get(), before, canonical);
    if (!digest) return digest;
    remember(memo, to_hex(*digest) + "\n");
    return *digest;
}

std::expected<Sha256Digest, ElfError> sdk_tree_digest(const sfs::path& sdk,
                                                      const sfs::path& cache_root,
                                                      const sfs::path& memo_dir,
                                                      const SdkReadLimit& limit) {
    std::error_code ec;
    sfs::path root = sfs::canonical(sdk, ec);
    if (ec) return std::unexpected(ElfError(OsError(ec.value())));
    Sha256 name;
    name.update(kSdkMemoTag);
    name.update(root.native());
    auto named = name.finish();
    if (!named) return std::unexpected(ElfError(named.error()));
    // There is one memo per canonical SDK location. The "sdk-" prefix keeps it apart from the bare
    // 64-hex names of tool memos.
    const sfs::path memo = memo_dir / ("sdk-" + to_hex(*named));

    TreeWalk walk(root, cache_root, limit);
    if (auto text = recall(memo)) walk.recall_memo(*text);
    auto walked = walk.directory(root, "", 0);
    // What was read is kept even when the walk stopped half-way: the next one goes further.
    if (auto text = walk.memo_text()) {
        remember(memo, *text);
    }
    // A failed walk's error is returned only after its partial memo has been saved.
    if (!walked) return std::unexpected(walked.error());
    return walk.finish();
}

void prune_digest_memos(const sfs::path& memo_dir, std::chrono::hours age) {
    const auto oldest = sfs::file_time_type::clock::now() - age;
    std::error_code ec;
    for (sfs::directory_iterator it(memo_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        // Only regular files older than the cutoff are removed. Errors on a single entry are
        // ignored, and an error while listing ends the loop quietly.
        if (it->is_regular_file(ignored) && it->last_write_time(ignored) < oldest) {
            sfs::remove(it->path(), ignored);
        }
    }
    // This sweep uses a fixed 24-hour age, whatever `age` is.
    fs::sweep_stale_temporaries(memo_dir, std::chrono::hours(24));
}

}  // namespace zor::elf
