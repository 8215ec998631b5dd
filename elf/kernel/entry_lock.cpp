#include "elf/kernel/entry_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace zor::elf {

std::expected<std::optional<EntryLock>, ElfError> EntryLock::acquire(
    const std::filesystem::path& dir, std::chrono::milliseconds wait, bool* waited) {
    using Clock = std::chrono::steady_clock;
    // Close-on-exec: a tool must not inherit the lock and keep it past our end.
    fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(ElfError(OsError::last()));
    if (waited != nullptr) *waited = false;
    const auto deadline = Clock::now() + wait;
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return EntryLock(std::move(fd));
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return std::unexpected(ElfError(OsError::last()));
        if (waited != nullptr) *waited = true;
        const auto now = Clock::now();
        if (now >= deadline) return std::optional<EntryLock>();
        // The holder is compiling: polling gently costs nothing it would notice.
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

}  // namespace zor::elf
