// The HSP handshake registers through which host and device hand control back and forth,
// and the wait for the hardware autoloader.

#include <fmt/format.h>

#include <thread>

#include "common/log.h"
#include "driver/device.h"

namespace zor::driver {

namespace {

// Both polling loops sleep this long between reads, so a wait can run past its deadline by up to
// one interval plus the time of one read.
constexpr std::chrono::microseconds kPollInterval{100};

// Gives lowercase hex with a 0x prefix, for example 0x302c, so log fields match the hex in the
// error messages.
std::string hex_register(std::uint32_t offset) {
    return fmt::format("0x{:x}", offset);
}

}  // namespace

// The mark register is cleared before the acknowledge register, and the loop returns at the first
// one whose read-back is not clear, so the second is never written in that case. Only the low 16
// bits are checked: a read-back of 0x10000 passes, while 0x2FFFF fails and reports 65535.
Result<void> Device::clear_host_sync_marks() {
    for (std::uint32_t reg : {kHspMark, kHspAcknowledge}) {
        if (auto r = write_config(reg, 0); !r) return r;
        auto observed = read_config(reg);
        if (!observed) return std::unexpected(observed.error());
        if ((*observed & 0xFFFF) != 0)
            return std::unexpected(DriverError::invalid(fmt::format(
                "HSP register 0x{:x} did not clear: observed {}", reg, *observed & 0xFFFF)));
    }
    return {};
}

Result<void> Device::write_sync_mark(std::uint32_t reg, std::uint32_t mark) {
    // The range check comes before the register check, so a call with both a bad register and a
    // bad mark reports the range error. Neither check touches the device.
    if (mark > 0xFFFF) return std::unexpected(DriverError::invalid("HSP mark out of range"));
    if (!is_hsp_register(reg))
        return std::unexpected(DriverError::invalid(
            fmt::format("0x{:x} is not an HSP synchronization control register", reg)));
    if (auto r = write_config(reg, mark); !r) return r;
    // The read-back pushes the posted write out to the device before the caller goes on.
    if (auto r = read_config(reg); !r) return std::unexpected(r.error());
    return {};
}

Result<void> Device::set_mark(std::uint32_t mark) {
    return write_sync_mark(kHspMark, mark);
}

// The value is compared before the deadline is checked, so a zero timeout still makes one read and
// succeeds if the mark is already there. Because observed is masked to 16 bits, an expected value
// above 0xFFFF can never match and always ends in a timeout. A failed read ends the wait at once,
// whatever time is left.
Result<void> Device::wait_mark(std::uint32_t reg, std::uint32_t expected,
                               std::chrono::nanoseconds timeout) {
    log::trace(
        log::target::driver, "waiting for HSP mark",
        {{"register", hex_register(reg)},
         {"expected", expected},
         {"timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()}});
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint32_t observed = 0;
    for (;;) {
        auto value = read_config(reg);
        if (!value) return std::unexpected(value.error());
        observed = *value & 0xFFFF;
        if (observed == expected) break;
        // The timeout error reports the last masked value read, which helps tell a stuck device
        // from a wrong expected value.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(DriverError::timeout(fmt::format(
                "HSP register 0x{:x}: expected {}, observed {}", reg, expected, observed)));
        std::this_thread::sleep_for(kPollInterval);
    }
    log::trace(log::target::driver, "observed HSP mark",
               {{"register", hex_register(reg)}, {"observed", observed}});
    return {};
}

// Uses the same loop as wait_mark, with a clear busy bit as the exit. A zero timeout still reads
// the status once.
Result<void> Device::wait_autoloader(std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto status = read_config(kAutoloaderStatus);
        if (!status) return std::unexpected(status.error());
        if ((*status & kAutoloaderBusy) == 0) return {};
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(DriverError::timeout("hardware autoloader"));
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace zor::driver
