#include "package/mapped_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <utility>

namespace zor::package {

namespace {

// The mapping one thread is reading under a guard. A fault from reading a mapping is delivered
// to the thread that touched it, so each thread keeps its own range and the handler only looks
// at the range of the thread it interrupts. Initial-exec storage: reading it from the handler
// must not allocate.
struct GuardedRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    std::uintptr_t page = 0;
    volatile std::sig_atomic_t active = 0;
    volatile std::sig_atomic_t faulted = 0;
};
thread_local GuardedRange guarded __attribute__((tls_model("initial-exec")));

// The process-wide handler, installed by the first guard that starts and put back to what was
// there before by the last one that ends. `previous` does not change while a guard is active.
std::mutex handler_mutex;
std::size_t active_guards = 0;
struct sigaction previous {};

// A read past the end of a file that shrank after it was mapped. The page is replaced by a page
// of zeros so the access completes; the guard then reports the read as spoiled.
void on_bus_error(int, siginfo_t* info, void*) {
    int saved_errno = errno;
    GuardedRange& range = guarded;
    auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (range.active != 0 && address >= range.begin && address < range.end) {
        auto page = address & ~(range.page - 1);
        // The system call itself: a wrapper that a test harness or sanitizer put in front of
        // mmap is not meant to run inside a signal handler.
        long zeros = ::syscall(SYS_mmap, page, range.page, long{PROT_READ},
                               long{MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED}, -1L, 0L);
        if (zeros != -1) {
            range.faulted = 1;
            errno = saved_errno;
            return;
        }
    }
    // Not ours (or no memory for the zero page): the previous handling takes over when the
    // access repeats.
    ::sigaction(SIGBUS, &previous, nullptr);
    errno = saved_errno;
}

// Installs the handler for the first active guard; false when it cannot be installed.
bool enter_guard() {
    std::lock_guard lock(handler_mutex);
    if (active_guards == 0) {
        struct sigaction action {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGBUS, &action, &previous) != 0) return false;
    }
    ++active_guards;
    return true;
}

// Puts the previous handler back when the last active guard ends.
void leave_guard() {
    std::lock_guard lock(handler_mutex);
    if (--active_guards == 0) ::sigaction(SIGBUS, &previous, nullptr);
}

}  // namespace

MappedFile::Guard::Guard(const MappedFile& file) {
    if (file.size() == 0) return;
    // A read nested in another on the same thread stays under the outer guard's range only.
    if (guarded.active != 0) {
        nested_ = true;
        return;
    }
    GuardedRange& range = guarded;
    range.begin = reinterpret_cast<std::uintptr_t>(file.data());
    range.end = range.begin + file.size();
    range.page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    range.faulted = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    range.active = 1;
    if (!enter_guard()) {
        range.active = 0;
        return;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    installed_ = true;
}

MappedFile::Guard::~Guard() {
    if (!installed_) return;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    leave_guard();
    guarded.active = 0;
}

bool MappedFile::Guard::intact() const {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // Only a guard that watches a range (its own, or the outer one it is nested in) can see
    // a fault; an empty mapping has nothing to lose.
    if (!installed_ && !nested_) return true;
    return guarded.faulted == 0;
}

std::expected<std::optional<MappedFile>, OsError> MappedFile::map(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(OsError::last());
    if (!S_ISREG(st.st_mode) || ::lseek(fd, 0, SEEK_CUR) != 0) return std::nullopt;
    auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) return MappedFile(Mapping());
    auto mapping = Mapping::map(size, PROT_READ, MAP_PRIVATE, fd);
    if (!mapping) return std::nullopt;  // a file system without mmap: read it instead
    return MappedFile(std::move(*mapping));
}

}  // namespace zor::package
