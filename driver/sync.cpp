// Bringing a freshly opened device to a known state, configuration images, and the HSP
// handshake registers through which host and device hand control back and forth.

#include <fmt/format.h>

#include <cstring>
#include <thread>

#include "common/log.h"
#include "driver/device.h"

namespace zor::driver {

namespace {

constexpr std::uint32_t kMpxResetRequest = 0x4078020E;
constexpr std::uint32_t kMpxReplyMask = 0xFFFF0000;
constexpr char kConfigMagic[8] = {'Z', 'O', 'R', 'C', 'F', 'G', '1', '\0'};
constexpr std::size_t kConfigHeaderBytes = 12;
constexpr std::chrono::microseconds kPollInterval{100};

bool is_hsp_register(std::uint32_t offset) {
    return offset == kHspMark || offset == kHspAcknowledge;
}

std::string hex_register(std::uint32_t offset) {
    return fmt::format("0x{:x}", offset);
}

}  // namespace

Result<void> Device::initialize() {
    log::info(log::target::driver, "initializing ZOR device");
    if (auto r = ioctl_value(request::stop_monitoring, 0, "stop monitoring"); !r) return r;
    MailboxMessage reset;
    reset.words = {kMpxResetRequest, 0, 0, 0, 0};
    auto reply = mailbox(reset);
    if (!reply) return std::unexpected(reply.error());
    if ((reply->words[0] & kMpxReplyMask) != (kMpxResetRequest & kMpxReplyMask))
        return std::unexpected(DriverError::invalid("unexpected MPX reset response"));
    if (auto r = ioctl_value(request::start_monitoring, 0, "start monitoring"); !r) return r;
    if (auto r = ioctl_value(request::accumulate_errors, 0, "accumulate errors"); !r) return r;
    if (auto r = ioctl_value(request::notify_reset, 0, "notify reset"); !r) return r;
    std::uint32_t secondary_id = 0;
    if (auto r =
            ioctl_pointer(request::set_secondary_zor_id, &secondary_id, "set secondary ZOR ID");
        !r)
        return r;
    log::info(log::target::driver, "ZOR device initialized");
    return {};
}

Result<void> Device::replay_configuration(std::span<const std::uint8_t> image) {
    if (image.size() < kConfigHeaderBytes ||
        std::memcmp(image.data(), kConfigMagic, sizeof kConfigMagic) != 0)
        return std::unexpected(DriverError::invalid("bad configuration image"));
    auto header_count = read_u32(image, 8);
    if (!header_count) return std::unexpected(header_count.error());
    const std::uint64_t count = *header_count;
    log::info(log::target::driver, "replaying device configuration", {{"register_writes", count}});
    if (image.size() != kConfigHeaderBytes + 8 * count)
        return std::unexpected(DriverError::invalid("bad configuration image size"));
    std::uint64_t skipped_host_sync_writes = 0;
    for (std::size_t index = 0; index < count; ++index) {
        auto offset_field = read_u32(image, kConfigHeaderBytes + 8 * index);
        auto value_field = read_u32(image, kConfigHeaderBytes + 8 * index + 4);
        if (!offset_field) return std::unexpected(offset_field.error());
        if (!value_field) return std::unexpected(value_field.error());
        const std::uint32_t offset = *offset_field;
        const std::uint32_t value = *value_field;
        // A captured image holds the handshake that was running when it was taken; replaying
        // it would fake a mark the device never raised.
        if (is_hsp_register(offset)) {
            ++skipped_host_sync_writes;
            continue;
        }
        if (auto r = write_config(offset, value); !r) return r;
    }
    if (auto r = clear_host_sync_marks(); !r) return r;
    log::debug(log::target::driver, "discarded captured HSP protocol writes",
               {{"skipped_host_sync_writes", skipped_host_sync_writes}});
    return {};
}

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
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(DriverError::timeout(fmt::format(
                "HSP register 0x{:x}: expected {}, observed {}", reg, expected, observed)));
        std::this_thread::sleep_for(kPollInterval);
    }
    log::trace(log::target::driver, "observed HSP mark",
               {{"register", hex_register(reg)}, {"observed", observed}});
    return {};
}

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
