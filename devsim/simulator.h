#pragma once
// The simulator behind the device model's entry points (model.h): one device node, its
// session from open to close, and the record. Its work is split by job:
//   node.cpp       the device node and its requests (open, map, attachments, ioctl, close)
//   registers.cpp  the configuration space: registers, marks and the work they start
//   trap.cpp       trapping the program's accesses to the mapped configuration space
//   record.cpp     violations, events and the record directory
//   model.cpp      configuration and the entry points

#include <sys/types.h>
#include <ucontext.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devsim/config.h"
#include "devsim/device_constants.h"
#include "devsim/hex.h"
#include "devsim/host_calls.h"
#include "devsim/model.h"
#include "devsim/package_tiles.h"
#include "devsim/record_entry.h"
#include "devsim/secondary_loader.h"
#include "devsim/violation.h"
#include "package/records.h"

namespace zor::devsim {

using Clock = std::chrono::steady_clock;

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
    // Which of the six initialization requests succeeded, and whether the first configuration
    // access, attachment or mark has checked that all of them came.
    std::array<bool, 6> init_done{};
    bool init_checked = false;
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
    // Initialization done and the configuration replay under way: both HSP registers must be
    // cleared (0x302C, then 0x3030, each written with 0 and read back) before the host first
    // attaches a buffer or raises a mark. How far those clears have got, 0 to 4.
    bool replay_open = true;
    unsigned hsp_clear_steps = 0;
    // From the final mark on, the package's configuration writes are owed, in its order; how
    // many of them the host has made so far.
    bool package_writes_owed = false;
    std::size_t package_writes_made = 0;
    unsigned autoloader_runs = 0;
    std::optional<Clock::time_point> autoloader_due;
    // An autoloader run the host has not yet seen finish: it must read the status idle before
    // it programs on or goes on with the load.
    bool autoloader_unseen = false;
    // 0x3044 written with 2048 since the last mark on 0x302C or page attachment, which is
    // named for the record.
    bool limit_written = false;
    std::string limit_since = "the node was opened";
    // Session starts seen (marks on 0x302C after the load), with or without a package.
    unsigned session_starts = 0;
    // Reads of each HSP register since its last mark, and how many the protocol has the host
    // make before the next: a read-back and a wait, and a ready-wait before a further
    // acknowledgement. Only a device without delay reads the same every run.
    struct MarkReads {
        unsigned reads = 0;
        unsigned needed = 0;       // up to the next mark on the register, or close
        unsigned before_next = 0;  // owed on top when a next mark comes
        std::string mark;          // the mark, for the record
    };
    std::map<std::uint32_t, MarkReads> mark_reads;
    // Exchange-block writes outside the load are recorded once per session.
    bool exchange_block_write_seen = false;
    // All host buffers detached since the session's start mark: the pages go onto a device
    // with no attachment left from before the session.
    bool session_detached_all = false;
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

class Simulator {
  public:
    Simulator();

    std::recursive_mutex mutex;
    std::atomic<std::uintptr_t> mapping_base{0};

    bool configure(Config config);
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
    // The program changed its memory: [address, address + length) lost read or write access
    // (`gone` false), or its pages are no longer those the driver pinned (`gone` true).
    void memory_changed(const void* address, std::size_t length, const std::string& how, bool gone);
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
    void event(RecordEntry&& entry) { event(entry); }
    void violation(Violation v);
    ViolationSink violation_sink() {
        return [this](Violation v) { violation(std::move(v)); };
    }
    SecondaryLoader::ReadRegister device_registers() {
        return [this](std::uint32_t o) { return session_.regs[(o % kConfigBytes) / 4]; };
    }
    void load_package();
    void check_init_order(const char* step);
    void init_step_done(std::size_t index);
    void check_initialized(const std::string& what);
    void check_mark_reads(std::uint32_t offset, bool at_close);
    void count_mark(std::uint32_t offset, unsigned needed, unsigned before_next,
                    const std::string& mark);
    void outside_mark(std::uint32_t value, RecordEntry& mark);
    // The device could not go on: recorded with the session ended, and from then on the device
    // answers like one that is gone (reads all ones, writes and requests fail).
    void device_error(const std::string& what);
    // Runs the device's work `f`; a failure of the device's own (no memory, say) ends in
    // device_error instead of leaving the program through an interposed call. False then.
    template <class F>
    bool guarded(F&& f) {
        try {
            f();
            return true;
        } catch (const std::exception& e) {
            device_error(e.what());
        } catch (...) {
            device_error("unknown failure");
        }
        return false;
    }
    int request(unsigned long number, unsigned long argument, RecordEntry& entry);
    int attach(unsigned long argument, RecordEntry& entry);
    int mailbox(unsigned long argument, RecordEntry& entry);
    void check_page_attachment(std::uint32_t index);
    void hsp_clear_step(std::uint32_t offset, bool write, bool read_back);
    void check_hsp_cleared(const std::string& next);
    void check_package_writes(const std::string& noticed);
    void transport_released(std::uint32_t index);
    std::uint32_t read_register(std::uint32_t offset);
    void write_register(std::uint32_t offset, std::uint32_t value);
    void write_mark(std::uint32_t offset, std::uint32_t value);
    void session_start_mark(std::uint32_t value);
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
    // The package the device was given: its host calls run, its tiles are compared.
    std::unique_ptr<package::Application> package_;
    std::unique_ptr<PackageTiles> package_tiles_;
    bool open_ = false;
    bool dead_ = false;
    Session session_;
    Record record_;
    std::uint64_t seq_ = 0;
};

// The one simulator of the process. Never destroyed: the C library may still close
// descriptors after static destructors ran.
Simulator& sim();

// Routes faults on the mapped configuration space to the simulator, once per process.
void install_trap();

}  // namespace zor::devsim
