#include "devsim/model.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "devsim/mmio.h"
#include "devsim/real.h"

namespace zor::devsim {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr std::size_t kConfigBytes = 0x80000;
constexpr std::uint32_t kHspMark = 0x302C;
constexpr std::uint32_t kHspAcknowledge = 0x3030;
constexpr std::uint32_t kAutoloaderStatus = 0x2068;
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
    std::map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>>
        attachments;  // index → (address, size)
    std::map<unsigned long, unsigned> uses;
    std::map<std::uint32_t, unsigned> marks_written;
    std::map<std::uint32_t, Clock::time_point> clear_due;  // HSP register → when it is cleared
    std::optional<Clock::time_point> autoloader_due;
};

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
        record_ = Record{};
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
    void add(std::vector<std::string>& log, Json entry) {
        Json line;
        line["seq"] = ++seq_;
        for (auto& [k, v] : entry.items()) line[k] = v;
        log.push_back(line.dump());
    }
    void event(Json entry) { add(record_.events, std::move(entry)); }
    void violation(std::string text) {
        violation_lines_.push_back(Json{{"seq", ++seq_}, {"violation", text}}.dump());
        record_.violations.push_back(std::move(text));
    }
    int request(unsigned long number, unsigned long argument, Json& entry);
    std::uint32_t read_register(std::uint32_t offset);
    void write_register(std::uint32_t offset, std::uint32_t value);
    void start_firmware();
    void stop_firmware(std::unique_lock<std::recursive_mutex>& lock);
    void firmware_loop();
    void end_session(const char* how);
    void write_record();
    static bool signals_blocked();

    Config config_;
    std::string config_error_;
    bool open_ = false;
    Session session_;
    Record record_;
    std::vector<std::string> violation_lines_;
    std::uint64_t seq_ = 0;
    std::thread firmware_;
    bool stopping_ = false;
    std::condition_variable_any wake_;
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
    session_ = Session{};
    session_.fd = fd;
    session_.open_flags = flags;
    session_.owner = getpid();
    session_.regs[kCcsr / 4] = kCcsrReset;
    for (const auto& stuck : config_.faults.stuck)
        session_.regs[(stuck.offset % kConfigBytes) / 4] = stuck.value;
    if (config_.faults.autoloader_busy) session_.regs[kAutoloaderStatus / 4] |= kAutoloaderBusy;
    open_ = true;
    event(Json{{"event", "open"},
               {"path", path},
               {"read_write", (flags & O_ACCMODE) == O_RDWR},
               {"close_on_exec", (flags & O_CLOEXEC) != 0},
               {"signals_blocked", signals_blocked()}});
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
        event(Json{{"event", "map"},
                   {"length", length},
                   {"offset", offset},
                   {"errno", errno_name(error)}});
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
    event(Json{{"event", "map"},
               {"length", length},
               {"offset", offset},
               {"read_write", (prot & (PROT_READ | PROT_WRITE)) == (PROT_READ | PROT_WRITE)}});
    result = region;
    return true;
}

bool Simulator::munmap(void* address, std::size_t length, int& result) {
    std::lock_guard lock(mutex);
    auto* start = static_cast<std::uint8_t*>(address);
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
    event(Json{{"event", "unmap"}});
    return true;
}

bool Simulator::close(int fd, int& result) {
    std::unique_lock lock(mutex);
    if (!open_ || fd != session_.fd || session_.owner != getpid()) return false;
    stop_firmware(lock);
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
    event(Json{{"event", how}});
    open_ = false;
}

void Simulator::finish_at_exit() {
    std::unique_lock lock(mutex);
    if (!open_ || session_.owner != getpid()) return;
    stop_firmware(lock);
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
        registers.push_back(Json{
            {"access", a.write ? "write" : "read"},
            {"offset", hex(a.offset)},
            {"value", a.value}}.dump());
    append("requests.jsonl", copy.request_log);
    append("registers.jsonl", registers);
    append("events.jsonl", copy.events);
    append("violations.jsonl", violations);
}

