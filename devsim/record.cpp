// The record of a session: violations, events and the files of the record directory.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "devsim/simulator.h"

namespace zor::devsim {

// Each violation goes to two places: a numbered JSON line with rule, expected and seen in the
// violation log, and its bare text in the list of violations.
void Simulator::violation(Violation v) {
    RecordEntry entry;
    entry("rule", v.rule)("violation", v.text)("expected", v.expected)("seen", v.seen);
    // noticed is written only when set, so entries without it carry no empty field.
    if (!v.noticed.empty()) entry("noticed", v.noticed);
    record_.violation_log.push_back(with_seq(next_seq(), entry.finish()));
    // The text is moved only after finish() has formatted the entry.
    record_.violations.push_back(std::move(v.text));
}

// What is still open at the end of a session: the mapping, attachments, a load without its
// final mark, a call short of acknowledgements. All noticed now, at `how` (close, exit, fault).
void Simulator::end_session(const char* how) {
    // Each still-open item is recorded before the closing event for `how`, which is the last entry
    // end_session writes.
    if (session_.mapping != nullptr)
        violation({"mapped-at-close", std::string("configuration space still mapped at ") + how,
                   "unmapped before the node closes", "still mapped"});
    for (const auto& [index, area] : session_.attachments)
        violation({"attached-at-close",
                   "host buffer " + std::to_string(index) + " still attached at " + how,
                   "detached before the node closes", "still attached"});
    check_mark_reads(kHspMark, true);
    check_mark_reads(kHspAcknowledge, true);
    session_.loader.end(device_registers(), violation_sink(), how);
    check_package_writes(how);
    if (session_.calls) {
        if (auto v = session_.calls->unfinished_violation(how)) violation(std::move(*v));
        if (auto line = session_.calls->unfinished()) add(record_.calls, *line);
    }
    event(RecordEntry()("event", how)("busy_ns", record_.busy.count()));
    // After this, device_error and finish_at_exit both return at once.
    open_ = false;
}

void Simulator::device_error(const std::string& what) {
    // Only the first error of an open session is recorded; later errors find open_ false and do
    // nothing.
    if (!open_) return;
    event(RecordEntry()("event", "device-error")("error", what));
    end_session("device error");
    dead_ = true;
    write_record();
}

void Simulator::finish_at_exit() {
    std::unique_lock lock(mutex);
    // Only the process that opened the node reports; a process with another pid, such as a forked
    // child, leaves it alone.
    if (!open_ || session_.owner != getpid()) return;
    violation(
        {"open-at-exit", "device node still open at exit", "closed before exit", "still open"});
    end_session("exit");
    // write_record takes the mutex itself, so the lock is released first.
    lock.unlock();
    write_record();
}

void Simulator::write_record() {
    Record copy;
    std::string dir;
    {
        std::lock_guard lock(mutex);
        // The record is copied under the lock and the files are written without it, so file output
        // does not hold up other calls.
        copy = record_;
        dir = config_.record_dir;
    }
    // An empty record_dir turns recording off. A failure to create the directory is ignored and
    // shows only as files that cannot be opened.
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto append = [&dir](const char* name, const std::vector<std::string>& lines) {
        // Files open in append mode, so each call adds its lines after those already there.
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
    append("violations.jsonl", copy.violation_log);
    append("tiles.jsonl", tiles);
    append("calls.jsonl", copy.calls);
}

}  // namespace zor::devsim
