// Bringing a freshly opened device to a known state: the reset sequence, then the replay of a
// captured configuration image.

#include <cstring>

#include "common/log.h"
#include "driver/device.h"

namespace zor::driver {

namespace {

// An image's first 8 bytes must equal these, terminator included, because replay_configuration
// compares all sizeof kConfigMagic bytes.
constexpr char kConfigMagic[8] = {'Z', 'O', 'R', 'C', 'F', 'G', '1', '\0'};
// 8 magic bytes, then a 4-byte register-write count read at offset 8.
constexpr std::size_t kConfigHeaderBytes = 12;

}  // namespace

// Each step returns at its first failure, leaving the device as the last successful request left
// it. The mailbox reply is checked before monitoring starts again.
Result<void> Device::initialize() {
    log::info(log::target::driver, "initializing ZOR device");
    if (auto r = ioctl_value(request::stop_monitoring, 0, "stop monitoring"); !r) return r;
    MailboxMessage reset;
    reset.words = {kMpxResetRequest, 0, 0, 0, 0};
    auto reply = mailbox(reset);
    if (!reply) return std::unexpected(reply.error());
    // Only the bits under kMpxReplyMask are compared, so the reply may differ from the request
    // outside them.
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
    // Widened to 64 bits so that 12 + 8 * count cannot wrap: a count of 0xFFFFFFFF asks for
    // 34359738372 bytes and is refused by the size check.
    const std::uint64_t count = *header_count;
    // Logged before the size check, so a refused image still shows the count it claimed.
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
    // Reached only when every record was written; a failed write returns first and the marks stay
    // as they were.
    if (auto r = clear_host_sync_marks(); !r) return r;
    log::debug(log::target::driver, "discarded captured HSP protocol writes",
               {{"skipped_host_sync_writes", skipped_host_sync_writes}});
    return {};
}

}  // namespace zor::driver
