#include "devsim/model.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "devsim/host_calls.h"
#include "devsim/mmio.h"
#include "devsim/own_memory.h"
#include "devsim/real.h"
#include "devsim/record_entry.h"
#include "package/records.h"

namespace zor::devsim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kConfigBytes = 0x80000;
constexpr std::uint32_t kHspMark = 0x302C;
constexpr std::uint32_t kHspAcknowledge = 0x3030;
constexpr std::uint32_t kAutoloaderBusy = 0x100;
constexpr std::uint32_t kCcsr = 0x2000;
// Power-on CCSR: bits 1 and 10 set among others, so parking it visibly changes it.
constexpr std::uint32_t kCcsrReset = 0x00000C06;
constexpr std::uint32_t kMpxResetRequest = 0x4078020E;

std::string hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// The initialization requests in the order the driver expects them.
const char* const kInitOrder[] = {"stop monitoring",   "MPX reset",    "start monitoring",
                                  "accumulate errors", "notify reset", "set secondary ZOR ID"};

// Device work owed for a mark, done when the host next reads the register once it is due.
struct Pending {
    Clock::time_point due;
    unsigned ordinal = 0;  // which mark on this register (from 1)
    LoaderMark loader;
    std::optional<HostCalls::Ack> ack;
};

// Everything one open of the node lives through, from open to close.
struct Session {
    int fd = -1;
    int open_flags = 0;
    pid_t owner = 0;  // a forked child inherits the session but is not the device's user
    std::uint8_t* mapping = nullptr;  // what the host got: inaccessible, every access traps
    std::vector<std::uint32_t> regs = std::vector<std::uint32_t>(kConfigBytes / 4);
    bool attached = false;
    bool id_set = false;
    bool monitoring = true;  // the driver monitors until told to stop
    bool reset_done = false;
    std::size_t init_steps = 0;  // initialization requests done in order
    std::map<std::uint32_t, Attachment> attachments;
    std::vector<std::uint32_t> attach_sequence;  // current attachments, in attach order
    std::vector<std::pair<std::uint32_t, Attachment>> ever_attached;
    std::map<unsigned long, unsigned> uses;
    std::map<std::uint32_t, unsigned> marks_written;
    std::map<std::uint32_t, Pending> pending;       // HSP register → work owed
    std::map<std::uint32_t, std::uint32_t> raised;  // register → the value it is stuck at
    std::map<std::uint32_t, bool> just_written;     // the next read is the host's read-back
    // register → a raise that happens after a read: the read-back of the host's clearing write
    // (raised from the start), or a read other than a read-back (after a cleared mark).
    struct Arming {
        std::uint32_t value;
        bool after_read_back;
    };
    std::map<std::uint32_t, Arming> arming;
    unsigned autoloader_runs = 0;
    std::optional<Clock::time_point> autoloader_due;
    SecondaryLoader loader;
    std::unique_ptr<HostCalls> calls;
};

// Adds the time from construction to destruction to `total`.
class BusyTimer {
  public:
    explicit BusyTimer(std::chrono::nanoseconds& total) : total_(total), began_(Clock::now()) {}
    ~BusyTimer() { total_ += Clock::now() - began_; }
    BusyTimer(const BusyTimer&) = delete;
    BusyTimer& operator=(const BusyTimer&) = delete;

  private:
    std::chrono::nanoseconds& total_;
    Clock::time_point began_;
};

}  // namespace

namespace {

// The host-exchange tables of the package at `path`, read with the package reader.
std::expected<package::HostExchange, std::string> read_package(const std::string& path) {
    const int fd = real::open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("cannot read package " + path + ": " + std::strerror(errno));
    auto app = package::Application::read(fd);
    real::close(fd);
    if (!app) return std::unexpected("cannot read package " + path + ": " + app.error().display());
    return std::move(app->host_exchange);
}

class Simulator {
  public:
    Simulator() {
        const char* node = std::getenv("ZOR_DEVSIM_NODE");
        auto config = config_from_environment();
        if (config) {
            config_ = std::move(*config);
        } else {
            config_error_ = config.error();
            if (node != nullptr && *node != '\0') config_.node = node;
        }
    }

