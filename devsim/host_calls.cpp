/*
 * Plays the device's part in host calls. next_ack turns each acknowledgement into a session start
 * or the next phase of a call, chosen by the command word read from an attached page, and perform,
 * given that same Ack, does the phase's work. A Running record exists only from a call's first
 * acknowledgement to its finish and holds its counters, flags and CallInput, which maps input file
 * offsets to bytes still in host pages or to kept copies. reference_output derives every output
 * byte from that input, and the last phase hashes input and assembled output into a calls.jsonl
 * line; problems go to the ViolationSink.
 */
#include "devsim/host_calls.h"

#include <algorithm>
#include <cstring>

#include "common/sha256.h"
#include "devsim/device_constants.h"
#include "devsim/own_memory.h"
#include "devsim/record_entry.h"
#include "devsim/secondary_loader.h"

namespace zor::devsim {

namespace {

using Clock = std::chrono::steady_clock;
// Unit in which slices are read, written, checked and hashed, so no buffer grows with a slice's
// size.
constexpr std::size_t kChunk = 64 * 1024;
// Byte the host must fill a plain-form call's output slices with before the call starts;
// check_poison compares every output byte to it.
constexpr std::uint8_t kPoison = 0xA5;

// The digest in hexadecimal; empty in the unlikely case the library could not compute it.
std::string hex_digest(Sha256& hash) {
    auto digest = hash.finish();
    return digest ? to_hex(*digest) : std::string();
}

// Renders a list as "[1, 2, 3]"; an empty list gives "[]".
std::string list_text(const std::vector<std::uint32_t>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + std::to_string(list[i]);
    return out + "]";
}

// Slice ranges [begin, end) of each batch.
std::vector<std::pair<std::size_t, std::size_t>> batch_ranges(
    const std::vector<std::uint32_t>& ends) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t start = 0;
    for (auto e : ends) {
        // An end below the running start is clamped, giving an empty batch rather than a backward
        // one: ends {2, 5, 4} give [0,2), [2,5), [5,5).
        out.emplace_back(start, std::max<std::size_t>(start, e));
        start = std::max<std::size_t>(start, e);
    }
    return out;
}

// Length of the data the slices describe: the largest file_offset + size, holes included,
// saturating at UINT64_MAX on overflow; no slices give 0. Slices {0,10} and {20,5} give 25.
std::uint64_t data_length(const std::vector<package::HostSlice>& slices) {
    std::uint64_t length = 0;
    for (const auto& s : slices)
        length = std::max(
            length, s.file_offset + s.size < s.file_offset ? UINT64_MAX : s.file_offset + s.size);
    return length;
}

// Whether a non-empty slice on the given page overlaps the bytes [offset, offset + size) of that
// page; the slice's end saturates rather than wrapping.
bool covers(const package::HostSlice& s, std::uint32_t page, std::uint64_t offset,
            std::uint64_t size) {
    const std::uint64_t end =
        s.page_offset + s.size < s.page_offset ? UINT64_MAX : s.page_offset + s.size;
    return s.page == page && s.size > 0 && s.page_offset < offset + size && offset < end;
}

// Slices of one call that share page storage: such a call runs in the streaming form.
bool reuses_storage(const package::HostCall& call) {
    // Each slice, inputs first and then outputs, is compared with every slice before it, so the
    // check is quadratic in the slice count.
    std::vector<const package::HostSlice*> seen;
    auto overlaps = [&seen](const package::HostSlice& s) {
        const std::uint64_t end =
            s.page_offset + s.size < s.page_offset ? UINT64_MAX : s.page_offset + s.size;
        for (const auto* o : seen) {
            const std::uint64_t o_end =
                o->page_offset + o->size < o->page_offset ? UINT64_MAX : o->page_offset + o->size;
            if (o->page == s.page && o->page_offset < end && s.page_offset < o_end) return true;
        }
        seen.push_back(&s);
        return false;
    };
    for (const auto& s : call.inputs)
        if (overlaps(s)) return true;
    for (const auto& s : call.outputs)
        if (overlaps(s)) return true;
    return false;
}

}  // namespace

