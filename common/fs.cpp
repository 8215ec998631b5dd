#include "common/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <new>
#include <random>
#include <utility>

namespace zor::fs {

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A large write from page-aligned memory into a file of our own goes around the page cache:
// the disk reads it straight from the caller's memory, where a buffered write would first copy
// it into cache pages the system must find and fill, and the flush before the rename writes it
// out anyway. Only whole aligned blocks go this way; the rest, and any file system that refuses
// (EINVAL), take the ordinary path. Returns false on a write error; `data` and `size` say what
// is left to write.
constexpr std::size_t kAroundCacheBytes = std::size_t{8} << 20;
constexpr std::size_t kAroundCacheAlignment = 4096;

bool write_around_cache(int fd, const char*& data, std::size_t& size) {
    if (size < kAroundCacheBytes || reinterpret_cast<std::uintptr_t>(data) % kAroundCacheAlignment)
        return true;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const int flags = ::fcntl(fd, F_GETFL);
    if (at < 0 || at % kAroundCacheAlignment != 0 || flags < 0) return true;
    if (::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return true;
    bool ok = true;
    while (size >= kAroundCacheAlignment) {
        const std::size_t whole = size - size % kAroundCacheAlignment;
        const ssize_t n = ::write(fd, data, whole);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0 || errno == EINVAL;
            break;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        // A short write leaves the offset where only buffered writes may go on.
        if (static_cast<std::size_t>(n) % kAroundCacheAlignment != 0) break;
    }
    const int saved = errno;
    if (::fcntl(fd, F_SETFL, flags) != 0 && ok) return false;
    errno = saved;
    return ok;
}

constexpr std::string_view kTemporaryPrefix = ".zor-";
constexpr std::string_view kTemporarySuffix = ".tmp";

// A short name of its own, whatever the length of the file's name: a name near the file
// system's limit still leaves room for its temporary.
std::string temporary_name(const std::filesystem::path& path) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::filesystem::path dir = path.parent_path();
    std::string name =
        fmt::format("{}{:012x}{}", kTemporaryPrefix, rng() & 0xffffffffffffULL, kTemporarySuffix);
    return (dir.empty() ? std::filesystem::path(name) : dir / name).string();
}

// Whether `path` still names the file open behind `fd`.
bool names_same_file(int fd, const std::filesystem::path& path) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

std::expected<UniqueFd, OsError> open_direct(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return std::unexpected(OsError::last());
    return fd;
}

// Locks a temporary for its writer (held until the file is renamed into place), or tells
// whether another writer holds one: an exclusive lock that cannot be had at once.
bool lock_temporary(int fd) {
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// "N" of "/dev/fd/N" and the like: a decimal descriptor number.
std::optional<int> descriptor_number(std::string_view text) {
    int n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || n < 0)
        return std::nullopt;
    return n;
}

// The descriptor that one spelling names, without following any link.
std::optional<int> names_descriptor(const std::string& path) {
    static const std::pair<std::string_view, int> kStandard[] = {
        {"/dev/stdin", 0}, {"/dev/stdout", 1}, {"/dev/stderr", 2}};
    for (auto [name, fd] : kStandard) {
        if (path == name) return fd;
    }
    const std::string own_proc = "/proc/" + std::to_string(::getpid()) + "/fd/";
    for (std::string_view prefix :
         {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"),
          std::string_view(own_proc)}) {
        if (path.starts_with(prefix))
            return descriptor_number(std::string_view(path).substr(prefix.size()));
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, OsError> follow_links(std::filesystem::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::error_code ec;
        std::filesystem::path target = std::filesystem::read_symlink(path, ec);
        if (ec) return std::unexpected(OsError(ec.value()));
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return std::unexpected(OsError(ELOOP));
}

std::optional<int> own_descriptor(const std::filesystem::path& requested) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(requested, ec);
    if (ec) return std::nullopt;
    // Each step of a chain of links is checked before it is followed: the last link of
    // /proc/self/fd/N names the file behind the descriptor, which is what must not be opened.
    for (int hops = 0; hops < 40; ++hops) {
        path = path.lexically_normal();
        if (auto fd = names_descriptor(path.native())) return fd;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
        std::filesystem::path target = std::filesystem::read_symlink(path, ec);
        if (ec) return std::nullopt;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return std::nullopt;
}

std::optional<FileId> regular_file_id(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> regular_file_id(const std::filesystem::path& path) {
    if (auto fd = own_descriptor(path)) return regular_file_id(*fd);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

std::expected<std::size_t, OsError> read_some(int fd, std::span<char> buffer) {
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(OsError::last());
    }
}

std::expected<std::string, OsError> read_all(int fd, std::size_t limit) try {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        out.reserve(static_cast<std::size_t>(st.st_size));
    }
    std::size_t chunk = 1 << 16;
    // One byte past the limit tells a longer input from one of exactly `limit` bytes.
    const std::size_t most = limit == SIZE_MAX ? limit : limit + 1;
    for (;;) {
        std::size_t used = out.size();
        if (used >= most) return std::unexpected(OsError(EFBIG));
        if (out.capacity() - used < chunk) {
            out.reserve(std::min(std::max(out.capacity() * 2, used + chunk), most));
        }
        out.resize(std::min(out.capacity(), most));
        auto n = read_some(fd, std::span(out).subspan(used));
        out.resize(used + n.value_or(0));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
    }
} catch (const std::bad_alloc&) {
    // A file far larger than memory (or an endless device) is an error like any other.
    return std::unexpected(OsError(ENOMEM));
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::expected<void, OsError> UniqueFd::close() {
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(OsError::last());
    return {};
}

std::expected<UniqueFd, OsError> open_read(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::last());
    return UniqueFd(fd);
}

std::expected<std::string, OsError> read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(OsError::last());
    return read_all(fd.get());
}

std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path,
                                               std::span<const std::byte> bytes) {
    auto file = OutputFile::open(path);
    if (!file) return std::unexpected(file.error());
    auto written =
        file->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!written) return written;
    return file->commit();
}

