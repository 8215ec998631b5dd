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

bool is_exchange_block(std::uint32_t offset) {
    for (unsigned i = 0; i < kExchangeBlocks; ++i)
        if (exchange_block(i) == offset) return true;
    return false;
}

std::string limit_seen(std::uint32_t value, const std::string& since) {
    // Still 2048 from an earlier write is not the write the step asks for.
    return value == kMostTiles ? "0x3044 not written since " + since
                               : "0x3044 holding " + std::to_string(value);
}

}  // namespace

std::uint32_t Simulator::read_register(std::uint32_t offset) {
    Session& s = session_;
    if (!s.id_set) violation(before_set_zor_id());
    check_initialized("configuration access");
    settle(offset);
    if (offset == kHspMark || offset == kHspAcknowledge) ++s.mark_reads[offset].reads;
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
    check_initialized("configuration access");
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
    bool package_write = false;
    if (s.package_writes_owed) {
        const auto& writes = package_->device_config_writes;
        // Other writes may come between them (the guard restoring what the load parked).
        package_write = s.package_writes_made < writes.size() &&
                        writes[s.package_writes_made] == package::DeviceConfigWrite{offset, value};
        if (package_write) ++s.package_writes_made;
    }
    // The exchange blocks are the loader's to park and restore; once the load has ended they
    // work for the application, and a host that parks them then stops it.
    if (is_exchange_block(offset) && !package_write && !s.exchange_block_write_seen &&
        (s.loader.ended() || s.session_starts > 0)) {
        s.exchange_block_write_seen = true;
        violation({"exchange-blocks-outside-load",
                   "exchange block register " + hex(offset) + " written with " + hex(value) +
                       " after the load ended",
                   "exchange blocks written only by the load",
                   hex(value) + " written to " + hex(offset)});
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
    check_mark_reads(offset, false);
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
    const std::string named = "mark " + std::to_string(value) + " on " + hex(offset);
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
                s.loader.batch_marked(work.loader.batch, attachment(kTransportIndex));
                // The last batch's clear is waited for twice: once for the batch, once before
                // the execute sentinel.
                count_mark(offset, 2, s.loader.last_batch(work.loader.batch) ? 1 : 0, named);
                s.limit_since = "batch " + std::to_string(work.loader.batch) + "'s mark";
                break;
            case Kind::Sentinel:
                mark("role", "execute sentinel");
                handshake_mark("execute sentinel");
                count_mark(offset, 2, 0, named);
                s.limit_since = "the execute sentinel";
                break;
            case Kind::Final:
                mark("role", "final");
                record_.final_mark = value;
                s.package_writes_owed = package_ != nullptr;
                s.package_writes_made = 0;
                count_mark(offset, 2, 0, named);
                s.limit_since = "the load's final mark";
                break;
            case Kind::Outside:
                outside_mark(value, mark);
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
        count_mark(offset, 2, 1, named);
    } else {
        count_mark(offset, 2, 0, named);
    }
    if (held) {
        mark("held", true);
        s.mark_reads.erase(offset);  // the host waits until it gives up
    }
    event(mark);
    reg = value;
    if (!held) s.pending[offset] = work;
}

// A mark on 0x302C outside the loader's sequence. After the final mark and before any session,
// one that does not look like a session start (0x3044 written with 2048 just before, or the
// start's mark 1 when there are host calls to run) is the final mark written again.
void Simulator::outside_mark(std::uint32_t value, RecordEntry& mark) {
    Session& s = session_;
    const std::string named = "mark " + std::to_string(value) + " on " + hex(kHspMark);
    const bool start_shaped = s.limit_written || (value == kHandshakeMark && s.calls);
    if (s.session_starts == 0 && !start_shaped && record_.final_mark) {
        mark("role", "final repeated");
        violation({"final-mark-repeated",
                   "mark " + std::to_string(value) + " on 0x302c after the final mark " +
                       std::to_string(*record_.final_mark) + ", and not a session start",
                   "one final mark; a session starts with 0x3044 written with 2048, then mark 1",
                   "mark " + std::to_string(value) + " again"});
        count_mark(kHspMark, 2, 0, named);
        s.limit_since = "the repeated final mark";
        return;
    }
    if (!s.calls && !start_shaped) return;
    session_start_mark(value);
    mark("role", "session start");
    // The start is waited for on 0x3030, so 0x302C owes only its read-back.
    count_mark(kHspMark, 1, 0, named);
    count_mark(kHspAcknowledge, 0, 1, "the session start mark");
    s.limit_since = "the session start mark";
}