bool Simulator::ioctl(int fd, unsigned long number, unsigned long argument, int& result) {
    std::unique_lock lock(mutex);
    if (!open_ || fd != session_.fd) return false;
    const char* name = request_name(number);
    Json entry{{"request", hex(number)},
               {"name", name != nullptr ? name : "unknown"},
               {"argument", argument}};
    const unsigned use = ++session_.uses[number];
    int error = 0;
    for (const auto& f : config_.faults.failures)
        if (f.request == number && f.use == use) error = f.error;
    if (error == 0) {
        if (name == nullptr) {
            error = ENOTTY;
        } else {
            error = request(number, argument, entry);
            if (error == -1) {  // a mailbox answer after the device's delay
                lock.unlock();
                std::this_thread::sleep_for(config_.faults.delay);
                lock.lock();
                error = 0;
            }
        }
    }
    if (error != 0) entry["errno"] = errno_name(error);
    record_.requests.push_back(name != nullptr ? name : hex(number));
    add(record_.request_log, std::move(entry));
    errno = error;
    result = error == 0 ? 0 : -1;
    return true;
}

// Performs one known request; returns its errno (0: success; -1: success once the device's
// delay has passed).
int Simulator::request(unsigned long number, unsigned long argument, Json& entry) {
    const std::string name = request_name(number);
    Session& s = session_;
    if (name == "attach ZOR") {
        if (argument != 0) return EINVAL;
        if (s.attached) violation("attach ZOR repeated");
        if (!s.attached) start_firmware();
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
    if (name == "attach host buffer") {
        if (argument == 0) return EFAULT;
        std::uint32_t index, size;
        std::uint64_t address;
        std::memcpy(&index, reinterpret_cast<const void*>(argument), 4);
        std::memcpy(&size, reinterpret_cast<const void*>(argument + 4), 4);
        std::memcpy(&address, reinterpret_cast<const void*>(argument + 8), 8);
        entry["index"] = index;
        entry["size"] = size;
        entry["address"] = hex(address);
        if (size == 0 || address == 0) return EINVAL;
        if (s.attachments.contains(index)) return EBUSY;
        s.attachments[index] = {address, size};
        return 0;
    }
    if (name == "detach host buffer") {
        entry["index"] = argument;
        return s.attachments.erase(static_cast<std::uint32_t>(argument)) == 1 ? 0 : EINVAL;
    }
    if (name == "detach all host buffers") {
        if (argument != 0) return EINVAL;
        s.attachments.clear();
        return 0;
    }
    if (name == "MPX mailbox transaction") {
        if (argument == 0) return EFAULT;
        const void* sent = nullptr;
        void* received = nullptr;
        std::memcpy(&sent, reinterpret_cast<const void*>(argument), 8);
        std::memcpy(&received, reinterpret_cast<const void*>(argument + 8), 8);
        if (sent == nullptr || received == nullptr) return EFAULT;
        std::uint32_t words[5];
        std::memcpy(words, sent, sizeof words);
        std::uint32_t reply[5] = {0, 0, 0, 0, 0};
        if (words[0] == kMpxResetRequest) {
            if (s.monitoring) violation("MPX reset while monitoring is running");
            reply[0] = config_.faults.mpx_reply.value_or(kMpxResetRequest);
            s.reset_done = true;
        } else {
            event(Json{{"event", "unknown MPX message"}, {"word", hex(words[0])}});
        }
        std::memcpy(received, reply, sizeof reply);
        entry["sent"] = words;
        entry["reply"] = reply;
        return config_.faults.delay.count() > 0 ? -1 : 0;
    }
    if (name == "stop monitoring" || name == "start monitoring" || name == "accumulate errors" ||
        name == "notify reset") {
        if (argument != 0) return EINVAL;
        if (name == "stop monitoring") s.monitoring = false;
        if (name == "start monitoring") {
            if (!s.reset_done) violation("start monitoring without an MPX reset");
            s.monitoring = true;
        }
        if (name == "notify reset" && !s.reset_done) violation("notify reset without an MPX reset");
        return 0;
    }
    if (name == "set secondary ZOR ID") {
        if (argument == 0) return EFAULT;
        std::uint32_t id;
        std::memcpy(&id, reinterpret_cast<const void*>(argument), 4);
        entry["id"] = id;
        return id == 0 ? 0 : EINVAL;
    }
    return ENOTTY;
}

std::uint32_t Simulator::read_register(std::uint32_t offset) {
    const std::uint32_t value = session_.regs[offset / 4];
    record_.accesses.push_back({false, offset, value});
    return value;
}

void Simulator::write_register(std::uint32_t offset, std::uint32_t value) {
    record_.accesses.push_back({true, offset, value});
    Session& s = session_;
    if (!s.id_set) violation("configuration access before set ZOR ID");
    std::uint32_t& reg = s.regs[offset / 4];
    const auto now = Clock::now();
    // A non-zero mark hands control to the device; the firmware answers by clearing the
    // register once its work for that mark is done (here at once, or after the set delay).
    if (offset == kHspMark || offset == kHspAcknowledge) {
        if (value != 0) {
            if ((reg & 0xFFFF) != 0)
                violation("HSP mark " + std::to_string(value) + " written to " + hex(offset) +
                          " before mark " + std::to_string(reg & 0xFFFF) + " was cleared");
            const unsigned n = ++s.marks_written[offset];
            event(Json{{"event", "mark"}, {"register", hex(offset)}, {"mark", value}});
            bool held = false;
            for (const auto& h : config_.faults.held) held |= h.offset == offset && h.mark <= n;
            if (!held) s.clear_due[offset] = now + config_.faults.delay;
            reg = value;
            wake_.notify_all();
            return;
        }
        s.clear_due.erase(offset);
    }
    if (offset == kAutoloaderStatus) {
        if (config_.faults.autoloader_busy) {
            reg = value | kAutoloaderBusy;
            return;
        }
        if (value & kAutoloaderBusy) {
            if (reg & kAutoloaderBusy) violation("autoloader started while busy");
            event(Json{{"event", "autoloader start"}, {"value", hex(value)}});
            s.autoloader_due = now + config_.faults.delay;
            wake_.notify_all();
        }
    }
    for (const auto& stuck : config_.faults.stuck)
        if (stuck.offset == offset && value == 0) value = stuck.value;
    reg = value;
}

bool Simulator::trap(void* address, ucontext_t* context) {
    const auto base = mapping_base.load();
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    if (base == 0 || at < base || at >= base + kConfigBytes) return false;
    auto* rip = reinterpret_cast<const std::uint8_t*>(context->uc_mcontext.gregs[REG_RIP]);
    const auto decoded = decode_access(rip);
    std::lock_guard lock(mutex);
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

void Simulator::start_firmware() {
    stopping_ = false;
    firmware_ = std::thread([this] { firmware_loop(); });
}

void Simulator::stop_firmware(std::unique_lock<std::recursive_mutex>& lock) {
    if (!firmware_.joinable()) return;
    stopping_ = true;
    wake_.notify_all();
    lock.unlock();
    firmware_.join();
    lock.lock();
}

// The firmware: answers marks and finishes autoloader runs when they are due.
void Simulator::firmware_loop() {
    std::unique_lock lock(mutex);
    while (!stopping_) {
        const auto now = Clock::now();
        auto next = now + std::chrono::milliseconds(50);
        for (auto it = session_.clear_due.begin(); it != session_.clear_due.end();) {
            if (it->second <= now) {
                session_.regs[it->first / 4] = 0;
                event(Json{{"event", "mark cleared"}, {"register", hex(it->first)}});
                it = session_.clear_due.erase(it);
            } else {
                next = std::min(next, it->second);
                ++it;
            }
        }
        if (session_.autoloader_due) {
            if (*session_.autoloader_due <= now) {
                session_.regs[kAutoloaderStatus / 4] &= ~kAutoloaderBusy;
                event(Json{{"event", "autoloader idle"}});
                session_.autoloader_due.reset();
            } else {
                next = std::min(next, *session_.autoloader_due);
            }
        }
        wake_.wait_until(lock, next);
    }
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