// Makes piece the only mapping for [begin, end), keeping whatever lies outside; an empty or
// reversed range is ignored, and a later assignment overrides an earlier one.
void CallInput::assign(std::uint64_t begin, std::uint64_t end, Piece piece) {
    if (begin >= end) return;
    // Cut the pieces that straddle either end, then drop everything in between.
    for (std::uint64_t cut : {begin, end}) {
        auto it = pieces_.lower_bound(cut);
        if (it == pieces_.begin()) continue;
        auto prev = std::prev(it);
        // The piece before the cut reaches past it: split it so the tail maps the same bytes, its
        // source advanced by the cut's distance. Piece [0,100) at A with begin 40 and end 60
        // becomes [0,40) at A, [40,60) at A+40 (erased next) and [60,100) at A+60.
        if (prev->second.end > cut) {
            Piece tail{prev->second.end, prev->second.in_host,
                       prev->second.at + (cut - prev->first)};
            prev->second.end = cut;
            pieces_.emplace(cut, tail);
        }
    }
    // After the splits no piece crosses begin or end, so erasing the keys in [begin, end) removes
    // exactly the overwritten bytes.
    pieces_.erase(pieces_.lower_bound(begin), pieces_.lower_bound(end));
    pieces_.emplace(begin, piece);
}

void CallInput::assign_host(std::uint64_t begin, std::uint64_t end, std::uint64_t address) {
    // A host piece's address is in the device's own memory and is read with read_own each time the
    // bytes are needed.
    assign(begin, end, Piece{end, true, address});
}

void CallInput::assign_kept(std::uint64_t begin, std::vector<std::uint8_t> bytes) {
    // The end is taken before bytes is moved from; the piece then points at the buffer kept_
    // holds, which copy reads with memcpy.
    const std::uint64_t end = begin + bytes.size();
    kept_.push_back(std::move(bytes));
    assign(begin, end, Piece{end, false, reinterpret_cast<std::uint64_t>(kept_.back().data())});
}

std::optional<Unreached> CallInput::copy(std::uint64_t from, std::size_t size,
                                         std::uint8_t* out) const {
    // Bytes no piece covers stay zero: with pieces [0,10) and [20,30), copying 20 bytes from 5
    // gives bytes 5-9, ten zeros, then bytes 20-24.
    std::memset(out, 0, size);
    // Start at the last piece beginning at or before from, since it may reach into the range.
    auto it = pieces_.upper_bound(from);
    if (it != pieces_.begin()) --it;
    for (; it != pieces_.end() && it->first < from + size; ++it) {
        const std::uint64_t lo = std::max(it->first, from);
        const std::uint64_t hi = std::min(it->second.end, from + size);
        if (lo >= hi) continue;
        const std::uint64_t at = it->second.at + (lo - it->first);
        const auto n = static_cast<std::size_t>(hi - lo);
        if (!it->second.in_host) {
            std::memcpy(out + (lo - from), reinterpret_cast<const std::uint8_t*>(at), n);
        } else if (!read_own(at, out + (lo - from), n)) {
            return Unreached{at, n};
        }
    }
    return std::nullopt;
}