// The session's start: after the load (whose final mark, for a session, is the package's
// startup mark), with 0x3044 written with 2048 just before and the handshake's mark 1. A
// second start is a violation of its own; a call it cuts short is unfinished.
void Simulator::session_start_mark(std::uint32_t value) {
    Session& s = session_;
    if (s.session_starts++ > 0) {
        const auto call = s.calls ? s.calls->running_call() : std::nullopt;
        violation({"session-start-repeated",
                   "session started again" + (call ? " during call " + *call : std::string()),
                   "one session start after the load",
                   "start number " + std::to_string(s.session_starts)});
    }
    s.loader.end(device_registers(), violation_sink(), "session start");
    if (value != kHandshakeMark)
        violation({"session-start-mark", "session start raised with mark " + std::to_string(value),
                   "mark 1", "mark " + std::to_string(value)});
    if (!s.limit_written)
        violation({"session-register-0x3044",
                   "session started without 0x3044 written with 2048 first",
                   "0x3044 written with 2048 before the start mark",
                   limit_seen(s.regs[kTileLimitRegister / 4], s.limit_since)});
    if (package_ && record_.final_mark &&
        *record_.final_mark != package_->host_exchange.startup_mark)
        violation({"final-mark",
                   "load for a host session ended with final mark " +
                       std::to_string(*record_.final_mark) + ", not the package's startup mark",
                   "mark " + std::to_string(package_->host_exchange.startup_mark),
                   "mark " + std::to_string(*record_.final_mark), "session start"});
    check_package_writes("session start");
    if (s.calls) {
        std::vector<std::string> cut_short;
        s.calls->start_mark(violation_sink(), cut_short);
        for (const auto& line : cut_short) add(record_.calls, line);
    }
}

// Counts the host's reads of `offset` from this mark on: the protocol makes `needed` of them,
// and `before_next` more when the register gets another mark (the ready-wait before a further
// acknowledgement, the wait before the execute sentinel).
void Simulator::count_mark(std::uint32_t offset, unsigned needed, unsigned before_next,
                           const std::string& mark) {
    session_.mark_reads[offset] = {0, needed, before_next, mark};
}

// At zero delay the host's reads between marks are fixed: a read-back after each mark, a wait
// that sees it cleared and, before each further acknowledgement, a wait for the device.
// Fewer reads show that one was left out, if not which.
void Simulator::check_mark_reads(std::uint32_t offset, bool at_close) {
    if (config_.faults.delay.count() != 0) return;
    auto it = session_.mark_reads.find(offset);
    if (it == session_.mark_reads.end()) return;
    const Session::MarkReads counted = it->second;
    session_.mark_reads.erase(it);
    const bool ack = offset == kHspAcknowledge;
    const unsigned needed = counted.needed + (at_close ? 0 : counted.before_next);
    if (counted.reads >= needed) return;
    violation({"handshake-reads",
               std::to_string(counted.reads) + " reads of " + hex(offset) + " after " +
                   counted.mark + ", fewer than the protocol makes",
               ack ? "a read-back of each acknowledgement, a wait for its clear and a wait for "
                     "the device before the next"
                   : "a read-back of each mark and a wait for its clear (the last batch's also "
                     "before the execute sentinel)",
               std::to_string(counted.reads) + " reads, not " + std::to_string(needed),
               at_close ? "close" : "next mark"});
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
