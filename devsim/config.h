#pragma once
// What the simulated device answers for and which faults it plays, from the environment
// (ZOR_DEVSIM_NODE, ZOR_DEVSIM_RECORD, ZOR_DEVSIM_FAULTS, ZOR_DEVSIM_PACKAGE) or set directly
// by tests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zor::devsim {

// One request that fails with `error` on its `use`-th issue (counted from 1).
struct RequestFailure {
    unsigned long request = 0;
    int error = 0;
    unsigned use = 1;
};

// A register that keeps `value` whenever the host writes it back to 0.
struct StuckRegister {
    std::uint32_t offset = 0;
    std::uint32_t value = 1;
};

// From the `mark`-th mark (counted from 1) written to `offset` on, the device clears none.
struct HeldMark {
    std::uint32_t offset = 0;
    unsigned mark = 1;
};

// Once the host has seen the device clear its `after`-th mark on `offset` (counted from 1; seen
// in a read of its own, not the read-back of its write), the register reads `value` for good,
// whatever the host writes. With `after` 0 it is raised as soon as the host has cleared it
// (its write of 0 and the read that checks it), before any mark is written there.
struct RaisedRegister {
    std::uint32_t offset = 0;
    std::uint32_t value = 1;
    unsigned after = 1;
};

// A mark of the loader's or the host session's protocol the device never clears.
struct HeldStep {
    enum class Kind { Batch, Sentinel, Final, Phase };
    Kind kind = Kind::Batch;
    unsigned index = 0;  // the batch (from 0), or the phase (from 0) of `call`
    std::string call;    // Phase: the call's name; its first invocation is held
    bool operator==(const HeldStep&) const = default;
};

struct Faults {
    std::optional<std::uint32_t> mpx_reply;  // first word of the MPX reset reply
    std::vector<RequestFailure> failures;
    int open_error = 0;  // errno of a failing open of the node, 0: opens
    int mmap_error = 0;  // errno of a failing mapping of the configuration space
    std::vector<StuckRegister> stuck;
    std::vector<HeldMark> held;
    std::vector<RaisedRegister> raised;
    std::vector<HeldStep> holds;
    bool autoloader_busy = false;           // busy from the start and for good
    std::vector<unsigned> autoloader_runs;  // runs (from 1) that never finish
    bool compute = true;                    // false: host calls write no output
    std::chrono::microseconds delay{0};     // before each answer the device owes the host
};

struct Config {
    std::string node = "/dev/zor0";
    std::string record_dir;  // empty: nothing is written
    std::string package;     // the package whose host calls the device runs; empty: none
    Faults faults;
};

// Parses a comma-separated fault list:
//   mpx-reply=WORD  fail=REQUEST:ERRNO[@N]  open=ERRNO  mmap=ERRNO  stuck=REGISTER[:VALUE]
//   hold-mark=REGISTER[@N]  autoloader-busy[@N]  delay=DURATION (us, ms or s)
//   raise=REGISTER:VALUE[@N]  hold=batch:K  hold=sentinel  hold=final  hold=phase:NAME:P
//   compute=none
// REQUEST is a request name (attach-zor, set-zor-id, ...) or number; ERRNO a name (EIO) or
// number. The error text names the item that was not understood.
std::expected<Faults, std::string> parse_faults(std::string_view text);

// The configuration from the environment (ZOR_DEVSIM_PACKAGE names the package).
std::expected<Config, std::string> config_from_environment();

// The request a name or number stands for, and the name the device logs it under.
std::optional<unsigned long> request_number(std::string_view name);
const char* request_name(unsigned long number);

// errno names both ways.
std::optional<int> errno_number(std::string_view name);
std::string errno_name(int error);

}  // namespace zor::devsim