// Derives the output bytes at file positions [first, first + size): byte i is input[i mod
// input_length] XOR the low byte of i ^ (i >> 8) XOR the low byte of command ^ n, an empty input
// reading as zeros. For i = 0x1234 the position term is 0x26; command 7 and n 2 give 5.
std::optional<Unreached> reference_output(const CallInput& input, std::uint64_t input_length,
                                          std::uint32_t command, std::uint64_t n,
                                          std::uint64_t first, std::size_t size,
                                          std::uint8_t* out) {
    if (input_length == 0) {
        std::memset(out, 0, size);
    } else if (input_length < size) {
        // A short input repeats: rebuild it once, then cycle through it.
        std::vector<std::uint8_t> whole(static_cast<std::size_t>(input_length));
        if (auto missed = input.copy(0, whole.size(), whole.data())) return missed;
        // Cycles over the rebuilt input without further copies: first = 6 with a 4-byte input
        // starts at index 2 and reads 2, 3, 0, 1, and so on.
        std::size_t j = static_cast<std::size_t>(first % input_length);
        for (std::size_t k = 0; k < size; ++k) {
            out[k] = whole[j];
            if (++j == whole.size()) j = 0;
        }
    } else {
        for (std::size_t k = 0; k < size;) {
            // Each run is copied up to the input's wrap point: with input_length 100, first 90 and
            // size 30, the runs are 10 bytes from 90 and 20 bytes from 0.
            const std::uint64_t j = (first + k) % input_length;
            const std::size_t m =
                static_cast<std::size_t>(std::min<std::uint64_t>(size - k, input_length - j));
            if (auto missed = input.copy(j, m, out + k)) return missed;
            k += m;
        }
    }
    const std::uint8_t fixed = static_cast<std::uint8_t>((command ^ n) & 0xFF);
    for (std::size_t k = 0; k < size; ++k) {
        const std::uint64_t i = first + k;
        out[k] ^= static_cast<std::uint8_t>(i ^ (i >> 8)) ^ fixed;
    }
    return std::nullopt;
}

// The command word is private only if no slice of any call overlaps its four bytes; otherwise the
// host's own data could rewrite it, so the device neither overwrites it on finishing nor trusts a
// change in it mid-call.
HostCalls::HostCalls(package::HostExchange tables) : tables_(std::move(tables)) {
    command_word_private_ = true;
    for (const auto& call : tables_.calls)
        for (const auto* slices : {&call.inputs, &call.outputs})
            for (const auto& s : *slices)
                if (covers(s, tables_.command_page, tables_.command_offset, 4))
                    command_word_private_ = false;
    // consumed_word_ is stepped down from its initial value until no call uses it as a command, so
    // the word left after a call is never read as a real request.
    auto taken = [this](std::uint32_t word) {
        return std::any_of(tables_.calls.begin(), tables_.calls.end(),
                           [word](const package::HostCall& c) { return c.command == word; });
    };
    while (taken(consumed_word_)) --consumed_word_;
}

// Nothing is returned when the command page is unattached or gone, the word would end past the
// page, or the read fails; the bound is summed in 64 bits so a large offset cannot wrap.
std::optional<std::uint32_t> HostCalls::read_command_word(const Attachments& attachments) const {
    std::uint32_t command = 0;
    auto page = attachments.find(tables_.command_page);
    if (page == attachments.end() || page->second.gone ||
        std::uint64_t{tables_.command_offset} + 4 > page->second.size ||
        !read_own(page->second.address + tables_.command_offset, &command, 4))
        return std::nullopt;
    return command;
}

// After a call finishes, a private command word is overwritten with consumed_word_ so that an
// acknowledgement with no fresh command is caught in next_ack; a missing or short page just skips
// the write.
void HostCalls::consume_command_word(const Attachments& attachments) const {
    if (!command_word_private_) return;
    auto page = attachments.find(tables_.command_page);
    if (page == attachments.end() || page->second.gone ||
        std::uint64_t{tables_.command_offset} + 4 > page->second.size)
        return;
    write_own(page->second.address + tables_.command_offset, &consumed_word_, 4);
}

