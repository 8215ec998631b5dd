#pragma once
// File helpers shared by every command that reads or writes whole files.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/pending_temporaries.h"

namespace zor::fs {

// An open file descriptor with one owner, closed when dropped.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    // Closes now and reports what close(2) reports: an error of a deferred write may only show
    // here. Closing nothing succeeds.
    std::expected<void, OsError> close();

  private:
    int fd_ = -1;
};

// Opens an existing file for reading (close-on-exec).
std::expected<UniqueFd, OsError> open_read(const std::filesystem::path& path);

// The whole content of a file (regular file, pipe or device).
std::expected<std::string, OsError> read_file(const std::filesystem::path& path);

// One read(2) of at most `buffer.size()` bytes, repeated when a signal interrupts it before
// anything was read: the number of bytes read, 0 at the end of the input.
std::expected<std::size_t, OsError> read_some(int fd, std::span<char> buffer);

// Everything that can still be read from an open descriptor, which is left open. More than
// `limit` bytes is EFBIG, found without holding more than `limit` + 1 bytes.
std::expected<std::string, OsError> read_all(int fd, std::size_t limit = SIZE_MAX);

// Writes `bytes` as the whole content of `path` so that a reader never sees a partial file:
// a regular file (or a path that does not exist yet) is written to a temporary file in the
// same directory, flushed and renamed into place; on failure the temporary is removed and the
// old file stays as it was. A symbolic link is followed and its target written; an existing
// file we may not write is refused (its own permission counts, not only the folder's).
// Anything else (a pipe, a terminal, one of our own descriptors such as /dev/stdout, written
// where it stands) is written directly, and so is a writable
// file in a folder where no temporary can be made: only then may an interrupted write leave
// a partial file. A new file gets mode 0666 less the umask; a replaced file keeps its mode.
std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path,
                                               std::span<const std::byte> bytes);
std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path,
                                               std::string_view bytes);

// Whether a file name is one of our temporaries (".zor-" ... ".tmp").
bool is_temporary_name(std::string_view name);

// Removes our temporaries in `dir` last modified more than `age` ago that no writer holds: what
// a write killed before it could clean up left behind. A writer holds its temporary locked
// (flock) until it is renamed into place, so a slow writer's file stays, whatever its age.
// Errors are ignored.
void sweep_stale_temporaries(const std::filesystem::path& dir, std::chrono::seconds age);

// The file a path names once symbolic links in its last component are followed, so that a
// link to an output is written through rather than replaced. A dangling link names the file
// it would create.
std::expected<std::filesystem::path, OsError> follow_links(std::filesystem::path path);

// The descriptor of this process that a path names: /dev/stdout, /dev/stderr, /dev/stdin,
// /dev/fd/N, /proc/self/fd/N or /proc/<our pid>/fd/N, directly or through symbolic links.
// Opening such a path anew would reopen (and truncate) the file behind the descriptor instead
// of writing where the descriptor stands.
std::optional<int> own_descriptor(const std::filesystem::path& path);

// Identity of a file: the same device and inode.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// The regular file a path names after following links (through the descriptor for a path
// that names one of ours), or none: missing, unreadable, or not a regular file.
std::optional<FileId> regular_file_id(const std::filesystem::path& path);
// The regular file open behind a descriptor, or none.
std::optional<FileId> regular_file_id(int fd);

// A file written under a temporary name in the directory of `path` and renamed into place by
// commit(), for content that another program produces (a child writing into fd() or into
// temporary_path()): readers of `path` see the old file or the whole new one, never a part.
// Dropped before commit, it removes the temporary.
class AtomicFile {
  public:
    // Creates the temporary file with `mode`, or 0666 less the umask when none is given. It is
    // readable by its owner alone until it has that mode, so a private file's replacement
    // never opens to others.
    static std::expected<AtomicFile, OsError> create(const std::filesystem::path& path,
                                                     std::optional<mode_t> mode = std::nullopt);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    // Open for writing until commit; -1 afterwards.
    int fd() const { return fd_.get(); }
    const std::filesystem::path& temporary_path() const { return temporary_; }
    const std::filesystem::path& path() const { return path_; }

    // Flushes whatever is at the temporary path to disk and renames it over `path`. The
    // temporary may have been replaced by another file meanwhile (a tool that writes its
    // output by creating the file anew); that file is the one put in place. Without `flush`
    // the disk is not waited for: only for a file whose readers notice one that a crash
    // emptied or tore (a memo checked when it is read).
    std::expected<void, OsError> commit(bool flush = true);

  private:
    AtomicFile(std::filesystem::path path, std::filesystem::path temporary, UniqueFd fd)
        : path_(std::move(path)), temporary_(std::move(temporary)), fd_(std::move(fd)) {}
    void discard();

    std::filesystem::path path_;
    std::filesystem::path temporary_;
    UniqueFd fd_;
    bool pending_ = true;
    PendingTemporary on_signal_;  // removes the temporary if a signal ends the process
};

// A whole file written piece by piece, chosen as write_file_atomic chooses (above): a regular
// file is written under a temporary name and appears whole at commit(); a pipe, a terminal or
// one of our own descriptors (/dev/stdout, /dev/fd/N) is written as the pieces come, a
// descriptor where it stands (appending to a log that standard output appends to, after what
// was written before). Dropped before commit, it leaves the old file as it was (a pipe keeps
// what it was sent).
class OutputFile {
  public:
    static std::expected<OutputFile, OsError> open(const std::filesystem::path& path);
    // Writes into a copy of our descriptor `fd`; the descriptor itself stays open.
    static std::expected<OutputFile, OsError> open_descriptor(int fd);

    OutputFile(OutputFile&&) noexcept = default;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() = default;

    std::expected<void, OsError> write(std::string_view bytes);
    // The written file in place (flushed to disk first when it goes through a temporary).
    std::expected<void, OsError> commit();
    int fd() const;

  private:
    explicit OutputFile(UniqueFd direct);
    explicit OutputFile(AtomicFile file);

    UniqueFd direct_;
    std::optional<AtomicFile> file_;
};

}  // namespace zor::fs
