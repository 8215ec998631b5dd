// Preloaded into a program under test: the first time the program maps the file named by
// ZOR_TEST_SHORTEN, the file is cut to its first page right after the mapping is made, as
// another program might cut it while the mapping is being read.

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

bool done = false;

void shorten_if_named(int fd) {
    const char* path = std::getenv("ZOR_TEST_SHORTEN");
    if (done || fd < 0 || path == nullptr) return;
    struct stat mapped {
    }, named{};
    if (::fstat(fd, &mapped) != 0 || ::stat(path, &named) != 0) return;
    if (mapped.st_dev != named.st_dev || mapped.st_ino != named.st_ino) return;
    done = true;
    ::truncate(path, ::sysconf(_SC_PAGESIZE));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* mmap(void* address, size_t length, int prot,
                                                             int flags, int fd,
                                                             off_t offset) noexcept {
    static auto next =
        reinterpret_cast<void* (*)(void*, size_t, int, int, int, off_t)>(dlsym(RTLD_NEXT, "mmap"));
    void* result = next(address, length, prot, flags, fd, offset);
    if (result != MAP_FAILED) shorten_if_named(fd);
    return result;
}

extern "C" __attribute__((visibility("default"))) void* mmap64(void* address, size_t length,
                                                               int prot, int flags, int fd,
                                                               off_t offset) noexcept {
    return mmap(address, length, prot, flags, fd, offset);
}