void HostCalls::start_call(const package::HostCall& call, unsigned choices,
                           const ViolationSink& violation) {
    // n numbers calls within the session, since calls_run_ is reset at each session start.
    Running r;
    r.call = &call;
    r.choices = choices;
    r.n = calls_run_++;
    // Slices that share page storage make the call streaming; run_phase takes a different path for
    // each form.
    r.streaming = reuses_storage(call);
    r.input_length = data_length(call.inputs);
    // One flag per output batch, so the streaming form writes each batch only once.
    r.written.assign(call.output_batch_ends.size(), false);
    const std::uint64_t output_length = data_length(call.outputs);
    // An oversized call still runs and is acknowledged; finish then records it as completed with
    // null digests instead of hashing it.
    if (r.input_length > kMostHashedBytes || output_length > kMostHashedBytes) {
        r.too_large = true;
        violation(
            {"call-size",
             "call " + call.name + " moves " + std::to_string(r.input_length) + " input and " +
                 std::to_string(output_length) + " output bytes, more than the device hashes",
             "at most " + std::to_string(kMostHashedBytes) + " bytes each way",
             std::to_string(r.input_length) + " in, " + std::to_string(output_length) + " out"});
    }
    running_.emplace(std::move(r));
    // Counted per name so that holds in next_ack apply only to a call's first invocation in the
    // session.
    ++invocations_[call.name];
}

// A call still running at a new session start is reported and given an unfinished line before it
// is dropped; the start itself takes effect on the next acknowledgement.
void HostCalls::start_mark(const ViolationSink& violation, std::vector<std::string>& calls) {
    if (auto v = unfinished_violation("session start")) violation(std::move(*v));
    if (auto line = unfinished()) calls.push_back(*line);
    running_.reset();
    start_pending_ = true;
}

HostCalls::Ack HostCalls::next_ack(const Attachments& attachments,
                                   const std::vector<HeldStep>& holds,
                                   const ViolationSink& violation,
                                   std::vector<std::string>& calls) {
    // Every phase was acknowledged but perform did not finish the call, so it is logged as
    // unfinished before a new call can start.
    if (running_ && running_->next_phase >= running_->call->phases) {
        calls.push_back(*unfinished());
        running_.reset();
    }
    // The acknowledgement after a start mark belongs to the session, not a call; call numbering
    // and invocation counts restart here.
    if (start_pending_) {
        start_pending_ = false;
        started_ = true;
        calls_run_ = 0;
        invocations_.clear();
        running_.reset();
        return {Ack::Kind::Start};
    }
    if (!started_) {
        violation({"acknowledgement-outside-session", "acknowledgement outside a host session",
                   "a session start mark and its acknowledgement first", "an acknowledgement"});
        return {};
    }
    const auto command = read_command_word(attachments);
    // Only a private command word is compared: when slices overlap it, a change says nothing about
    // which call the host is on.
    if (running_ && command_word_private_ && command && *command != running_->call->command) {
        // The host moved on to the next call before acknowledging every phase of this one: the
        // device would count the next call's acknowledgements into it.
        const Running& r = *running_;
        violation({"call-acknowledgements",
                   "call " + r.call->name + " got " + std::to_string(r.next_phase) + " of its " +
                       std::to_string(r.call->phases) + " acknowledgements before command " +
                       std::to_string(*command) + " was written",
                   std::to_string(r.call->phases) + " acknowledgements",
                   std::to_string(r.next_phase) + " acknowledgements", "next call"});
        calls.push_back(*unfinished());
        running_.reset();
    }
    if (!running_) {
        // The first acknowledgement of a call: the command word says which call it is.
        if (!command) {
            violation({"command-word", "acknowledgement without a readable command word",
                       "the command word in an attached page", "no readable command word"});
            return {};
        }
        // The word still holds what consume_command_word left, so the host acknowledged without
        // writing a new command.
        if (command_word_private_ && *command == consumed_word_) {
            violation({"call-acknowledgements",
                       "acknowledgement with no command word written since the last call "
                       "finished",
                       "a command word before a call's first acknowledgement",
                       "the word the device left when the last call finished"});
            return {};
        }
        const package::HostCall* chosen = nullptr;
        unsigned choices = 0;
        // The first call in table order with this command and at least one phase is run; choices
        // counts all such calls and is recorded as calls_with_command. Calls with zero phases are
        // never chosen, so run_phase's phases - 1 cannot wrap.
        for (const auto& call : tables_.calls) {
            if (call.command != *command || call.phases == 0) continue;
            if (chosen == nullptr) chosen = &call;
            ++choices;
        }
        if (chosen == nullptr) {
            violation({"command-word",
                       "acknowledgement for command " + std::to_string(*command) +
                           ", which no call with phases has",
                       "the command of a call with phases", "command " + std::to_string(*command)});
            return {};
        }
        start_call(*chosen, choices, violation);
    }
    Running& r = *running_;
    // The phase index is taken and advanced here, before perform runs it, so next_phase counts
    // acknowledgements given rather than phases done.
    Ack ack{Ack::Kind::Phase, r.call->name, r.next_phase++, r.call->phases};
    // A hold matches only on the call's first invocation in the session, by call name and phase
    // index.
    if (invocations_[r.call->name] == 1)
        for (const auto& h : holds)
            ack.held |=
                h.kind == HeldStep::Kind::Phase && h.call == ack.call && h.index == ack.phase;
    return ack;
}