std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path,
                                               std::string_view bytes) {
    return write_file_atomic(path, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

bool is_temporary_name(std::string_view name) {
    return name.size() > kTemporaryPrefix.size() + kTemporarySuffix.size() &&
           name.starts_with(kTemporaryPrefix) && name.ends_with(kTemporarySuffix);
}

void sweep_stale_temporaries(const std::filesystem::path& dir, std::chrono::seconds age) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir.empty() ? std::filesystem::path(".") : dir, ec);
    if (ec) return;
    auto now = std::chrono::system_clock::now();
    for (const auto& entry : it) {
        if (!is_temporary_name(entry.path().filename().native())) continue;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        if (now - modified <= age) continue;
        // A file we cannot open is one we cannot tell about: it stays.
        UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0)
            fd.reset(::open(entry.path().c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0 || !lock_temporary(fd.get())) continue;
        ::unlink(entry.path().c_str());
    }
}

std::expected<AtomicFile, OsError> AtomicFile::create(const std::filesystem::path& path,
                                                      std::optional<mode_t> mode) {
    if (!mode) {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    std::string tmp = temporary_name(path);
    // Recorded before it exists: a signal the moment after its creation still removes it.
    PendingTemporary on_signal(tmp);
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(OsError::last());
    // From here a failure removes the temporary again, and so does a terminating signal.
    AtomicFile file(path, tmp, std::move(fd));
    file.on_signal_ = std::move(on_signal);
    // Held until the rename, so a sweep in this folder knows the file is being written. A file
    // system without locks leaves it unlocked: only its age then keeps it from a sweep.
    (void)lock_temporary(file.fd());
    if (::fchmod(file.fd(), *mode) != 0) return std::unexpected(OsError::last());
    return file;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::move(other.fd_)),
      pending_(std::exchange(other.pending_, false)),
      on_signal_(std::move(other.on_signal_)) {}

AtomicFile::~AtomicFile() {
    discard();
}

void AtomicFile::discard() {
    fd_.reset();
    if (pending_) {
        pending_ = false;
        ::unlink(temporary_.c_str());
    }
    on_signal_.release();
}

std::expected<void, OsError> AtomicFile::commit(bool flush) {
    if (!pending_) return std::unexpected(OsError(EINVAL));
    auto fail = [this]() -> std::expected<void, OsError> {
        OsError err = OsError::last();
        discard();
        return std::unexpected(err);
    };
    // A tool may have replaced the file we created: then the one at the temporary path is
    // reopened by name to be flushed. Our own is flushed through its descriptor, so a mode
    // that lets nobody read it (a write-only file being replaced) does not stand in the way.
    UniqueFd replacement;
    if (flush && !names_same_file(fd_.get(), temporary_)) {
        replacement.reset(::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC));
        if (replacement.get() < 0) return fail();
    }
    if (flush && ::fsync(replacement.get() >= 0 ? replacement.get() : fd_.get()) != 0) {
        return fail();
    }
    // The lock stays on a copy of the descriptor until the rename: closing the one written
    // through is where a deferred write error shows, and must come first.
    UniqueFd lock_holder(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd_.close()) return fail();
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) return fail();
    pending_ = false;
    on_signal_.release();
    return {};
}