    std::recursive_mutex mutex;
    std::atomic<std::uintptr_t> mapping_base{0};

    bool configure(Config config) {
        std::lock_guard lock(mutex);
        if (open_) return false;
        config_ = std::move(config);
        config_error_.clear();
        tables_.reset();
        record_ = Record{};
        // Read now, before the test captures any log of its own.
        if (!config_.package.empty()) load_package();
        return true;
    }

    Record record() {
        std::lock_guard lock(mutex);
        return record_;
    }
    bool is_open() {
        std::lock_guard lock(mutex);
        return open_;
    }
    std::uint32_t device_register(std::uint32_t offset) {
        std::lock_guard lock(mutex);
        return session_.regs[(offset % kConfigBytes) / 4];
    }
    void set_device_register(std::uint32_t offset, std::uint32_t value) {
        std::lock_guard lock(mutex);
        session_.regs[(offset % kConfigBytes) / 4] = value;
    }

    bool open(const char* path, int flags, int& result);
    bool close(int fd, int& result);
    bool ioctl(int fd, unsigned long request, unsigned long argument, int& result);
    bool mmap(std::size_t length, int prot, int flags, int fd, off_t offset, void*& result);
    bool munmap(void* address, std::size_t length, int& result);
    bool trap(void* address, ucontext_t* context);
    void finish_at_exit();

  private:
    std::uint64_t next_seq() { return ++seq_; }
    // A finished object (a host call's line) with the next sequence number first.
    void add(std::vector<std::string>& log, std::string_view object) {
        log.push_back(with_seq(next_seq(), object));
    }
    void add(std::vector<std::string>& log, RecordEntry& entry) { add(log, entry.finish()); }
    void event(RecordEntry& entry) { add(record_.events, entry); }
    void violation(std::string text) {
        violation_lines_.push_back(with_seq(next_seq(), RecordEntry()("violation", text).finish()));
        record_.violations.push_back(std::move(text));
    }
    auto violation_sink() {
        return [this](std::string text) { violation(std::move(text)); };
    }
    void load_package();
    void check_init_order(const char* step);
    int request(unsigned long number, unsigned long argument, RecordEntry& entry);
    int attach(unsigned long argument, RecordEntry& entry);
    int mailbox(unsigned long argument, RecordEntry& entry);
    std::uint32_t read_register(std::uint32_t offset);
    void write_register(std::uint32_t offset, std::uint32_t value);
    void write_mark(std::uint32_t offset, std::uint32_t value);
    void settle(std::uint32_t offset);
    void do_mark_work(std::uint32_t offset, const Pending& work);
    const Attachment* attachment(std::uint32_t index) const {
        auto it = session_.attachments.find(index);
        return it == session_.attachments.end() ? nullptr : &it->second;
    }
    void end_session(const char* how);
    void write_record();
    static bool signals_blocked();

    Config config_;
    std::string config_error_;
    std::optional<package::HostExchange> tables_;
    bool open_ = false;
    Session session_;
    Record record_;
    std::vector<std::string> violation_lines_;
    std::uint64_t seq_ = 0;
};

Simulator& sim() {
    // Never destroyed: the C library may still close descriptors after static destructors ran.
    static Simulator* instance = new Simulator();
    return *instance;
}

struct sigaction previous_segv;

void on_segv(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    if (sim().trap(info->si_addr, static_cast<ucontext_t*>(context))) {
        errno = saved;
        return;
    }
    // Not ours (or not emulable): hand it to whoever handled faults before.
    if (previous_segv.sa_flags & SA_SIGINFO) {
        previous_segv.sa_sigaction(signal, info, context);
    } else if (previous_segv.sa_handler != SIG_DFL && previous_segv.sa_handler != SIG_IGN) {
        previous_segv.sa_handler(signal);
    } else {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        real::sigaction(SIGSEGV, &fallback,
                        nullptr);  // the access faults again and ends the process
    }
}

void install_trap() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = on_segv;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        real::sigaction(SIGSEGV, &action, &previous_segv);
    });
}