// Expects the Ack just returned by next_ack; a phase Ack with no running call does nothing.
void HostCalls::perform(const Ack& ack, const Attachments& attachments,
                        const std::vector<std::uint32_t>& attach_sequence, bool compute,
                        const ViolationSink& violation, std::vector<std::string>& calls) {
    if (ack.kind == Ack::Kind::Start) {
        check_start(attachments, attach_sequence, violation);
        return;
    }
    if (ack.kind != Ack::Kind::Phase || !running_) return;
    // Only the phase's work is timed into busy, not the wait between acknowledgements.
    const auto began = Clock::now();
    run_phase(ack.phase, attachments, compute, violation);
    running_->busy += Clock::now() - began;
    // Uses the Ack's own counts: the last phase's work finishes the call, records its line and
    // then consumes the command word.
    if (ack.phase + 1 == ack.phases) {
        calls.push_back(finish(compute, violation));
        consume_command_word(attachments);
    }
}

void HostCalls::check_start(const Attachments& attachments,
                            const std::vector<std::uint32_t>& attach_sequence,
                            const ViolationSink& violation) const {
    // The attachments must match the attach order exactly, in order and in count.
    if (attach_sequence != tables_.attach_order)
        violation({"session-attach-order",
                   "session start: attachments " + list_text(attach_sequence) +
                       " do not follow the attach order " + list_text(tables_.attach_order),
                   list_text(tables_.attach_order), list_text(attach_sequence)});
    // Table pages that are not attached are skipped; only an attached page of a different size is
    // a violation.
    for (const auto& page : tables_.pages) {
        auto a = attachments.find(page.index);
        if (a == attachments.end()) continue;
        if (a->second.size != page.size)
            violation(
                {"session-page-size",
                 "session start: page " + std::to_string(page.index) + " attached with " +
                     std::to_string(a->second.size) + " bytes, not " + std::to_string(page.size),
                 std::to_string(page.size) + " bytes", std::to_string(a->second.size) + " bytes"});
    }
}

// Returns the device address of the slice's first byte; needs a running call, whose name every
// violation carries.
std::optional<std::uint64_t> HostCalls::page_area(const package::HostSlice& slice,
                                                  const Attachments& attachments,
                                                  const ViolationSink& violation) const {
    auto a = attachments.find(slice.page);
    const std::string call = "call " + running_->call->name + ": ";
    if (a == attachments.end() || a->second.gone) {
        violation({"slice-page", call + "page " + std::to_string(slice.page) + " is not attached",
                   "page " + std::to_string(slice.page) + " attached", "not attached"});
        return std::nullopt;
    }
    // Written as two comparisons so offset + size cannot wrap: a 100-byte page with offset 90 and
    // size 20 fails because 20 > 100 - 90.
    if (slice.page_offset > a->second.size || slice.size > a->second.size - slice.page_offset) {
        violation(
            {"slice-page",
             call + "slice reaches past the end of page " + std::to_string(slice.page),
             "at most " + std::to_string(a->second.size) + " bytes",
             std::to_string(slice.size) + " bytes from " + std::to_string(slice.page_offset)});
        return std::nullopt;
    }
    return a->second.address + slice.page_offset;
}

