#include "common/input_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

namespace zor {

// A fault from reading a mapping is delivered to the thread that touched it, so each thread
// keeps the inputs it mapped in a list of its own, and the handler only walks the list of the
// thread it interrupts. Only that thread links and unlinks its nodes, never while it touches a
// mapping, so the handler never sees a list half changed.
struct InputFile::Watch {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    volatile std::sig_atomic_t faulted = 0;
    std::uintptr_t pending = 0;  // where the ranges copied out since the last release begin
    Watch* next = nullptr;
    Watch* previous = nullptr;
    bool linked = false;
};

namespace {

// Initial-exec storage: the handler must not allocate to reach it.
thread_local InputFile::Watch* watched __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local volatile std::uint64_t thread_faults __attribute__((tls_model("initial-exec"))) = 0;
thread_local int guard_depth __attribute__((tls_model("initial-exec"))) = 0;

// The process-wide handler, installed by the first guard that starts and put back to what was
// there before by the last one that ends. `previous` does not change while a guard is active.
std::mutex handler_mutex;
std::size_t active_guards = 0;
struct sigaction previous {};

std::uintptr_t page_size() {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// A read past the end of a file that shrank after it was mapped. The page is replaced by a page
// of zeros so the access completes, and the input's read is marked spoiled.
void on_bus_error(int, siginfo_t* info, void*) {
    int saved_errno = errno;
    auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (InputFile::Watch* w = watched; w != nullptr; w = w->next) {
        if (address < w->begin || address >= w->end) continue;
        static const std::uintptr_t page = page_size();
        // The system call itself: a wrapper that a test harness or sanitizer put in front of
        // mmap is not meant to run inside a signal handler.
        long zeros = ::syscall(SYS_mmap, address & ~(page - 1), page, long{PROT_READ},
                               long{MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED}, -1L, 0L);
        if (zeros == -1) break;
        w->faulted = 1;
        thread_faults = thread_faults + 1;
        errno = saved_errno;
        return;
    }
    // Not ours (or no memory for the zero page): the previous handling takes over when the
    // access repeats.
    ::sigaction(SIGBUS, &previous, nullptr);
    errno = saved_errno;
}

bool enter_handler() {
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

void leave_handler() {
    std::lock_guard lock(handler_mutex);
    if (--active_guards == 0) ::sigaction(SIGBUS, &previous, nullptr);
}

void link(InputFile::Watch& w) {
    w.next = watched;
    if (watched != nullptr) watched->previous = &w;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    watched = &w;
    w.linked = true;
}

void unlink(InputFile::Watch& w) {
    if (!w.linked) return;
    if (w.previous != nullptr) {
        w.previous->next = w.next;
    } else {
        watched = w.next;
    }
    if (w.next != nullptr) w.next->previous = w.previous;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    w.linked = false;
}

}  // namespace

InputFile::Guard::Guard() {
    faults_before_ = thread_faults;
    if (guard_depth++ > 0) return;
    installed_ = enter_handler();
    // A blocked fault signal is not delivered: the kernel ends the process instead.
    sigset_t bus, before;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    reblock_ =
        pthread_sigmask(SIG_UNBLOCK, &bus, &before) == 0 && sigismember(&before, SIGBUS) == 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

InputFile::Guard::~Guard() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (--guard_depth > 0) return;
    if (reblock_) {
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        pthread_sigmask(SIG_BLOCK, &bus, nullptr);
    }
    if (installed_) leave_handler();
}

bool InputFile::Guard::spoiled() const {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return thread_faults != faults_before_;
}

std::expected<InputFile, OsError> InputFile::open(const std::filesystem::path& path) {
    auto fd = fs::open_read(path);
    if (!fd) return std::unexpected(fd.error());
    auto input = borrow(fd->get());
    if (!input) return std::unexpected(input.error());
    input->owned_ = std::move(*fd);
    return input;
}

std::expected<InputFile, OsError> InputFile::borrow(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(OsError::last());
    InputFile input;
    input.fd_ = fd;
    input.watch_ = std::make_unique<Watch>();
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        input.reported_size_ = static_cast<std::uint64_t>(st.st_size);
        input.mappable_ = ::lseek(fd, 0, SEEK_CUR) == 0;
    }
    return input;
}

InputFile::InputFile(InputFile&& other) noexcept
    : owned_(std::move(other.owned_)),
      fd_(std::exchange(other.fd_, -1)),
      mappable_(std::exchange(other.mappable_, false)),
      reported_size_(std::exchange(other.reported_size_, 0)),
      mapping_(std::move(other.mapping_)),
      read_(std::move(other.read_)),
      watch_(std::move(other.watch_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        unwatch();
        owned_ = std::move(other.owned_);
        fd_ = std::exchange(other.fd_, -1);
        mappable_ = std::exchange(other.mappable_, false);
        reported_size_ = std::exchange(other.reported_size_, 0);
        mapping_ = std::move(other.mapping_);
        read_ = std::move(other.read_);
        watch_ = std::move(other.watch_);
    }
    return *this;
}

InputFile::~InputFile() {
    unwatch();
}

void InputFile::unwatch() {
    // Unlinked before the range is unmapped, so a later fault there is nobody's.
    if (watch_) unlink(*watch_);
    mapping_.reset();
}

std::expected<void, OsError> InputFile::map(std::size_t read_limit) {
    if (mappable_ && !mapped()) {
        auto mapping =
            Mapping::map(static_cast<std::size_t>(reported_size_), PROT_READ, MAP_PRIVATE, fd_);
        if (mapping) {
            mapping_ = std::move(*mapping);
            watch_->begin = reinterpret_cast<std::uintptr_t>(mapping_.data());
            watch_->end = watch_->begin + mapping_.size();
            link(*watch_);
            return {};
        }
        // A file system without mmap: read it instead.
    }
    auto content = fs::read_all(fd_, read_limit);
    if (!content) return std::unexpected(content.error());
    read_ = std::move(*content);
    return {};
}

std::span<const std::byte> InputFile::bytes() const {
    if (mapped()) return mapping_.bytes();
    return std::as_bytes(std::span(read_.data(), read_.size()));
}

std::expected<std::size_t, OsError> InputFile::read_some(std::span<char> buffer) {
    return fs::read_some(fd_, buffer);
}

std::expected<std::string, OsError> InputFile::read_all(std::size_t read_limit) {
    return fs::read_all(fd_, read_limit);
}

namespace {

// Copying into fresh memory costs mostly page faults: the whole pages of the new buffer are
// faulted in with one call instead of one fault per page. Where the kernel cannot, the copy
// faults them in as usual.
void populate(const void* data, std::size_t size) {
    const std::uintptr_t page = page_size();
    auto first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    auto last = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

}  // namespace

std::vector<std::uint8_t> InputFile::copy_out(std::uint64_t offset, std::size_t size) const {
    auto held = bytes();
    const std::size_t inside =
        offset < held.size() ? std::min<std::size_t>(size, held.size() - offset) : 0;
    std::vector<std::uint8_t> out;
    out.reserve(size);
    populate(out.data(), size);
    const auto* from = reinterpret_cast<const std::uint8_t*>(held.data()) + (inside ? offset : 0);
    out.assign(from, from + inside);
    if (inside < size) {
        out.resize(size);
        watch_->faulted = 1;
    }
    if (mapped() && inside != 0) release_copied(offset, inside);
    return out;
}

void InputFile::release_copied(std::uint64_t offset, std::size_t size) const {
    // One fault maps a whole window of the file around it (fault-around, and whole large
    // folios of the page cache), so a reader that copies a file out part by part would end up
    // holding it mapped beside its copy. What was copied is let go in batches of
    // kReleaseBatch, since each release walks the page tables and flushes the TLB: one per
    // part cost more than the copy itself. A batch takes the stretch before it too, which
    // such windows cover. The mapping is private and never written: a later touch maps the
    // same bytes.
    constexpr std::uintptr_t kWindowBehind = std::uintptr_t{32} << 20;
    const std::uintptr_t page = page_size();
    const std::uintptr_t first = (watch_->begin + offset) & ~(page - 1);
    const std::uintptr_t end =
        std::min<std::uintptr_t>(watch_->begin + offset + size, watch_->end) & ~(page - 1);
    if (watch_->pending == 0 || first < watch_->pending) watch_->pending = first;
    if (end < watch_->pending + kReleaseBatch) return;
    const std::uintptr_t begin = watch_->pending - watch_->begin > kWindowBehind
                                     ? watch_->pending - kWindowBehind
                                     : watch_->begin;
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    watch_->pending = 0;
}

InputFile::ThreadWatch::ThreadWatch(const InputFile& input)
    : input_(&input), watch_(std::make_unique<Watch>()) {
    if (!input.mapped()) return;
    watch_->begin = input.watch_->begin;
    watch_->end = input.watch_->end;
    link(*watch_);
}

InputFile::ThreadWatch::~ThreadWatch() {
    unlink(*watch_);
    if (watch_->faulted != 0) input_->watch_->faulted = 1;
}

namespace {

// The whole pages inside `part` when it lies within [begin, end); nothing otherwise.
std::pair<std::uintptr_t, std::uintptr_t> pages_inside(std::span<const std::byte> part,
                                                       std::uintptr_t begin, std::uintptr_t end) {
    const auto first = reinterpret_cast<std::uintptr_t>(part.data());
    if (first < begin || first > end || part.size() > end - first) return {0, 0};
    const std::uintptr_t page = page_size();
    const std::uintptr_t from = (first + page - 1) & ~(page - 1);
    const std::uintptr_t to = (first + part.size()) & ~(page - 1);
    return to > from ? std::pair{from, to} : std::pair<std::uintptr_t, std::uintptr_t>{0, 0};
}

}  // namespace

void InputFile::read_ahead(std::span<const std::byte> part) const {
    if (!mapped()) return;
    auto [from, to] = pages_inside(part, watch_->begin, watch_->end);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_READ);
}

void InputFile::let_go(std::span<const std::byte> part) const {
    if (!mapped()) return;
    auto [from, to] = pages_inside(part, watch_->begin, watch_->end);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

bool InputFile::intact() const {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return !watch_ || watch_->faulted == 0;
}

void InputFile::begin_read() const {
    watch_->faulted = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace zor
