// The configuration space as the device sees it: the host's register accesses, the marks on
// the two HSP registers and the work each one starts, and the rules of the protocol that show
// in them.

#include <algorithm>

#include "devsim/simulator.h"

namespace zor::devsim {

namespace {

Violation before_set_zor_id() {
    return {"set-zor-id", "configuration access before set ZOR ID", "set ZOR ID first",
            "a configuration access"};
}

// Writes the host may make only once it has seen the autoloader finish its run.
bool waits_for_autoloader(std::uint32_t offset) {
    return offset == kAutoloaderStatus || offset == kAutoloaderZone || offset == kAutoloaderData ||
           offset == kTileLimitRegister || offset == kHspMark;
}

}  // namespace

std::uint32_t Simulator::read_register(std::uint32_t offset) {
    Session& s = session_;
    if (!s.id_set) violation(before_set_zor_id());
    settle(offset);
    std::uint32_t value = s.regs[offset / 4];
    if (offset == kAutoloaderStatus) {
        s.loader.autoloader_read();
        if (!(value & kAutoloaderBusy)) s.autoloader_unseen = false;
    }
    record_.accesses.push_back({false, offset, value, next_seq()});
    const bool read_back = s.just_written[offset];
    s.just_written[offset] = false;
    if (read_back) hsp_clear_step(offset, false, (value & 0xFFFF) == 0);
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

// The clears after the configuration replay, in their order: 0x302C written with 0, read back
// as 0, then the same for 0x3030. A step out of order does not count.
void Simulator::hsp_clear_step(std::uint32_t offset, bool write, bool read_back) {
    Session& s = session_;
    if (!s.replay_open || s.hsp_clear_steps >= 4) return;
    const std::uint32_t next = s.hsp_clear_steps < 2 ? kHspMark : kHspAcknowledge;
    const bool wants_write = s.hsp_clear_steps % 2 == 0;
    if (offset == next && wants_write == write && (write || read_back)) ++s.hsp_clear_steps;
}

// The first attachment or mark after initialization ends the configuration replay: by then
// both HSP registers must have been cleared.
void Simulator::check_hsp_cleared(const std::string& next) {
    Session& s = session_;
    if (!s.replay_open) return;
    s.replay_open = false;
    if (s.hsp_clear_steps >= 4) return;
    static const char* const kSteps[] = {"0x302c not written with 0", "0x302c not read back as 0",
                                         "0x3030 not written with 0", "0x3030 not read back as 0"};
    violation({"hsp-cleared-after-replay",
               next + " before both HSP registers were cleared after the configuration replay",
               "0x302c, then 0x3030, written with 0 and read back as 0 after the replay",
               kSteps[s.hsp_clear_steps], next});
}

void Simulator::write_register(std::uint32_t offset, std::uint32_t value) {
    Session& s = session_;
    record_.accesses.push_back({true, offset, value, next_seq()});
    if (!s.id_set) violation(before_set_zor_id());
    std::uint32_t& reg = s.regs[offset / 4];
    if (s.autoloader_unseen && waits_for_autoloader(offset)) {
        s.autoloader_unseen = false;  // one violation per run
        violation({"autoloader-wait",
                   "write of " + hex(value) + " to " + hex(offset) +
                       " before the host saw the autoloader finish",
                   "a read of 0x2068 showing the autoloader idle first",
                   "the write with no such read since the run started"});
    }
    if (offset == kCcsr) s.loader.ccsr_write(reg, value);
    if (offset == kTileLimitRegister) s.limit_written = value == kMostTiles;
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
    if (s.package_writes_owed) {
        const auto& writes = package_->device_config_writes;
        // Other writes may come between them (the guard restoring what the load parked).
        if (s.package_writes_made < writes.size() &&
            writes[s.package_writes_made] == package::DeviceConfigWrite{offset, value})
            ++s.package_writes_made;
    }
    if (s.raised.contains(offset)) return;  // the device holds it up whatever the host writes
    s.just_written[offset] = true;
    if (value == 0) hsp_clear_step(offset, true, false);
    if (offset == kHspMark || offset == kHspAcknowledge) {
        if (value != 0) {
            check_hsp_cleared("mark " + std::to_string(value) + " on " + hex(offset));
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
            if (reg & kAutoloaderBusy)
                violation({"autoloader-busy", "autoloader started while busy",
                           "the autoloader idle before it starts", "busy"});
            s.autoloader_unseen = true;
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
        violation({"mark-before-clear",
                   "HSP mark " + std::to_string(value) + " written to " + hex(offset) +
                       " before mark " + std::to_string(reg & 0xFFFF) + " was cleared",
                   "mark " + std::to_string(reg & 0xFFFF) + " cleared first",
                   "mark " + std::to_string(value)});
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
        auto handshake_mark = [&](const std::string& step) {
            if (value != kHandshakeMark)
                violation({"loader-mark", step + " raised with mark " + std::to_string(value),
                           "mark 1", "mark " + std::to_string(value)});
        };
        switch (work.loader.kind) {
            case Kind::Batch:
                mark("role", "batch");
                mark("batch", work.loader.batch);
                handshake_mark("batch " + std::to_string(work.loader.batch));
                break;
            case Kind::Sentinel:
                mark("role", "execute sentinel");
                handshake_mark("execute sentinel");
                break;
            case Kind::Final:
                mark("role", "final");
                record_.final_mark = value;
                s.package_writes_owed = package_ != nullptr;
                s.package_writes_made = 0;
                break;
            case Kind::Outside:
                if (s.calls) {
                    session_start_mark(value);
                    mark("role", "session start");
                }
                break;
        }
        s.limit_written = false;
    } else if (s.calls) {
        if (value != kHandshakeMark)
            violation({"acknowledgement-value",
                       "acknowledgement written with " + std::to_string(value), "1",
                       std::to_string(value)});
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

// The session's start: after the load (whose final mark, for a session, is the package's
// startup mark), with 0x3044 written with 2048 just before and the handshake's mark 1.
void Simulator::session_start_mark(std::uint32_t value) {
    Session& s = session_;
    s.loader.end(device_registers(), violation_sink(), "session start");
    if (value != kHandshakeMark)
        violation({"session-start-mark", "session start raised with mark " + std::to_string(value),
                   "mark 1", "mark " + std::to_string(value)});
    if (!s.limit_written)
        violation({"session-register-0x3044",
                   "session started without 0x3044 written with 2048 first",
                   "0x3044 written with 2048 before the start mark",
                   "0x3044 holding " + std::to_string(s.regs[kTileLimitRegister / 4])});
    if (package_ && record_.final_mark &&
        *record_.final_mark != package_->host_exchange.startup_mark)
        violation({"final-mark",
                   "load for a host session ended with final mark " +
                       std::to_string(*record_.final_mark) + ", not the package's startup mark",
                   "mark " + std::to_string(package_->host_exchange.startup_mark),
                   "mark " + std::to_string(*record_.final_mark), "session start"});
    check_package_writes("session start");
    s.calls->start_mark();
}

// The package's configuration writes follow its final mark, all of them and in order, before
// the session starts or the node closes.
void Simulator::check_package_writes(const std::string& noticed) {
    Session& s = session_;
    if (!s.package_writes_owed) return;
    s.package_writes_owed = false;
    const auto& writes = package_->device_config_writes;
    if (s.package_writes_made == writes.size()) return;
    const auto& missing = writes[s.package_writes_made];
    violation(
        {"package-config-writes",
         "package configuration write " + std::to_string(s.package_writes_made + 1) + " of " +
             std::to_string(writes.size()) + " not made after the final mark",
         hex(missing.value) + " written to " + hex(missing.offset) + ", after the writes before it",
         std::to_string(s.package_writes_made) + " of the writes made in order", noticed});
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
        if (work.loader.kind == LoaderMark::Kind::Batch)
            s.loader.run_batch(work.loader.batch, attachment(kTransportIndex), device_registers(),
                               violation_sink(), record_.tiles);
        else if (work.loader.kind == LoaderMark::Kind::Sentinel)
            s.loader.check_sentinel(attachment(kTransportIndex), violation_sink());
        return;
    }
    if (work.ack && s.calls) {
        std::vector<std::string> finished;
        s.calls->perform(*work.ack, s.attachments, s.attach_sequence, config_.faults.compute,
                         violation_sink(), finished);
        for (const auto& line : finished) add(record_.calls, line);
    }
}

}  // namespace zor::devsim