// Writes the record if the program ends with the node still open.
struct ExitRecorder {
    ~ExitRecorder() { sim().finish_at_exit(); }
} exit_recorder;

}  // namespace

void Simulator::load_package() {
    auto tables = read_package(config_.package);
    if (tables)
        tables_ = std::move(*tables);
    else
        config_error_ = tables.error();
}

bool Simulator::signals_blocked() {
    sigset_t current;
    if (real::pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0) return false;
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP || s == SIGSEGV) continue;
        if (s >= 32 && s < SIGRTMIN) continue;  // reserved by the C library's threads
        if (!sigismember(&current, s)) return false;
    }
    return true;
}

bool Simulator::open(const char* path, int flags, int& result) {
    std::unique_lock lock(mutex);
    if (path == nullptr || config_.node != path) return false;
    // A package named in the environment is read when the device is first opened.
    if (config_error_.empty() && !config_.package.empty() && !tables_) load_package();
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
        errno = EBUSY;
        result = -1;
        return true;
    }
    // The node's descriptor is backed by memory, like a driver's file.
    int fd = memfd_create("zor-devsim", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd < 0) {
        result = -1;
        return true;
    }
    record_ = Record{};
    violation_lines_.clear();
    seq_ = 0;
    session_ = Session{};
    session_.fd = fd;
    session_.open_flags = flags;
    session_.owner = getpid();
    session_.regs[kCcsr / 4] = kCcsrReset;
    for (const auto& stuck : config_.faults.stuck)
        session_.regs[(stuck.offset % kConfigBytes) / 4] = stuck.value;
    if (config_.faults.autoloader_busy) session_.regs[kAutoloaderStatus / 4] |= kAutoloaderBusy;
    if (tables_) session_.calls = std::make_unique<HostCalls>(*tables_);
    open_ = true;
    event(RecordEntry()("event", "open")("path", path)("read_write", (flags & O_ACCMODE) == O_RDWR)(
        "close_on_exec", (flags & O_CLOEXEC) != 0)("signals_blocked", signals_blocked()));
    if ((flags & O_ACCMODE) != O_RDWR || !(flags & O_CLOEXEC))
        violation("device node opened without read-write and close-on-exec");
    result = fd;
    return true;
}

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
    void* region = real::mmap(nullptr, kConfigBytes, PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) return fail(ENOMEM);
    install_trap();
    session_.mapping = static_cast<std::uint8_t*>(region);
    mapping_base.store(reinterpret_cast<std::uintptr_t>(region));
    event(RecordEntry()("event", "map")("length", length)("offset", offset)(
        "read_write", (prot & (PROT_READ | PROT_WRITE)) == (PROT_READ | PROT_WRITE)));
    result = region;
    return true;
}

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
        for (auto& [index, a] : session_.attachments) {
            if (overlaps(a) && !a.unmapped) {
                violation("host buffer " + std::to_string(index) + " unmapped while attached");
                a.unmapped = true;
            }
        }
        // Reported once per attached buffer, so the order of detach and unmap shows.
        std::erase_if(session_.ever_attached, [&](const auto& entry) {
            if (!overlaps(entry.second)) return false;
            event(RecordEntry()("event", "unmap host buffer")("index", entry.first));
            return true;
        });
    }
    if (session_.mapping == nullptr || start + length <= session_.mapping ||
        start >= session_.mapping + kConfigBytes)
        return false;
    if (start != session_.mapping || length != kConfigBytes) {
        violation("partial unmap of the configuration space");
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

bool Simulator::close(int fd, int& result) {
    std::unique_lock lock(mutex);
    if (!open_ || fd != session_.fd || session_.owner != getpid()) return false;
    end_session("close");
    lock.unlock();
    write_record();
    result = real::close(fd);
    return true;
}

void Simulator::end_session(const char* how) {
    if (session_.mapping != nullptr)
        violation(std::string("configuration space still mapped at ") + how);
    for (const auto& [index, area] : session_.attachments)
        violation("host buffer " + std::to_string(index) + " still attached at " + how);
    if (session_.calls)
        if (auto line = session_.calls->unfinished()) add(record_.calls, *line);
    event(RecordEntry()("event", how)("busy_ns", record_.busy.count()));
    open_ = false;
}

void Simulator::finish_at_exit() {
    std::unique_lock lock(mutex);
    if (!open_ || session_.owner != getpid()) return;
    violation("device node still open at exit");
    end_session("exit");
    lock.unlock();
    write_record();
}

void Simulator::write_record() {
    Record copy;
    std::vector<std::string> violations;
    std::string dir;
    {
        std::lock_guard lock(mutex);
        copy = record_;
        violations = violation_lines_;
        dir = config_.record_dir;
    }
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto append = [&dir](const char* name, const std::vector<std::string>& lines) {
        std::ofstream out(std::filesystem::path(dir) / name, std::ios::app);
        for (const auto& line : lines) out << line << '\n';
    };
    std::vector<std::string> registers;
    for (const auto& a : copy.accesses)
        registers.push_back(with_seq(a.seq, RecordEntry()("access", a.write ? "write" : "read")(
                                                "offset", hex(a.offset))("value", a.value)
                                                .finish()));
    std::vector<std::string> tiles;
    for (const auto& t : copy.tiles)
        tiles.push_back(RecordEntry()("physical_tile", t.physical_tile)("frames", t.frames)(
                            "sha256", t.sha256)("batch", t.batch)("slot", t.slot)
                            .finish());
    append("requests.jsonl", copy.request_log);
    append("registers.jsonl", registers);
    append("events.jsonl", copy.events);
    append("violations.jsonl", violations);
    append("tiles.jsonl", tiles);
    append("calls.jsonl", copy.calls);
}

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
        const unsigned use = ++session_.uses[number];
        for (const auto& f : config_.faults.failures)
            if (f.request == number && f.use == use) error = f.error;
        if (error == 0) error = name == nullptr ? ENOTTY : request(number, argument, entry);
        if (error > 0) entry("errno", errno_name(error));
        record_.requests.push_back(name != nullptr ? name : hex(number));
        add(record_.request_log, entry);
    }
    if (error == -1) {  // a mailbox answer after the device's delay
        lock.unlock();
        std::this_thread::sleep_for(config_.faults.delay);
        lock.lock();
        error = 0;
    }
    errno = error;
    result = error == 0 ? 0 : -1;
    return true;
}