void HostCalls::unreached(const std::string& what, const Unreached& where,
                          const ViolationSink& violation) {
    violation(devsim::unreachable("call " + running_->call->name + ": " + what, where.address,
                                  where.size));
    // A failed call is finished with an unfinished line rather than digests.
    running_->failed = true;
}

// The plain form's output slices must hold the poison when the call starts.
void HostCalls::check_poison(const Attachments& attachments, const ViolationSink& violation) {
    const auto& call = *running_->call;
    std::vector<std::uint8_t> chunk(kChunk);
    // The first unreadable or unpoisoned chunk ends the whole check with one report, so later
    // slices are not examined.
    for (const auto& slice : call.outputs) {
        const auto area = page_area(slice, attachments, violation);
        if (!area) continue;
        for (std::uint64_t at = 0; at < slice.size; at += kChunk) {
            const auto size =
                static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, slice.size - at));
            if (!read_own(*area + at, chunk.data(), size)) {
                unreached("output slice", {*area + at, size}, violation);
                return;
            }
            if (!std::all_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(size),
                             [](std::uint8_t b) { return b == kPoison; })) {
                violation({"output-poison",
                           "call " + call.name + ": output slice at page " +
                               std::to_string(slice.page) + " offset " +
                               std::to_string(slice.page_offset) + " does not hold the poison",
                           "0xa5 in every output byte", "other bytes"});
                return;
            }
        }
    }
}

void HostCalls::run_phase(unsigned phase, const Attachments& attachments, bool compute,
                          const ViolationSink& violation) {
    Running& r = *running_;
    const auto& call = *r.call;
    // With one phase, phase 0 is also the last and both plain-form steps below run in it.
    const unsigned last = call.phases - 1;
    if (!r.streaming) {
        if (phase == 0) {
            check_poison(attachments, violation);
            read_inputs(0, call.inputs.size(), attachments, false, violation);
        }
        if (phase == last) {
            // The input stays in its pages until the device computes: a page that is no longer
            // the one attached cannot be read for it.
            for (const auto& slice : call.inputs)
                if (!page_area(slice, attachments, violation)) r.failed = true;
        }
        // Plain output is computed only once, at the last phase, and not at all when anything
        // failed or compute is off.
        if (phase == last && compute && !r.failed)
            write_outputs(0, call.outputs.size(), attachments, violation);
        return;
    }
    const auto inputs = batch_ranges(call.input_batch_ends);
    const auto outputs = batch_ranges(call.output_batch_ends);
    const std::size_t batches_in = inputs.size();
    // Even phase 2k reads input batch k; inputs are read even with compute off, though then
    // nothing is written.
    if (phase % 2 == 0 && phase / 2 < batches_in)
        read_inputs(inputs[phase / 2].first, inputs[phase / 2].second, attachments, true,
                    violation);
    if (!compute) return;
    auto write = [&](std::size_t j) {
        if (r.written[j]) return;
        r.written[j] = true;
        write_outputs(outputs[j].first, outputs[j].second, attachments, violation);
    };
    // Output batch j is taken by the host in phase 2(I + j + 1), so it is written when the
    // phase before that is cleared; batches no phase takes are written before the last clear.
    if (phase % 2 == 1 && (phase - 1) / 2 >= batches_in) {
        // With 2 input batches and 2 output batches, phases 0 and 2 read the inputs, phase 5
        // writes output batch 0 for phase 6, and phase 7 writes batch 1 for phase 8.
        const std::size_t j = (phase - 1) / 2 - batches_in;
        if (j < outputs.size()) write(j);
    }
    // The last phase writes any batch no odd phase reached; the written flags keep a batch from
    // being written twice.
    if (phase == last)
        for (std::size_t j = 0; j < outputs.size(); ++j) write(j);
}

