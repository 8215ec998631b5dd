#pragma once
// One compile at a time fills a cache entry: an exclusive flock(2) on the entry's directory
// itself (there is no lock file), which the kernel releases when its holder dies.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>

#include "common/fs.h"
#include "elf/elf_error.h"

namespace zor::elf {

class EntryLock {
  public:
    // The lock on the existing directory `dir`, waiting at most `wait` for another holder;
    // nothing when it was still held after that. A directory that cannot be opened is Io.
    // `waited` says whether another process held it first.
    static std::expected<std::optional<EntryLock>, ElfError> acquire(
        const std::filesystem::path& dir, std::chrono::milliseconds wait, bool* waited = nullptr);

  private:
    explicit EntryLock(fs::UniqueFd fd) : fd_(std::move(fd)) {}
    fs::UniqueFd fd_;  // closing it releases the lock
};

}  // namespace zor::elf
