// The C library entry points the simulated device takes over. Calls on the device node go to
// the model; every other call passes through unchanged. Both plain and 64-bit names are
// interposed, since which one a program binds to depends on how it was built.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>

#include "devsim/model.h"
#include "devsim/real.h"

using namespace zor::devsim;

namespace {

mode_t mode_argument(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int open_node_or(const char* path, int flags, mode_t mode) {
    int result = -1;
    if (on_open(path, flags, result)) return result;
    return real::open(path, flags, mode);
}

int openat_node_or(int dirfd, const char* path, int flags, mode_t mode) {
    int result = -1;
    // The node is named by an absolute path, which openat resolves regardless of dirfd.
    if (path != nullptr && (path[0] == '/' || dirfd == AT_FDCWD) && on_open(path, flags, result))
        return result;
    return real::openat(dirfd, path, flags, mode);
}

// The simulator emulates register accesses from the fault they raise, so that fault must not
// be blocked: a blocked synchronous fault would end the process instead.
const sigset_t* keep_faults(int how, const sigset_t* set, sigset_t& copy) {
    if (set == nullptr || how == SIG_UNBLOCK || !sigismember(set, SIGSEGV)) return set;
    copy = *set;
    sigdelset(&copy, SIGSEGV);
    return &copy;
}

}  // namespace

// The library hides everything else, so the program's own symbols are never bound to ours.
#define ZOR_DEVSIM_EXPORT __attribute__((visibility("default")))

extern "C" {

ZOR_DEVSIM_EXPORT int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_node_or(path, flags, mode);
}

ZOR_DEVSIM_EXPORT int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_node_or(path, flags, mode);
}

ZOR_DEVSIM_EXPORT int __open_2(const char* path, int flags) {
    return open_node_or(path, flags, 0);
}
ZOR_DEVSIM_EXPORT int __open64_2(const char* path, int flags) {
    return open_node_or(path, flags, 0);
}

ZOR_DEVSIM_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return openat_node_or(dirfd, path, flags, mode);
}

ZOR_DEVSIM_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return openat_node_or(dirfd, path, flags, mode);
}

ZOR_DEVSIM_EXPORT int close(int fd) {
    int result = -1;
    if (on_close(fd, result)) return result;
    return real::close(fd);
}

ZOR_DEVSIM_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    unsigned long argument = va_arg(args, unsigned long);
    va_end(args);
    int result = -1;
    if (on_ioctl(fd, request, argument, result)) return result;
    return real::ioctl(fd, request, argument);
}

ZOR_DEVSIM_EXPORT void* mmap(void* address, size_t length, int prot, int flags, int fd,
                             off_t offset) noexcept {
    void* result = MAP_FAILED;
    if (fd >= 0 && on_mmap(address, length, prot, flags, fd, offset, result)) return result;
    // Whatever is mapped there goes, anonymous memory included.
    if ((flags & MAP_FIXED) != 0) on_fixed_mmap(address, length);
    return real::mmap(address, length, prot, flags, fd, offset);
}

ZOR_DEVSIM_EXPORT void* mmap64(void* address, size_t length, int prot, int flags, int fd,
                               off_t offset) noexcept {
    return mmap(address, length, prot, flags, fd, offset);
}

ZOR_DEVSIM_EXPORT int munmap(void* address, size_t length) noexcept {
    int result = -1;
    if (on_munmap(address, length, result)) return result;
    return real::munmap(address, length);
}

ZOR_DEVSIM_EXPORT int mprotect(void* address, size_t length, int prot) noexcept {
    on_mprotect(address, length, prot);
    return real::mprotect(address, length, prot);
}

ZOR_DEVSIM_EXPORT void* mremap(void* address, size_t length, size_t new_length, int flags,
                               ...) noexcept {
    void* new_address = nullptr;
    if ((flags & MREMAP_FIXED) != 0) {
        va_list args;
        va_start(args, flags);
        new_address = va_arg(args, void*);
        va_end(args);
        on_fixed_mmap(new_address, new_length);
    }
    on_mremap(address, length);
    return real::mremap(address, length, new_length, flags, new_address);
}

ZOR_DEVSIM_EXPORT int madvise(void* address, size_t length, int advice) noexcept {
    on_madvise(address, length, advice);
    return real::madvise(address, length, advice);
}

ZOR_DEVSIM_EXPORT int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) noexcept {
    sigset_t copy;
    return real::pthread_sigmask(how, keep_faults(how, set, copy), old);
}

ZOR_DEVSIM_EXPORT int sigprocmask(int how, const sigset_t* set, sigset_t* old) noexcept {
    sigset_t copy;
    return real::sigprocmask(how, keep_faults(how, set, copy), old);
}

}  // extern "C"
