#pragma once
// The device's side of host exchange: the session start handshake and the host calls of the
// package the device runs, each computing the reference function into the host's pages.
//
// Reference function: with in' the call's input rebuilt from its input slices (bytes no slice
// covers are 0, a later slice wins where slices overlap), L its length and n the number of
// calls the device ran before in this session, output byte i (for every i an output slice
// covers) is
//     (L ? in'[i mod L] : 0) ^ (i mod 256) ^ (floor(i / 256) mod 256) ^ (command mod 256) ^ (n mod
//     256)

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devsim/config.h"
#include "devsim/secondary_loader.h"
#include "devsim/violation.h"
#include "package/records.h"

namespace zor::devsim {

// Host memory the device could not reach.
struct Unreached {
    std::uint64_t address = 0;
    std::size_t size = 0;
};

// A call's input as the device sees it: byte ranges of the input, each in host memory (plain
// form: the pages themselves, read again whenever the device needs them) or in the device's own
// memory (streaming form, whose pages the call reuses).
class CallInput {
  public:
    // [begin, end) of the input is at the program's `address`; later assignments win.
    void assign_host(std::uint64_t begin, std::uint64_t end, std::uint64_t address);
    // [begin, begin + bytes.size()) of the input is `bytes`, kept by the device.
    void assign_kept(std::uint64_t begin, std::vector<std::uint8_t> bytes);
    // Copies input bytes [from, from + size) to `out`, zero where nothing is assigned; the host
    // memory it could not read, if any.
    std::optional<Unreached> copy(std::uint64_t from, std::size_t size, std::uint8_t* out) const;

  private:
    struct Piece {
        std::uint64_t end;
        bool in_host;
        std::uint64_t at;  // the host address, or the kept bytes' address
    };
    void assign(std::uint64_t begin, std::uint64_t end, Piece piece);
    std::map<std::uint64_t, Piece> pieces_;
    std::deque<std::vector<std::uint8_t>> kept_;
};

// Output bytes [first, first + size) of the reference function into `out`; the host memory
// behind the input it could not read, if any.
std::optional<Unreached> reference_output(const CallInput& input, std::uint64_t input_length,
                                          std::uint32_t command, std::uint64_t n,
                                          std::uint64_t first, std::size_t size, std::uint8_t* out);

class HostCalls {
  public:
    using Attachments = std::map<std::uint32_t, Attachment>;

    explicit HostCalls(package::HostExchange tables);

    // What one acknowledgement on 0x3030 is to the device.
    struct Ack {
        enum class Kind { Outside, Start, Phase };
        Kind kind = Kind::Outside;
        std::string call;  // Phase: the call's name
        unsigned phase = 0;
        unsigned phases = 0;
        bool held = false;  // a fault keeps the device from ever clearing it
    };

    // A mark on 0x302C outside a load: the session's start handshake. A call still running is
    // cut short: its line is added to `calls`, and its violation noticed at the session start.
    void start_mark(const ViolationSink& violation, std::vector<std::string>& calls);
    // The acknowledgement the host just wrote; at the first of a call the command word is read.
    // A call whose phases were all acknowledged without it finishing (one was held) is given up
    // then, its line added to `calls`.
    Ack next_ack(const Attachments& attachments, const std::vector<HeldStep>& holds,
                 const ViolationSink& violation, std::vector<std::string>& calls);
    // The device's work for an acknowledgement, done before it is cleared. A finished call
    // adds its line to `calls`.
    void perform(const Ack& ack, const Attachments& attachments,
                 const std::vector<std::uint32_t>& attach_sequence, bool compute,
                 const ViolationSink& violation, std::vector<std::string>& calls);

    // The line of a call the device was still running when the session ended, if any.
    std::optional<std::string> unfinished() const;
    // The same call as a violation noticed at `noticed`.
    std::optional<Violation> unfinished_violation(const std::string& noticed) const;
    // Whether the session's start mark came and its acknowledgement has not yet.
    bool start_pending() const { return start_pending_; }
    bool started() const { return started_; }
    // The call the device is running, if any.
    std::optional<std::string> running_call() const {
        return running_ ? std::optional<std::string>(running_->call->name) : std::nullopt;
    }

  private:
    struct Running {
        const package::HostCall* call = nullptr;
        unsigned choices = 0;  // calls with this command and at least one phase
        unsigned next_phase = 0;
        std::uint64_t n = 0;
        bool streaming = false;
        std::uint64_t input_length = 0;
        CallInput input;
        std::vector<bool> written;  // output batches already written
        bool too_large = false;     // beyond what the device hashes: recorded, not hashed
        bool failed = false;        // host memory it needed could not be reached
        std::chrono::nanoseconds busy{0};
    };

    void check_start(const Attachments& attachments,
                     const std::vector<std::uint32_t>& attach_sequence,
                     const ViolationSink& violation) const;
    void run_phase(unsigned phase, const Attachments& attachments, bool compute,
                   const ViolationSink& violation);
    void read_inputs(std::size_t begin, std::size_t end, const Attachments& attachments, bool copy,
                     const ViolationSink& violation);
    void write_outputs(std::size_t begin, std::size_t end, const Attachments& attachments,
                       const ViolationSink& violation);
    std::optional<std::uint64_t> page_area(const package::HostSlice& slice,
                                           const Attachments& attachments,
                                           const ViolationSink& violation) const;
    void check_poison(const Attachments& attachments, const ViolationSink& violation);
    // Host memory the running call needed and could not reach: recorded, and the call will
    // not count as finished.
    void unreached(const std::string& what, const Unreached& where, const ViolationSink& violation);
    std::string finish(bool computed, const ViolationSink& violation);
    static std::string unfinished_line(const Running& r);
    std::optional<std::uint32_t> read_command_word(const Attachments& attachments) const;
    void consume_command_word(const Attachments& attachments) const;
    void start_call(const package::HostCall& call, unsigned choices,
                    const ViolationSink& violation);

    package::HostExchange tables_;
    // The device consumes the command word when a call finishes, writing a value no call has,
    // so an acknowledgement without a new command word shows. Only when no slice shares the
    // word's bytes, whose content then belongs to the call's data.
    bool command_word_private_ = false;
    std::uint32_t consumed_word_ = 0xFFFFFFFF;
    bool start_pending_ = false;
    bool started_ = false;
    std::uint64_t calls_run_ = 0;
    std::map<std::string, unsigned> invocations_;
    std::optional<Running> running_;
};

}  // namespace zor::devsim
