/*
 * Resolves the C library's versions of the calls the simulator replaces and forwards each call to
 * them unchanged. Each wrapper looks its target up once, on first use, into a function-local
 * static, so later calls skip the lookup. Most go through dlsym(RTLD_NEXT); sigaction instead asks
 * an already loaded libc.so.6 directly and falls back to RTLD_NEXT.
 */
#include "devsim/real.h"

#include <dlfcn.h>

#include <cerrno>

namespace zor::devsim::real {

namespace {

template <class F>
F next(const char* name) {
    // RTLD_NEXT skips this object's own definitions, so the result is the one a later library
    // provides, not the simulator's replacement.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

template <class F>
F libc(const char* name) {
    // RTLD_NOLOAD returns a handle only if libc.so.6 is already in the process and never loads it;
    // the static makes this lookup happen once.
    static void* handle = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* f = handle != nullptr ? dlsym(handle, name) : nullptr;
    return f != nullptr ? reinterpret_cast<F>(f) : next<F>(name);
}

}  // namespace

int open(const char* path, int flags, mode_t mode) {
    // open, openat, ioctl and mremap are declared variadic in the C library, so they are called
    // through variadic pointer types.
    static auto f = next<int (*)(const char*, int, ...)>("open");
    return f(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, mode_t mode) {
    static auto f = next<int (*)(int, const char*, int, ...)>("openat");
    return f(dirfd, path, flags, mode);
}

int close(int fd) {
    static auto f = next<int (*)(int)>("close");
    return f(fd);
}

int ioctl(int fd, unsigned long request, unsigned long argument) {
    static auto f = next<int (*)(int, unsigned long, ...)>("ioctl");
    return f(fd, request, argument);
}

void* mmap(void* address, std::size_t length, int prot, int flags, int fd, off_t offset) {
    static auto f = next<void* (*)(void*, std::size_t, int, int, int, off_t)>("mmap");
    return f(address, length, prot, flags, fd, offset);
}

int munmap(void* address, std::size_t length) {
    static auto f = next<int (*)(void*, std::size_t)>("munmap");
    return f(address, length);
}

int mprotect(void* address, std::size_t length, int prot) {
    static auto f = next<int (*)(void*, std::size_t, int)>("mprotect");
    return f(address, length, prot);
}

void* mremap(void* address, std::size_t length, std::size_t new_length, int flags,
             void* new_address) {
    static auto f = next<void* (*)(void*, std::size_t, std::size_t, int, ...)>("mremap");
    return f(address, length, new_length, flags, new_address);
}

int madvise(void* address, std::size_t length, int advice) {
    static auto f = next<int (*)(void*, std::size_t, int)>("madvise");
    return f(address, length, advice);
}

int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
    static auto f = next<int (*)(int, const sigset_t*, sigset_t*)>("pthread_sigmask");
    return f(how, set, old);
}

int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
    static auto f = next<int (*)(int, const sigset_t*, sigset_t*)>("sigprocmask");
    return f(how, set, old);
}

int sigaction(int signal, const struct sigaction* action, struct sigaction* old) {
    static auto f = libc<int (*)(int, const struct sigaction*, struct sigaction*)>("sigaction");
    return f(signal, action, old);
}

}  // namespace zor::devsim::real
