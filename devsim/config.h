#pragma once
// What the simulated device answers for and which faults it plays, from the environment
// (ZOR_DEVSIM_NODE, ZOR_DEVSIM_RECORD, ZOR_DEVSIM_FAULTS) or set directly by tests.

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

struct Faults {
    std::optional<std::uint32_t> mpx_reply;  // first word of the MPX reset reply
    std::vector<RequestFailure> failures;
    int open_error = 0;  // errno of a failing open of the node, 0: opens
    int mmap_error = 0;  // errno of a failing mapping of the configuration space
    std::vector<StuckRegister> stuck;
    std::vector<HeldMark> held;
    bool autoloader_busy = false;
    std::chrono::microseconds delay{0};  // before each answer the device owes the host
};

struct Config {
    std::string node = "/dev/zor0";
    std::string record_dir;  // empty: nothing is written
    Faults faults;
};

// Parses a comma-separated fault list:
//   mpx-reply=WORD  fail=REQUEST:ERRNO[@N]  open=ERRNO  mmap=ERRNO  stuck=REGISTER[:VALUE]
//   hold-mark=REGISTER[@N]  autoloader-busy  delay=DURATION (us, ms or s)
// REQUEST is a request name (attach-zor, set-zor-id, ...) or number; ERRNO a name (EIO) or
// number. The error text names the item that was not understood.
std::expected<Faults, std::string> parse_faults(std::string_view text);

// The configuration from the environment.
std::expected<Config, std::string> config_from_environment();

// The request a name or number stands for, and the name the device logs it under.
std::optional<unsigned long> request_number(std::string_view name);
const char* request_name(unsigned long number);

// errno names both ways.
std::optional<int> errno_number(std::string_view name);
std::string errno_name(int error);

}  // namespace zor::devsim