// The initialization requests must come in their order; each reports the first step it skipped.
void Simulator::check_init_order(const char* step) {
    Session& s = session_;
    const auto* position =
        std::find_if(std::begin(kInitOrder), std::end(kInitOrder),
                     [step](const char* x) { return std::strcmp(x, step) == 0; });
    const auto index = static_cast<std::size_t>(position - std::begin(kInitOrder));
    if (index > 1 && !s.reset_done) {
        violation(std::string(step) +
                  (index == 2 || index == 4 ? " without an MPX reset" : " before MPX reset"));
    } else if (index > s.init_steps) {
        violation(std::string(step) + " before " + kInitOrder[s.init_steps]);
    }
    s.init_steps = std::max(s.init_steps, index + 1);
}

// Performs one known request; returns its errno (0: success; -1: success once the device's
// delay has passed).
int Simulator::request(unsigned long number, unsigned long argument, RecordEntry& entry) {
    const std::string name = request_name(number);
    Session& s = session_;
    if (name == "attach ZOR") {
        if (argument != 0) return EINVAL;
        if (s.attached) violation("attach ZOR repeated");
        s.attached = true;
        return 0;
    }
    if (!s.attached) violation(name + " before attach ZOR");
    if (name == "set ZOR ID") {
        if (argument != 0) return EINVAL;
        s.id_set = true;
        return 0;
    }
    if (!s.id_set) violation(name + " before set ZOR ID");
    if (name == "attach host buffer") return attach(argument, entry);
    if (name == "detach host buffer") {
        entry("index", argument);
        const auto index = static_cast<std::uint32_t>(argument);
        if (argument > UINT32_MAX || s.attachments.erase(index) != 1) return EINVAL;
        std::erase(s.attach_sequence, index);
        return 0;
    }
    if (name == "detach all host buffers") {
        if (argument != 0) return EINVAL;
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
        return 0;
    }
    if (name == "set secondary ZOR ID") {
        std::uint32_t id;
        if (!read_own(argument, &id, sizeof id)) return EFAULT;
        entry("id", id);
        check_init_order("set secondary ZOR ID");
        return id == 0 ? 0 : EINVAL;
    }
    return ENOTTY;
}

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
    const Attachment a{data.address, data.size, false};
    s.attachments[data.index] = a;
    s.attach_sequence.push_back(data.index);
    s.ever_attached.emplace_back(data.index, a);
    return 0;
}