void HostCalls::read_inputs(std::size_t begin, std::size_t end, const Attachments& attachments,
                            bool copy, const ViolationSink& violation) {
    Running& r = *running_;
    // The range is clipped to the call's inputs, so batch ends beyond the input count read nothing
    // more.
    for (std::size_t i = begin; i < end && i < r.call->inputs.size(); ++i) {
        const auto& slice = r.call->inputs[i];
        const auto area = page_area(slice, attachments, violation);
        if (!area) continue;
        if (copy) {
            // The streaming form reuses the pages, so the device keeps what it read.
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(slice.size));
            if (!read_own(*area, bytes.data(), bytes.size())) {
                unreached("input slice", {*area, bytes.size()}, violation);
                continue;
            }
            // Kept by file offset, so a later slice at the same offsets overrides an earlier one,
            // as assign does.
            r.input.assign_kept(slice.file_offset, std::move(bytes));
            continue;
        }
        // The plain form leaves the input in its pages, where the device reads it again when
        // it computes; here it only reads it once through to see it is there.
        std::vector<std::uint8_t> chunk(std::min<std::uint64_t>(kChunk, slice.size));
        for (std::uint64_t at = 0; at < slice.size; at += kChunk) {
            const auto size =
                static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, slice.size - at));
            if (!read_own(*area + at, chunk.data(), size)) {
                unreached("input slice", {*area + at, size}, violation);
                break;
            }
        }
        // The piece is recorded even after a failed read; unreached has already marked the call
        // failed.
        r.input.assign_host(slice.file_offset, slice.file_offset + slice.size, *area);
    }
}

void HostCalls::write_outputs(std::size_t begin, std::size_t end, const Attachments& attachments,
                              const ViolationSink& violation) {
    Running& r = *running_;
    std::vector<std::uint8_t> chunk(kChunk);
    // Each chunk is computed at the slice's file offset plus its position, so an output byte is
    // the same wherever its slice sits in its page.
    for (std::size_t i = begin; i < end && i < r.call->outputs.size(); ++i) {
        const auto& slice = r.call->outputs[i];
        const auto area = page_area(slice, attachments, violation);
        if (!area) continue;
        for (std::uint64_t at = 0; at < slice.size; at += kChunk) {
            const std::size_t size =
                static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, slice.size - at));
            if (auto missed = reference_output(r.input, r.input_length, r.call->command, r.n,
                                               slice.file_offset + at, size, chunk.data())) {
                // Missing input ends all writing for this call; a failed write only skips the rest
                // of its slice.
                unreached("input", *missed, violation);
                return;
            }
            if (!write_own(*area + at, chunk.data(), size)) {
                unreached("output slice", {*area + at, size}, violation);
                break;
            }
        }
    }
}

