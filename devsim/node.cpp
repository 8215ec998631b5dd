// The device node and its requests: open, the configuration-space mapping, attachments, the
// kernel requests and close.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "devsim/own_memory.h"
#include "devsim/real.h"
#include "devsim/simulator.h"

namespace zor::devsim {

namespace {

// The initialization requests in the order the driver expects them.
const char* const kInitOrder[] = {"stop monitoring",   "MPX reset",    "start monitoring",
                                  "accumulate errors", "notify reset", "set secondary ZOR ID"};

}  // namespace

// Reports whether the calling thread blocks every signal it can. SIGKILL and SIGSTOP cannot be
// blocked, and SIGSEGV is how register accesses reach the simulator, so all three are skipped. A
// failure to read the mask counts as not blocked.
bool Simulator::signals_blocked() {
    sigset_t current;
    // SIG_BLOCK with a null set only reads the current mask.
    if (real::pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0) return false;
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP || s == SIGSEGV) continue;
        if (s >= 32 && s < SIGRTMIN) continue;  // reserved by the C library's threads
        if (!sigismember(&current, s)) return false;
    }
    return true;
}

// Returns false only for a null path or one that is not the node, so the caller opens it normally.
// Otherwise the node's open is decided here. Refusals are checked in order: a dead device (EIO), a
// configuration error (EINVAL), an injected open error, then an open already in progress (EBUSY).
bool Simulator::open(const char* path, int flags, int& result) {
    std::unique_lock lock(mutex);
    if (path == nullptr || config_.node != path) return false;
    // A package named in the environment is read when the device is first opened.
    if (config_error_.empty() && !config_.package.empty() && !package_) load_package();
    if (dead_) {
        errno = EIO;
        result = -1;
        return true;
    }
    if (!config_error_.empty()) {
        std::fprintf(stderr, "zor-devsim: %s\n", config_error_.c_str());
        errno = EINVAL;
        result = -1;
        return true;
    }
    if (config_.faults.open_error != 0) {
        errno = config_.faults.open_error;
        result = -1;
        return true;
    }
    if (open_) {
        // One user at a time: the second open is refused, and the session's user is told.
        if (session_.owner == getpid())
            violation({"node-opened-twice", "device node opened again while open",
                       "one open of the node at a time", "a second open"});
        errno = EBUSY;
        result = -1;
        return true;
    }
    // The node's descriptor is backed by memory, like a driver's file.
    int fd = memfd_create("zor-devsim", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    // errno is left as memfd_create set it.
    if (fd < 0) {
        result = -1;
        return true;
    }
    // Record, sequence counter and session start fresh on each open, so record() shows the current
    // or last session only.
    record_ = Record{};
    seq_ = 0;
    session_ = Session{};
    session_.fd = fd;
    session_.open_flags = flags;
    session_.owner = getpid();
    // Stuck-register faults are applied after the reset value and so can override it. The offset
    // is reduced modulo the space size: kConfigBytes + 8 lands on offset 8.
    session_.regs[kCcsr / 4] = kCcsrReset;
    for (const auto& stuck : config_.faults.stuck)
        session_.regs[(stuck.offset % kConfigBytes) / 4] = stuck.value;
    if (config_.faults.autoloader_busy) session_.regs[kAutoloaderStatus / 4] |= kAutoloaderBusy;
    if (package_) session_.calls = std::make_unique<HostCalls>(package_->host_exchange);
    // Takes a null pointer when no package is loaded.
    session_.loader.compare_with(package_tiles_.get());
    open_ = true;
    // The open event is logged before the flag check, so any flag violation gets a later sequence
    // number.
    event(RecordEntry()("event", "open")("path", path)("read_write", (flags & O_ACCMODE) == O_RDWR)(
        "close_on_exec", (flags & O_CLOEXEC) != 0)("signals_blocked", signals_blocked()));
    // Wrong flags are reported, but the open still succeeds.
    if ((flags & O_ACCMODE) != O_RDWR || !(flags & O_CLOEXEC))
        violation({"node-open-flags", "device node opened without read-write and close-on-exec",
                   "read-write, close-on-exec", hex(static_cast<unsigned>(flags))});
    result = fd;
    return true;
}

// Handles only the node's current descriptor. Every refusal still logs a map event with its errno.
bool Simulator::mmap(std::size_t length, int prot, int flags, int fd, off_t offset, void*& result) {
    std::lock_guard lock(mutex);
    if (!open_ || fd != session_.fd) return false;
    auto fail = [&](int error) {
        errno = error;
        result = MAP_FAILED;
        event(RecordEntry()("event", "map")("length", length)("offset", offset)("errno",
                                                                                errno_name(error)));
        return true;
    };
    if (config_.faults.mmap_error != 0) return fail(config_.faults.mmap_error);
    // The driver maps exactly the configuration space, shared, from its start.
    if (length != kConfigBytes || offset != 0 || (flags & MAP_TYPE) != MAP_SHARED)
        return fail(EINVAL);
    if (session_.mapping != nullptr) return fail(EBUSY);
    // PROT_NONE makes every access fault into the simulator. A private, anonymous, unreserved
    // region commits no memory for the registers.
    void* region = real::mmap(nullptr, kConfigBytes, PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) return fail(ENOMEM);
    install_trap();
    session_.mapping = static_cast<std::uint8_t*>(region);
    // Published through an atomic, so it can be read without taking the mutex.
    mapping_base.store(reinterpret_cast<std::uintptr_t>(region));
    event(RecordEntry()("event", "map")("length", length)("offset", offset)(
        "read_write", (prot & (PROT_READ | PROT_WRITE)) == (PROT_READ | PROT_WRITE)));
    result = region;
    return true;
}

// While the node is open, every unmap is checked against attached buffers, not only unmaps of the
// mapping. The call is passed on unless it touches the configuration space.
bool Simulator::munmap(void* address, std::size_t length, int& result) {
    std::lock_guard lock(mutex);
    auto* start = static_cast<std::uint8_t*>(address);
    if (open_) {
        // Host memory the device was given: unmapping it while attached would leave the device
        // writing into whatever is mapped there next.
        const auto begin = reinterpret_cast<std::uint64_t>(address);
        const auto end = begin + length;
        auto overlaps = [&](const Attachment& a) {
            return a.address < end && begin < a.address + a.size;
        };
        // Setting gone makes each attached buffer's unmap reported once, even over several munmap
        // calls.
        for (auto& [index, a] : session_.attachments) {
            if (overlaps(a) && !a.gone) {
                violation({"unmapped-while-attached",
                           "host buffer " + std::to_string(index) + " unmapped while attached",
                           "detached before it is unmapped", "unmapped while attached"});
                a.gone = true;
            }
        }
        // Reported once per attached buffer, so the order of detach and unmap shows.
        std::erase_if(session_.ever_attached, [&](const auto& entry) {
            if (!overlaps(entry.second)) return false;
            event(RecordEntry()("event", "unmap host buffer")("index", entry.first));
            return true;
        });
    }
    // A range that ends before the mapping or starts past its end is not the device's.
    if (session_.mapping == nullptr || start + length <= session_.mapping ||
        start >= session_.mapping + kConfigBytes)
        return false;
    // Partial unmaps are refused with EINVAL and leave the whole mapping in place.
    if (start != session_.mapping || length != kConfigBytes) {
        violation({"partial-unmap", "partial unmap of the configuration space",
                   hex(kConfigBytes) + " bytes from the mapping's start",
                   std::to_string(length) + " bytes"});
        errno = EINVAL;
        result = -1;
        return true;
    }
    mapping_base.store(0);
    result = real::munmap(session_.mapping, kConfigBytes);
    session_.mapping = nullptr;
    event(RecordEntry()("event", "unmap"));
    return true;
}

// Reports changes to memory that overlaps an attached buffer. The start is rounded down to a page
// and the end is left as given. With 4096-byte pages, a change of 0x10 bytes at 0x1010 covers
// 0x1000 to 0x1020, which reaches a buffer at 0x1000 of 8 bytes even though those bytes are
// untouched.
void Simulator::memory_changed(const void* address, std::size_t length, const std::string& how,
                               bool gone) {
    std::lock_guard lock(mutex);
    if (!open_ || length == 0) return;
    // The kernel works on whole pages: a change reaches every buffer sharing one of them.
    static const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uint64_t>(address) / page * page;
    const std::uint64_t end = reinterpret_cast<std::uint64_t>(address) + length;
    guarded([&] {
        // Names the host call under way, if any, in the violation text.
        const auto call = session_.calls ? session_.calls->running_call() : std::nullopt;
        for (auto& [index, a] : session_.attachments) {
            if (a.gone || !(a.address < end && begin < a.address + a.size)) continue;
            violation({"attached-memory-changed",
                       "host buffer " + std::to_string(index) + " " + how + " while attached" +
                           (call ? " during call " + *call : std::string()),
                       "attached memory left as it was attached until it is detached", how});
            // The driver pinned the pages that were there; the program no longer sees them.
            a.gone |= gone;
        }
    });
}

// Only the owning process's close ends the session. In other processes the descriptor is simply
// closed. The session ends under the lock, but the record is written after unlocking and before
// the real close.
bool Simulator::close(int fd, int& result) {
    std::unique_lock lock(mutex);
    if (!open_ || fd != session_.fd || session_.owner != getpid()) return false;
    const bool ended = guarded([&] { end_session("close"); });
    lock.unlock();
    if (ended) write_record();  // a device error wrote it already
    result = real::close(fd);
    return true;
}

// Each use of a request number is counted, and an injected failure for that use replaces the
// request. Unknown numbers are ENOTTY, and a request that fails under guarded is EIO. Requests are
// left out of the record once the device is dead.
bool Simulator::ioctl(int fd, unsigned long number, unsigned long argument, int& result) {
    std::unique_lock lock(mutex);
    if (!open_ || fd != session_.fd) return false;
    int error = 0;
    {
        BusyTimer busy(record_.busy);
        const char* name = request_name(number);
        RecordEntry entry;
        entry("request", hex(number))("name", name != nullptr ? name : "unknown")("argument",
                                                                                  argument);
        // Counted before anything can fail, so failed and unknown requests use up numbers too:
        // with attach-host-buffer failing at use 2, the second attach fails and the third runs.
        const unsigned use = ++session_.uses[number];
        // When several failures match the same use, the last one wins.
        for (const auto& f : config_.faults.failures)
            if (f.request == number && f.use == use) error = f.error;
        if (error == 0 && name == nullptr) error = ENOTTY;
        if (error == 0 && !guarded([&] { error = request(number, argument, entry); })) error = EIO;
        // A result of -1 is a delayed success, not an errno, so it is not logged as one.
        if (error > 0) entry("errno", errno_name(error));
        if (!dead_) {
            record_.requests.push_back(name != nullptr ? name : hex(number));
            add(record_.request_log, entry);
        }
    }
    // The mutex is released during the delay, so other threads can reach the device meanwhile.
    if (error == -1) {  // a mailbox answer after the device's delay
        lock.unlock();
        std::this_thread::sleep_for(config_.faults.delay);
        lock.lock();
        error = 0;
    }
    // errno is set to 0 on success too.
    errno = error;
    result = error == 0 ? 0 : -1;
    return true;
}

// The initialization requests must come in their order; each reports the first step it skipped.
void Simulator::check_init_order(const char* step) {
    Session& s = session_;
    // A step not in the list gives index 6. Callers pass only listed names.
    const auto* position =
        std::find_if(std::begin(kInitOrder), std::end(kInitOrder),
                     [step](const char* x) { return std::strcmp(x, step) == 0; });
    const auto index = static_cast<std::size_t>(position - std::begin(kInitOrder));
    // Any step after the MPX reset needs the reset first. Start monitoring (2) and notify reset
    // (4) are reported as "without an MPX reset", and the others as "before MPX reset".
    if (index > 1 && !s.reset_done) {
        violation({"initialization-order",
                   std::string(step) +
                       (index == 2 || index == 4 ? " without an MPX reset" : " before MPX reset"),
                   "MPX reset before " + std::string(step), std::string(step) + " first"});
    } else if (index > s.init_steps) {
        violation({"initialization-order",
                   std::string(step) + " before " + kInitOrder[s.init_steps],
                   std::string(kInitOrder[s.init_steps]) + " next", step});
    }
    // Progress never falls, so repeating an earlier step does not make later steps look out of
    // order again.
    s.init_steps = std::max(s.init_steps, index + 1);
    // The HSP registers are cleared after the initialization, so clears before a request of
    // it do not count.
    s.hsp_clear_steps = 0;
}

void Simulator::init_step_done(std::size_t index) {
    // Indexes match kInitOrder.
    session_.init_done[index] = true;
}

// By the first configuration access, buffer attachment or mark, all six initialization
// requests must have come; the first one missing is named.
void Simulator::check_initialized(const std::string& what) {
    // Runs once per session, whatever triggers it, and names only the first missing step.
    Session& s = session_;
    if (s.init_checked) return;
    s.init_checked = true;
    for (std::size_t i = 0; i < std::size(kInitOrder); ++i) {
        if (s.init_done[i]) continue;
        violation({"initialization-incomplete",
                   what + " before " + kInitOrder[i] + " of the initialization",
                   "stop monitoring, MPX reset, start monitoring, accumulate errors, notify "
                   "reset and set secondary ZOR ID first",
                   std::string("no ") + kInitOrder[i]});
        return;
    }
}

// Performs one known request; returns its errno (0: success; -1: success once the device's
// delay has passed).
int Simulator::request(unsigned long number, unsigned long argument, RecordEntry& entry) {
    // Precondition: request_name knows the number; ioctl has already answered unknown numbers with
    // ENOTTY.
    const std::string name = request_name(number);
    Session& s = session_;
    // Attach ZOR must come first. Repeating it is a violation but still succeeds.
    if (name == "attach ZOR") {
        if (argument != 0) return EINVAL;
        if (s.attached)
            violation({"attach-zor", "attach ZOR repeated", "attach ZOR once", "again"});
        s.attached = true;
        return 0;
    }
    // Order violations are recorded without refusing: the request still runs.
    if (!s.attached)
        violation({"attach-zor", name + " before attach ZOR", "attach ZOR first", name});
    if (name == "set ZOR ID") {
        if (argument != 0) return EINVAL;
        s.id_set = true;
        return 0;
    }
    if (!s.id_set) violation({"set-zor-id", name + " before set ZOR ID", "set ZOR ID first", name});
    if (name == "attach host buffer") return attach(argument, entry);
    if (name == "detach host buffer") {
        entry("index", argument);
        const auto index = static_cast<std::uint32_t>(argument);
        // The range check stops a truncated argument such as 0x100000001 from being taken as index
        // 1.
        if (argument > UINT32_MAX || !s.attachments.contains(index)) return EINVAL;
        // Runs while the attachment still exists, before it is erased.
        transport_released(index);
        s.attachments.erase(index);
        std::erase(s.attach_sequence, index);
        return 0;
    }
    if (name == "detach all host buffers") {
        if (argument != 0) return EINVAL;
        if (s.attachments.contains(kTransportIndex)) transport_released(kTransportIndex);
        // Noted only once a host session has started or is pending; the page attachment check
        // relies on it.
        if (s.calls && (s.calls->start_pending() || s.calls->started()))
            s.session_detached_all = true;
        s.attachments.clear();
        s.attach_sequence.clear();
        return 0;
    }
    if (name == "MPX mailbox transaction") return mailbox(argument, entry);
    if (name == "stop monitoring" || name == "start monitoring" || name == "accumulate errors" ||
        name == "notify reset") {
        if (argument != 0) return EINVAL;
        check_init_order(name.c_str());
        if (name == "stop monitoring") s.monitoring = false;
        if (name == "start monitoring") s.monitoring = true;
        // MPX reset (index 1) is marked by the mailbox, and set secondary ZOR ID (index 5) is
        // marked below.
        init_step_done(name == "stop monitoring"     ? 0
                       : name == "start monitoring"  ? 2
                       : name == "accumulate errors" ? 3
                                                     : 4);
        return 0;
    }
    if (name == "set secondary ZOR ID") {
        std::uint32_t id;
        // A failed read returns EFAULT before the order check, so it does not count as a step. A
        // nonzero id passes the order check but leaves the step undone.
        if (!read_own(argument, &id, sizeof id)) return EFAULT;
        entry("id", id);
        check_init_order("set secondary ZOR ID");
        if (id != 0) return EINVAL;
        init_step_done(5);
        return 0;
    }
    return ENOTTY;
}

// Checks run in order: readable record, nonzero size, usable memory, free index. A refusal at any
// of these records no violation. After them, violations are only recorded, and the buffer is
// attached anyway.
int Simulator::attach(unsigned long argument, RecordEntry& entry) {
    Session& s = session_;
    struct {
        std::uint32_t index, size;
        std::uint64_t address;
    } data;
    static_assert(sizeof data == 16);
    if (!read_own(argument, &data, sizeof data)) return EFAULT;
    entry("index", data.index)("size", data.size)("address", hex(data.address));
    if (data.size == 0) return EINVAL;
    // The driver pins the buffer's pages; memory that is not there cannot be pinned.
    if (!range_usable(data.address, data.size)) return EFAULT;
    if (s.attachments.contains(data.index)) return EBUSY;
    check_initialized("buffer attachment");
    check_hsp_cleared("attachment of buffer " + std::to_string(data.index));
    check_page_attachment(data.index);
    static const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    // Misalignment is reported but allowed: with 4096-byte pages, address 0x1010 is "16 bytes past
    // a page boundary".
    if (data.address % page != 0)
        violation({"buffer-page-aligned",
                   "host buffer " + std::to_string(data.index) + " attached " +
                       std::to_string(data.address % page) + " bytes past a page boundary",
                   "a buffer that starts on a page boundary", "address " + hex(data.address)});
    // attachments holds current buffers by index, attach_sequence their order, and ever_attached
    // the buffers still awaiting an unmap event.
    const Attachment a{data.address, data.size, false};
    s.attachments[data.index] = a;
    s.attach_sequence.push_back(data.index);
    s.ever_attached.emplace_back(data.index, a);
    return 0;
}

// The argument points at two 64-bit pointers: a five-word message to read and a five-word reply to
// write. The reset only takes effect after the reply is written, so an unwritable reply leaves it
// undone.
int Simulator::mailbox(unsigned long argument, RecordEntry& entry) {
    Session& s = session_;
    std::uint64_t pointers[2];
    if (!read_own(argument, pointers, sizeof pointers)) return EFAULT;
    std::uint32_t words[5];
    if (!read_own(pointers[0], words, sizeof words)) return EFAULT;
    std::uint32_t reply[5] = {0, 0, 0, 0, 0};
    if (words[0] == kMpxResetRequest) {
        if (s.monitoring)
            violation({"mpx-reset-monitoring", "MPX reset while monitoring is running",
                       "stop monitoring before the MPX reset", "monitoring running"});
        // Echoes the request word unless a reply fault is configured.
        reply[0] = config_.faults.mpx_reply.value_or(kMpxResetRequest);
    } else {
        // Other messages get an all-zero reply and an event.
        event(RecordEntry()("event", "unknown MPX message")("word", hex(words[0])));
    }
    if (!write_own(pointers[1], reply, sizeof reply)) return EFAULT;
    if (words[0] == kMpxResetRequest) {
        s.reset_done = true;
        // Counts as step 1 and lifts progress to at least 2 without lowering it.
        s.init_steps = std::max<std::size_t>(s.init_steps, 2);
        s.hsp_clear_steps = 0;
        init_step_done(1);
    }
    entry.list("sent", words).list("reply", reply);
    // -1 makes ioctl sleep for the delay before succeeding.
    return config_.faults.delay.count() > 0 ? -1 : 0;
}

// A page of the host session: attached after the session's start mark (the device would not
// know where the pages are for) and a detach of all host buffers, each right after 0x3044 is
// written with 2048. The transport buffer of a load is not a page.
void Simulator::check_page_attachment(std::uint32_t index) {
    Session& s = session_;
    // Applies only with host calls from a package, and not to attachments made while the loader is
    // loading.
    if (!s.calls || s.loader.loading()) return;
    if (!s.calls->start_pending() && !s.calls->started()) {
        violation({"pages-before-session-start",
                   "host page " + std::to_string(index) + " attached before the session start mark",
                   "the session start mark before its pages are attached",
                   "page " + std::to_string(index) + " attached first"});
    } else if (!s.session_detached_all) {
        violation({"session-detach-all",
                   "host page " + std::to_string(index) +
                       " attached without all host buffers detached since the session start mark",
                   "detach all host buffers before the first page",
                   "page " + std::to_string(index) + " attached first"});
        s.session_detached_all = true;  // once per session: the later pages add nothing
    }
    // limit_written must be set again before every page, since it is cleared after each one.
    // limit_since tells the next message which attachment consumed the last write.
    if (!s.limit_written)
        violation({"page-register-0x3044",
                   "host page " + std::to_string(index) +
                       " attached without 0x3044 written with 2048 first",
                   "0x3044 written with 2048 before each page attachment",
                   s.regs[kTileLimitRegister / 4] == kMostTiles
                       ? "0x3044 not written since " + s.limit_since
                       : "0x3044 holding " + std::to_string(s.regs[kTileLimitRegister / 4])});
    s.limit_written = false;
    s.limit_since = "page " + std::to_string(index) + "'s attachment";
}

// The transport buffer going (detached one by one or with all others) after the sentinel ends
// the load: it must have finished and the guard put the exchange blocks and the CCSR back.
void Simulator::transport_released(std::uint32_t index) {
    // Only the transport index matters. Every detach path calls this before the attachment is
    // removed.
    if (index != kTransportIndex) return;
    session_.loader.transport_detached(device_registers(), violation_sink());
}

}  // namespace zor::devsim
