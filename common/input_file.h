#pragma once
// A file the program reads as input (a package, a profile, an object, a bootloader, a host-run
// input), which another program may change while we read it.
//
// Two ways in. map(): the whole content as one range of bytes; a regular file read from its
// start is mapped, so readers work on the page cache and pages nobody reads are never loaded;
// anything else (a pipe, a device, a file that reports size 0 such as those in /proc, a file
// already partly read) is read into memory, up to a limit the caller gives. read_some() and
// read_all(): straight into buffers the caller owns. A reader that copies every byte into
// records of its own (packages) takes its copies with copy_out(), which lets go of the
// mapping behind it as it goes, so the file is not held twice.
//
// One policy for a file shortened while it is read: a mapped page that has lost its file
// behind it reads as zeros instead of ending the process, and the read is spoiled (intact()
// is false); so is a copy_out() of a range past the end. Whatever was made of a spoiled
// read must be thrown away; callers then fail with kShortenedWhileRead under their own
// context. A fault is only survived inside a Guard: read_guarded() takes one around its body;
// code handed only the bytes (the host session copying an input into its pages) takes its own
// Guard around the copy, so the rest of its work runs unguarded.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fs.h"
#include "common/mapping.h"

namespace zor {

inline constexpr std::string_view kShortenedWhileRead = "the file was shortened while it was read";

class InputFile {
  public:
    // Opens the file at `path` for reading; nothing is read yet.
    static std::expected<InputFile, OsError> open(const std::filesystem::path& path);
    // The file behind `fd`, read from where the descriptor stands; the descriptor stays the
    // caller's and must outlive the input.
    static std::expected<InputFile, OsError> borrow(int fd);

    InputFile(InputFile&&) noexcept;
    InputFile& operator=(InputFile&&) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Whether map() maps: a regular file whose size is not 0, read from its start.
    bool mappable() const { return mappable_; }
    // The size the file reported when it was opened (0 for a pipe or device).
    std::uint64_t reported_size() const { return reported_size_; }

    // The first way in: the whole content becomes bytes(). A mappable file is mapped (a
    // file system that cannot map it is read instead); anything else is read from the
    // descriptor's position, and more than `read_limit` bytes is EFBIG.
    std::expected<void, OsError> map(std::size_t read_limit = SIZE_MAX);
    // The content after map(); page-aligned when mapped, so fit for 8-byte words.
    std::span<const std::byte> bytes() const;
    bool mapped() const { return mapping_.size() != 0; }

    // The second way in, from the descriptor's position: one read of at most `buffer.size()`
    // bytes (retried on EINTR), 0 at the end of the input.
    std::expected<std::size_t, OsError> read_some(std::span<char> buffer);
    // Everything from the descriptor's position into memory the caller owns, for a small file
    // whose reader keeps a copy of what it needs; more than `read_limit` bytes is EFBIG.
    std::expected<std::string, OsError> read_all(std::size_t read_limit = SIZE_MAX);
    // `size` bytes from `offset` of the content, in memory the caller then owns, for a reader
    // that keeps a copy of every byte it reads. From a mapping, the pages under the ranges
    // copied out are let go as the copying moves on (every kReleaseBatch bytes), so a file
    // copied out part by part is held about once, not twice. Read under a Guard: a lost page,
    // or a range past the end of the content, reads as zeros and spoils the read.
    std::vector<std::uint8_t> copy_out(std::uint64_t offset, std::size_t size) const;
    static constexpr std::size_t kReleaseBatch = std::size_t{64} << 20;

    // False once a read of this input since the last read_guarded() began met a page or a part
    // of the file that was gone.
    bool intact() const;

    // Runs `body`, which reads bytes(), under a Guard; true when nothing it read was lost.
    template <class Body>
    bool read_guarded(Body&& body) const {
        begin_read();
        {
            Guard guard;
            body();
        }
        return intact();
    }

    // While a Guard lives, a thread that touches a lost page of an input it mapped (with map(),
    // on this thread) reads zeros there and spoils that input's read, instead of ending with
    // SIGBUS. The handler is installed when the first guard of the process starts and the one
    // before it put back when the last ends; a thread that blocks SIGBUS (device commands block
    // every signal) has it opened for the guard's scope only. Guards nest.
    class Guard {
      public:
        Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();
        // Whether a read under this guard met a lost page of any input.
        bool spoiled() const;

      private:
        bool installed_ = false;
        bool reblock_ = false;
        std::uint64_t faults_before_ = 0;
    };

    // The per-thread record of one mapped input, found by the fault handler.
    struct Watch;

    // A fault is delivered to the thread that touched the page: a thread other than the one
    // that mapped the input reads it under a Guard and a ThreadWatch of its own. A fault met
    // while the watch lived spoils the input's read when the watch ends (before the thread is
    // joined, so the mapping thread sees it in intact()).
    class ThreadWatch {
      public:
        explicit ThreadWatch(const InputFile& input);
        ThreadWatch(const ThreadWatch&) = delete;
        ThreadWatch& operator=(const ThreadWatch&) = delete;
        ~ThreadWatch();

      private:
        const InputFile* input_;
        std::unique_ptr<Watch> watch_;
    };

    // Hints for a reader that goes through a mapped input once, part by part: read_ahead() maps
    // a part ahead of reading it (one call instead of a fault per window), let_go() drops a
    // part once read so that the resident set does not grow with the file. The page cache
    // keeps the pages either way (the next command wants them). Nothing happens for an input
    // that is not mapped or a part outside the mapping.
    void read_ahead(std::span<const std::byte> part) const;
    void let_go(std::span<const std::byte> part) const;

  private:
    InputFile() = default;
    void begin_read() const;
    void release_copied(std::uint64_t offset, std::size_t size) const;
    void unwatch();

    fs::UniqueFd owned_;
    int fd_ = -1;
    bool mappable_ = false;
    std::uint64_t reported_size_ = 0;
    Mapping mapping_;
    std::string read_;
    std::unique_ptr<Watch> watch_;
};

}  // namespace zor