OutputFile::OutputFile(UniqueFd direct) : direct_(std::move(direct)) {}
OutputFile::OutputFile(AtomicFile file) : file_(std::move(file)) {}

std::expected<OutputFile, OsError> OutputFile::open_descriptor(int fd) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (copy.get() < 0) return std::unexpected(OsError::last());
    return OutputFile(std::move(copy));
}

std::expected<OutputFile, OsError> OutputFile::open(const std::filesystem::path& requested) {
    if (auto fd = own_descriptor(requested)) return open_descriptor(*fd);
    auto direct = [](const std::filesystem::path& path) -> std::expected<OutputFile, OsError> {
        auto fd = open_direct(path);
        if (!fd) return std::unexpected(fd.error());
        return OutputFile(*std::move(fd));
    };
    // A pipe, a terminal or a device is written as it is.
    struct stat st {};
    if (::stat(requested.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return direct(requested);
    auto target = follow_links(requested);
    if (!target) return std::unexpected(target.error());
    const std::filesystem::path& path = *target;
    bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return direct(path);
    // Replacing by rename needs only the folder's permission: the file's own is asked here, as
    // writing into it would.
    if (exists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        return std::unexpected(OsError::last());
    }

    // A replaced file keeps its mode; a new one gets 0666 less the umask, as a plain create would.
    auto file =
        AtomicFile::create(path, exists ? std::optional<mode_t>(st.st_mode & 07777) : std::nullopt);
    if (!file) {
        // A writable file in a folder we may not add to is written in place, as a shell
        // redirection would; only then can an interrupted write leave a partial file.
        int code = file.error().code();
        if (exists && (code == EACCES || code == EPERM)) return direct(path);
        return std::unexpected(file.error());
    }
    return OutputFile(*std::move(file));
}

int OutputFile::fd() const {
    return file_ ? file_->fd() : direct_.get();
}

std::expected<void, OsError> OutputFile::write(std::string_view bytes) {
    if (fd() < 0) return std::unexpected(OsError(EBADF));
    const char* data = bytes.data();
    std::size_t size = bytes.size();
    // Only into our own temporary: a file written in place may be one another program reads.
    if (file_ && !write_around_cache(fd(), data, size)) return std::unexpected(OsError::last());
    if (!write_all(fd(), data, size)) return std::unexpected(OsError::last());
    return {};
}

std::expected<void, OsError> OutputFile::commit() {
    if (file_) return file_->commit();
    return direct_.close();
}

}  // namespace zor::fs