int Simulator::mailbox(unsigned long argument, RecordEntry& entry) {
    Session& s = session_;
    std::uint64_t pointers[2];
    if (!read_own(argument, pointers, sizeof pointers)) return EFAULT;
    std::uint32_t words[5];
    if (!read_own(pointers[0], words, sizeof words)) return EFAULT;
    std::uint32_t reply[5] = {0, 0, 0, 0, 0};
    if (words[0] == kMpxResetRequest) {
        if (s.monitoring) violation("MPX reset while monitoring is running");
        reply[0] = config_.faults.mpx_reply.value_or(kMpxResetRequest);
    } else {
        event(RecordEntry()("event", "unknown MPX message")("word", hex(words[0])));
    }
    if (!write_own(pointers[1], reply, sizeof reply)) return EFAULT;
    if (words[0] == kMpxResetRequest) {
        s.reset_done = true;
        s.init_steps = std::max<std::size_t>(s.init_steps, 2);
    }
    entry.list("sent", words).list("reply", reply);
    return config_.faults.delay.count() > 0 ? -1 : 0;
}

std::uint32_t Simulator::read_register(std::uint32_t offset) {
    Session& s = session_;
    if (!s.id_set) violation("configuration access before set ZOR ID");
    settle(offset);
    std::uint32_t value = s.regs[offset / 4];
    record_.accesses.push_back({false, offset, value, next_seq()});
    const bool read_back = s.just_written[offset];
    s.just_written[offset] = false;
    if (auto it = s.arming.find(offset);
        it != s.arming.end() && it->second.after_read_back == read_back) {
        s.raised[offset] = it->second.value;
        s.regs[offset / 4] = it->second.value;
        event(RecordEntry()("event", "register raised")("register", hex(offset))("value",
                                                                                 it->second.value));
        s.arming.erase(it);
    }
    return value;
}

