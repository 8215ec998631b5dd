// The device model's entry points and its configuration; the simulator's work lives in
// node.cpp, registers.cpp, trap.cpp and record.cpp (see simulator.h).

#include "devsim/model.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>

#include "devsim/real.h"
#include "devsim/simulator.h"

namespace zor::devsim {

namespace {

// The package at `path`, read with the package reader.
std::expected<package::Application, std::string> read_package(const std::string& path) {
    const int fd = real::open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("cannot read package " + path + ": " + std::strerror(errno));
    auto app = package::Application::read(fd);
    real::close(fd);
    if (!app) return std::unexpected("cannot read package " + path + ": " + app.error().display());
    // The device follows the host tables on its own; it checks them itself rather than trust
    // the reader's validation.
    if (auto unsafe = unsafe_host_tables(app->host_exchange))
        return std::unexpected("cannot use package " + path + ": " + *unsafe);
    return std::move(*app);
}

// Writes the record if the program ends with the node still open.
struct ExitRecorder {
    ~ExitRecorder() { sim().finish_at_exit(); }
} exit_recorder;

}  // namespace

Simulator& sim() {
    static Simulator* instance = new Simulator();
    return *instance;
}

Simulator::Simulator() {
    const char* node = std::getenv("ZOR_DEVSIM_NODE");
    auto config = config_from_environment();
    if (config) {
        config_ = std::move(*config);
    } else {
        config_error_ = config.error();
        if (node != nullptr && *node != '\0') config_.node = node;
    }
}

bool Simulator::configure(Config config) {
    std::lock_guard lock(mutex);
    if (open_) return false;
    config_ = std::move(config);
    config_error_.clear();
    dead_ = false;
    package_tiles_.reset();
    package_.reset();
    record_ = Record{};
    // Read now, before the test captures any log of its own.
    if (!config_.package.empty()) load_package();
    return true;
}

void Simulator::load_package() {
    auto app = read_package(config_.package);
    if (!app) {
        config_error_ = app.error();
        return;
    }
    package_ = std::make_unique<package::Application>(std::move(*app));
    package_tiles_ = std::make_unique<PackageTiles>(package_->tiles);
}

bool configure(Config config) {
    return sim().configure(std::move(config));
}
Record record() {
    return sim().record();
}
bool node_open() {
    return sim().is_open();
}
std::uint32_t device_register(std::uint32_t offset) {
    return sim().device_register(offset);
}
void set_device_register(std::uint32_t offset, std::uint32_t value) {
    sim().set_device_register(offset, value);
}

bool on_open(const char* path, int flags, int& result) {
    return sim().open(path, flags, result);
}
bool on_close(int fd, int& result) {
    return sim().close(fd, result);
}
bool on_ioctl(int fd, unsigned long request, unsigned long argument, int& result) {
    return sim().ioctl(fd, request, argument, result);
}
bool on_mmap(void*, std::size_t length, int prot, int flags, int fd, off_t offset, void*& result) {
    return sim().mmap(length, prot, flags, fd, offset, result);
}
bool on_munmap(void* address, std::size_t length, int& result) {
    return sim().munmap(address, length, result);
}
void on_mprotect(void* address, std::size_t length, int prot) {
    // Only taking access away matters: the device reads and writes attached memory.
    if ((prot & (PROT_READ | PROT_WRITE)) == (PROT_READ | PROT_WRITE)) return;
    const char* how = (prot & PROT_READ)    ? "made read-only"
                      : (prot & PROT_WRITE) ? "made write-only"
                                            : "made inaccessible";
    sim().memory_changed(address, length, how, false);
}
void on_mremap(void* address, std::size_t length) {
    sim().memory_changed(address, length, "remapped", true);
}
void on_fixed_mmap(void* address, std::size_t length) {
    sim().memory_changed(address, length, "mapped over", true);
}
void on_madvise(void* address, std::size_t length, int advice) {
    const char* how = advice == MADV_DONTNEED ? "dropped (MADV_DONTNEED)"
                      : advice == MADV_FREE   ? "freed (MADV_FREE)"
                      : advice == MADV_REMOVE ? "removed (MADV_REMOVE)"
                                              : nullptr;
    if (how != nullptr) sim().memory_changed(address, length, how, true);
}

}  // namespace zor::devsim