// The call's line in calls.jsonl: what it received and what it answered, as digests.
std::string HostCalls::finish(bool computed, const ViolationSink& violation) {
    // A failed call gets an unfinished line and no digests.
    if (running_->failed) {
        const std::string line = unfinished_line(*running_);
        running_.reset();
        return line;
    }
    if (running_->too_large) {
        const Running& r = *running_;
        std::string line =
            RecordEntry()("n", r.n)("name", r.call->name)("command", r.call->command)(
                "form", r.streaming ? "streaming" : "plain")("phases", r.call->phases)(
                "completed", true)("calls_with_command", r.choices)("input_bytes", r.input_length)
                .null("input_sha256")("output_bytes", data_length(r.call->outputs))
                .null("output_sha256")("busy_ns", r.busy.count())
                .finish();
        running_.reset();
        return line;
    }
    const auto began = Clock::now();
    std::vector<std::uint8_t> chunk(kChunk);
    // The input is read once more for its digest: the host may have taken it away since.
    Sha256 input;
    // Hashes file offsets [0, input_length) with holes as zeros; host pieces are read again here,
    // so input that is unreachable by now makes the call unfinished.
    for (std::uint64_t at = 0; at < running_->input_length; at += kChunk) {
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, running_->input_length - at));
        if (auto missed = running_->input.copy(at, size, chunk.data())) {
            unreached("input", *missed, violation);
            const std::string line = unfinished_line(*running_);
            running_.reset();
            return line;
        }
        input.update(chunk.data(), size);
    }
    // The record is moved out now, since nothing after this point reports a failure.
    Running r = std::move(*running_);
    running_.reset();
    // The output as the host assembles it: every covered byte from the reference function,
    // the rest zero. Covered ranges are merged first.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;
    for (const auto& s : r.call->outputs)
        if (s.size > 0) covered.emplace_back(s.file_offset, s.file_offset + s.size);
    std::sort(covered.begin(), covered.end());
    Sha256 output;
    std::uint64_t at = 0;
    // Ranges are clipped to where hashing has reached: outputs [0,10), [5,20) and [30,40) hash
    // bytes 0-20 computed, 20-30 as zeros, and 30-40 computed.
    for (auto [begin, end] : covered) {
        begin = std::max(begin, at);
        if (begin >= end) continue;
        // The chunk holds reference output from the previous range, so it is zeroed before padding
        // the gap.
        std::memset(chunk.data(), 0, kChunk);
        for (; at < begin;) {
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, begin - at));
            output.update(chunk.data(), size);
            at += size;
        }
        for (; at < end;) {
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - at));
            (void)reference_output(r.input, r.input_length, r.call->command, r.n, at, size,
                                   chunk.data());
            output.update(chunk.data(), size);
            at += size;
        }
    }
    std::memset(chunk.data(), 0, kChunk);
    // Pads up to data_length, which only zero-size slices can place past the last covered end; at
    // then equals the output length recorded below.
    for (const std::uint64_t length = data_length(r.call->outputs); at < length;) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - at));
        output.update(chunk.data(), size);
        at += size;
    }
    r.busy += Clock::now() - began;
    RecordEntry line;
    line("n", r.n)("name", r.call->name)("command", r.call->command)(
        "form", r.streaming ? "streaming" : "plain")("phases", r.call->phases)("completed", true)(
        "calls_with_command", r.choices)("input_bytes", r.input_length)(
        "input_sha256", hex_digest(input))("output_bytes", at);
    // Without compute the device wrote no output, so only the output digest is null; the input is
    // still hashed.
    if (computed) {
        line("output_sha256", hex_digest(output));
    } else {
        line.null("output_sha256");
    }
    line("busy_ns", r.busy.count());
    return line.finish();
}

// noticed names the event that found the call unfinished; with no running call there is no
// violation.
std::optional<Violation> HostCalls::unfinished_violation(const std::string& noticed) const {
    if (!running_) return std::nullopt;
    const Running& r = *running_;
    return Violation{"call-unfinished",
                     "call " + r.call->name + " unfinished after " + std::to_string(r.next_phase) +
                         " of its " + std::to_string(r.call->phases) + " acknowledgements",
                     std::to_string(r.call->phases) + " acknowledgements",
                     std::to_string(r.next_phase) + " acknowledgements", noticed};
}

std::optional<std::string> HostCalls::unfinished() const {
    if (!running_) return std::nullopt;
    return unfinished_line(*running_);
}

// Unlike a finished line, this records how many acknowledgements arrived and carries no digests.
std::string HostCalls::unfinished_line(const Running& r) {
    return RecordEntry()("n", r.n)("name", r.call->name)("command", r.call->command)(
               "form", r.streaming ? "streaming" : "plain")("phases", r.call->phases)(
               "completed", false)("acknowledgements", r.next_phase)("busy_ns", r.busy.count())
        .finish();
}

}  // namespace zor::devsim