void Simulator::write_register(std::uint32_t offset, std::uint32_t value) {
    Session& s = session_;
    record_.accesses.push_back({true, offset, value, next_seq()});
    if (!s.id_set) violation("configuration access before set ZOR ID");
    std::uint32_t& reg = s.regs[offset / 4];
    if (offset == kAutoloaderStatus || offset == kAutoloaderZone || offset == kAutoloaderData) {
        if (s.loader.autoloader_write(offset, value, violation_sink())) {
            record_.bootloader = s.loader.bootloader();
            record_.zone_words = s.loader.zone_words();
            record_.tile_count = s.loader.tile_count();
            event(RecordEntry()("event", "autoloader programmed")("bootloader_bytes",
                                                                  s.loader.bootloader().size())
                      .list("zone_words", s.loader.zone_words())
                      .list("control_words", s.loader.control_words())(
                          "tile_count", *s.loader.tile_count())("batches", s.loader.batches()));
        }
    }
    if (s.raised.contains(offset)) return;  // the device holds it up whatever the host writes
    s.just_written[offset] = true;
    if (offset == kHspMark || offset == kHspAcknowledge) {
        if (value != 0) {
            write_mark(offset, value);
            return;
        }
        s.pending.erase(offset);
        for (const auto& r : config_.faults.raised)
            if (r.offset == offset && r.after == 0 && !s.arming.contains(offset))
                s.arming[offset] = {r.value, true};
    }
    if (offset == kAutoloaderStatus) {
        if (config_.faults.autoloader_busy) {
            reg = value | kAutoloaderBusy;
            return;
        }
        if (value & kAutoloaderBusy) {
            const unsigned run = ++s.autoloader_runs;
            if (reg & kAutoloaderBusy) violation("autoloader started while busy");
            event(RecordEntry()("event", "autoloader start")("value", hex(value))("run", run));
            const auto& held = config_.faults.autoloader_runs;
            if (std::find(held.begin(), held.end(), run) == held.end())
                s.autoloader_due = Clock::now() + config_.faults.delay;
            else
                s.autoloader_due.reset();
        }
    }
    for (const auto& stuck : config_.faults.stuck)
        if (stuck.offset == offset && value == 0) value = stuck.value;
    reg = value;
}

// A non-zero mark hands control to the device; it answers by doing the mark's work and
// clearing the register, at once or after the set delay, unless a fault holds it.
void Simulator::write_mark(std::uint32_t offset, std::uint32_t value) {
    Session& s = session_;
    std::uint32_t& reg = s.regs[offset / 4];
    if ((reg & 0xFFFF) != 0)
        violation("HSP mark " + std::to_string(value) + " written to " + hex(offset) +
                  " before mark " + std::to_string(reg & 0xFFFF) + " was cleared");
    Pending work;
    work.ordinal = ++s.marks_written[offset];
    work.due = Clock::now() + config_.faults.delay;
    bool held = false;
    for (const auto& h : config_.faults.held) held |= h.offset == offset && h.mark <= work.ordinal;
    RecordEntry mark;
    mark("event", "mark")("register", hex(offset))("mark", value);
    if (offset == kHspMark) {
        work.loader = s.loader.next_mark();
        using Kind = LoaderMark::Kind;
        for (const auto& h : config_.faults.holds) {
            held |= (h.kind == HeldStep::Kind::Batch && work.loader.kind == Kind::Batch &&
                     h.index == work.loader.batch) ||
                    (h.kind == HeldStep::Kind::Sentinel && work.loader.kind == Kind::Sentinel) ||
                    (h.kind == HeldStep::Kind::Final && work.loader.kind == Kind::Final);
        }
        switch (work.loader.kind) {
            case Kind::Batch:
                mark("role", "batch");
                mark("batch", work.loader.batch);
                break;
            case Kind::Sentinel:
                mark("role", "execute sentinel");
                break;
            case Kind::Final:
                mark("role", "final");
                record_.final_mark = value;
                break;
            case Kind::Outside:
                if (s.calls) {
                    s.calls->start_mark();
                    mark("role", "session start");
                }
                break;
        }
    } else if (s.calls) {
        std::vector<std::string> given_up;
        work.ack =
            s.calls->next_ack(s.attachments, config_.faults.holds, violation_sink(), given_up);
        for (const auto& line : given_up) add(record_.calls, line);
        held |= work.ack->held;
        if (work.ack->kind == HostCalls::Ack::Kind::Start) {
            mark("role", "session start acknowledgement");
        } else if (work.ack->kind == HostCalls::Ack::Kind::Phase) {
            mark("role", "call phase");
            mark("call", work.ack->call);
            mark("phase", work.ack->phase);
        }
    }
    if (held) mark("held", true);
    event(mark);
    reg = value;
    if (!held) s.pending[offset] = work;
}

