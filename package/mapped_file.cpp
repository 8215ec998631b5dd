#include "package/mapped_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <utility>

namespace zor::package {

namespace {

// The mapping being read under a guard. Set and cleared by Guard in the one thread, read by the
// fault handler that runs on that same thread.
struct GuardedRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    std::uintptr_t page = 0;
    volatile std::sig_atomic_t active = 0;
    volatile std::sig_atomic_t faulted = 0;
    struct sigaction previous {};
};
GuardedRange guarded;

// A read past the end of a file that shrank after it was mapped. The page is replaced by a page
// of zeros so the access completes; the guard then reports the read as spoiled.
void on_bus_error(int, siginfo_t* info, void*) {
    int saved_errno = errno;
    auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (guarded.active != 0 && address >= guarded.begin && address < guarded.end) {
        auto page = address & ~(guarded.page - 1);
        // The system call itself: a wrapper that a test harness or sanitizer put in front of
        // mmap is not meant to run inside a signal handler.
        long zeros = ::syscall(SYS_mmap, page, guarded.page, long{PROT_READ},
                               long{MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED}, -1L, 0L);
        if (zeros != -1) {
            guarded.faulted = 1;
            errno = saved_errno;
            return;
        }
    }
    // Not ours (or no memory for the zero page): the previous handling takes over when the
    // access repeats.
    ::sigaction(SIGBUS, &guarded.previous, nullptr);
    errno = saved_errno;
}

}  // namespace

MappedFile::Guard::Guard(const MappedFile& file) {
    if (guarded.active != 0 || file.size_ == 0) return;
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    guarded.begin = reinterpret_cast<std::uintptr_t>(file.data_);
    guarded.end = guarded.begin + file.size_;
    guarded.page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    guarded.faulted = 0;
    if (::sigaction(SIGBUS, &action, &guarded.previous) != 0) return;
    guarded.active = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    installed_ = true;
}

MappedFile::Guard::~Guard() {
    if (!installed_) return;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    guarded.active = 0;
    ::sigaction(SIGBUS, &guarded.previous, nullptr);
}

bool MappedFile::Guard::intact() const {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return guarded.faulted == 0;
}

std::expected<std::optional<MappedFile>, OsError> MappedFile::map(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(OsError::last());
    if (!S_ISREG(st.st_mode) || ::lseek(fd, 0, SEEK_CUR) != 0) return std::nullopt;
    auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) return MappedFile(nullptr, 0);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return std::nullopt;  // a file system without mmap: read it instead
    return MappedFile(data, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace zor::package
