#pragma once
// The C library's own versions of the calls the simulator interposes, looked up past the
// simulator so that it can pass every other call through.

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

namespace zor::devsim::real {

int open(const char* path, int flags, mode_t mode);
int openat(int dirfd, const char* path, int flags, mode_t mode);
int close(int fd);
int ioctl(int fd, unsigned long request, unsigned long argument);
void* mmap(void* address, std::size_t length, int prot, int flags, int fd, off_t offset);
int munmap(void* address, std::size_t length);
int mprotect(void* address, std::size_t length, int prot);
void* mremap(void* address, std::size_t length, std::size_t new_length, int flags,
             void* new_address);
int madvise(void* address, std::size_t length, int advice);
int pthread_sigmask(int how, const sigset_t* set, sigset_t* old);
int sigprocmask(int how, const sigset_t* set, sigset_t* old);
// The C library's sigaction itself, past any sanitizer's wrapper, so the simulator's fault
// handler is installed as it is.
int sigaction(int signal, const struct sigaction* action, struct sigaction* old);

}  // namespace zor::devsim::real