// Finishes what the device owes on `offset` if it is due: a zero-delay device has always
// finished before the host's next read of the register returns.
void Simulator::settle(std::uint32_t offset) {
    Session& s = session_;
    const auto now = Clock::now();
    if (auto it = s.pending.find(offset); it != s.pending.end() && it->second.due <= now) {
        const Pending work = it->second;
        s.pending.erase(it);
        do_mark_work(offset, work);
        s.regs[offset / 4] = 0;
        event(RecordEntry()("event", "mark cleared")("register", hex(offset)));
        // Raised once the host has seen this clear in a read of its own (not the read-back).
        for (const auto& r : config_.faults.raised)
            if (r.offset == offset && r.after == work.ordinal) s.arming[offset] = {r.value, false};
    }
    if (offset == kAutoloaderStatus && s.autoloader_due && *s.autoloader_due <= now) {
        s.regs[kAutoloaderStatus / 4] &= ~kAutoloaderBusy;
        event(RecordEntry()("event", "autoloader idle"));
        s.autoloader_due.reset();
    }
}

void Simulator::do_mark_work(std::uint32_t offset, const Pending& work) {
    Session& s = session_;
    if (offset == kHspMark) {
        auto reg = [&s](std::uint32_t o) { return s.regs[(o % kConfigBytes) / 4]; };
        if (work.loader.kind == LoaderMark::Kind::Batch)
            s.loader.run_batch(work.loader.batch, attachment(0), reg, violation_sink(),
                               record_.tiles);
        else if (work.loader.kind == LoaderMark::Kind::Sentinel)
            s.loader.check_sentinel(attachment(0), violation_sink());
        return;
    }
    if (work.ack && s.calls) {
        std::vector<std::string> finished;
        s.calls->perform(*work.ack, s.attachments, s.attach_sequence, config_.faults.compute,
                         violation_sink(), finished);
        for (const auto& line : finished) add(record_.calls, line);
    }
}

bool Simulator::trap(void* address, ucontext_t* context) {
    const auto base = mapping_base.load();
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    if (base == 0 || at < base || at >= base + kConfigBytes) return false;
    auto* rip = reinterpret_cast<const std::uint8_t*>(context->uc_mcontext.gregs[REG_RIP]);
    const auto decoded = decode_access(rip);
    std::lock_guard lock(mutex);
    BusyTimer busy(record_.busy);
    const std::uint32_t offset = static_cast<std::uint32_t>(at - base);
    if (!decoded || decoded->width != 4 || offset % 4 != 0) {
        violation("configuration access that is not one aligned 32-bit load or store at " +
                  hex(offset));
        end_session("fault");
        mapping_base.store(0);
        write_record();
        return false;
    }
    static constexpr int kRegisters[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                                           REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                           REG_R12, REG_R13, REG_R14, REG_R15};
    greg_t& reg = context->uc_mcontext.gregs[kRegisters[decoded->reg]];
    switch (decoded->kind) {
        case DecodedAccess::Kind::Load:
            reg =
                static_cast<greg_t>(read_register(offset));  // a 32-bit load clears the upper half
            break;
        case DecodedAccess::Kind::StoreRegister:
            write_register(offset, static_cast<std::uint32_t>(reg));
            break;
        case DecodedAccess::Kind::StoreImmediate:
            write_register(offset, decoded->imm);
            break;
    }
    context->uc_mcontext.gregs[REG_RIP] += decoded->length;
    return true;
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

}  // namespace zor::devsim
