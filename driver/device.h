#pragma once
// The open device node and the primitives every device operation is built from: 32-bit
// configuration-space accesses, kernel requests, the MPX mailbox and host buffer attachments.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "common/fs.h"
#include "common/mapping.h"
#include "driver/device_constants.h"
#include "driver/error.h"

namespace zor::driver {

template <class T>
using Result = std::expected<T, DriverError>;

// Records handed to the kernel driver: host byte order, natural alignment, no padding.
struct AttachBufferData {
    std::uint32_t index = 0;
    std::uint32_t size = 0;
    std::uint64_t address = 0;
};
static_assert(sizeof(AttachBufferData) == 16);

struct MailboxMessage {
    std::array<std::uint32_t, 5> words{};
};
static_assert(sizeof(MailboxMessage) == 20);

struct MailboxArgument {
    const MailboxMessage* sent = nullptr;
    MailboxMessage* received = nullptr;
};
static_assert(sizeof(MailboxArgument) == 16);

// Kernel request numbers (Linux ioctl encoding, type byte 0xED).
namespace request {
inline constexpr unsigned long attach_zor = 0xC008ED0A;
inline constexpr unsigned long set_zor_id = 0xC008ED0E;
inline constexpr unsigned long attach_host_buffer = 0xC008ED0B;
inline constexpr unsigned long detach_host_buffer = 0xC008ED0C;
inline constexpr unsigned long detach_all_host_buffers = 0x0000ED12;
inline constexpr unsigned long mpx_mailbox = 0xC008ED1F;
inline constexpr unsigned long stop_monitoring = 0x0000ED22;
inline constexpr unsigned long start_monitoring = 0x0000ED23;
inline constexpr unsigned long accumulate_errors = 0x0000ED24;
inline constexpr unsigned long notify_reset = 0x4004ED2D;
inline constexpr unsigned long set_secondary_zor_id = 0x4008ED2F;
}  // namespace request

// The open device node with its configuration space mapped. One owner; dropping it unmaps
// the configuration space and then closes the descriptor.
class Device {
  public:
    static Result<Device> open(std::string_view path);

    Device(Device&& other) noexcept = default;
    Device& operator=(Device&&) = delete;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device() = default;

    int fd() const { return fd_.get(); }

    // Configuration space: one volatile 32-bit access per call, never merged or reordered.
    Result<std::uint32_t> read_config(std::uint32_t offset) const;
    Result<void> write_config(std::uint32_t offset, std::uint32_t value);
    static Result<void> check_offset(std::uint32_t offset);

    // One MPX transaction: blocks until the MPX answers and returns its reply.
    Result<MailboxMessage> mailbox(const MailboxMessage& message);

    Result<void> attach_buffer(std::uint32_t index, const void* address, std::size_t size);
    // Detaching is best effort: its result is ignored, as it runs on release paths.
    void detach_buffer(std::uint32_t index);
    Result<void> detach_all_buffers();

    Result<void> ioctl_value(unsigned long request, unsigned long value, const char* operation);
    Result<void> ioctl_pointer(unsigned long request, void* argument, const char* operation);

    // Bringing the device to a known state and the HSP handshake registers.
    Result<void> initialize();
    Result<void> replay_configuration(std::span<const std::uint8_t> image);
    Result<void> clear_host_sync_marks();
    Result<void> write_sync_mark(std::uint32_t reg, std::uint32_t mark);
    Result<void> set_mark(std::uint32_t mark);
    Result<void> wait_mark(std::uint32_t reg, std::uint32_t expected,
                           std::chrono::nanoseconds timeout);
    Result<void> wait_autoloader(std::chrono::nanoseconds timeout);

  private:
    Device(fs::UniqueFd fd, Mapping config) : fd_(std::move(fd)), config_(std::move(config)) {}

    // Declared in this order so the configuration space is unmapped before the node closes.
    fs::UniqueFd fd_;
    Mapping config_;
};

// Page-aligned, zero-filled host memory with its pages backed up front, handed to the device.
// Faults a fresh anonymous mapping in ahead of its first use: one call into the kernel instead
// of a fault per page in the middle of a copy. Not in huge pages: where the system compacts
// memory to find them, the wait is long and unpredictable. False when the system refuses the
// memory.
bool fault_in(std::span<std::byte> memory);

class HostBuffer {
  public:
    static Result<HostBuffer> create(std::size_t size);

    HostBuffer(HostBuffer&& other) noexcept = default;
    HostBuffer& operator=(HostBuffer&&) = delete;
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
    ~HostBuffer() = default;

    std::uint8_t* data() const { return static_cast<std::uint8_t*>(pages_.data()); }
    std::size_t size() const { return pages_.size(); }
    std::span<const std::uint8_t> bytes() const { return {data(), size()}; }
    std::span<std::uint8_t> bytes_mut() { return {data(), size()}; }

  private:
    explicit HostBuffer(Mapping pages) : pages_(std::move(pages)) {}

    // Memory the device writes whatever the host's view of it: a const buffer still hands out
    // its pages for writing.
    mutable Mapping pages_;
};

// A host buffer attached to the device under `index`; detaches itself when dropped. Must not
// outlive the device, nor the memory it names.
class BufferAttachment {
  public:
    static Result<BufferAttachment> create(Device& device, std::uint32_t index, const void* address,
                                           std::size_t size);

    BufferAttachment(BufferAttachment&& other) noexcept;
    BufferAttachment& operator=(BufferAttachment&&) = delete;
    BufferAttachment(const BufferAttachment&) = delete;
    BufferAttachment& operator=(const BufferAttachment&) = delete;
    ~BufferAttachment();

    std::uint32_t index() const { return index_; }

  private:
    BufferAttachment(Device& device, std::uint32_t index) : device_(&device), index_(index) {}

    Device* device_;  // null once moved from
    std::uint32_t index_;
};

// Blocks every blockable signal on the calling thread for the rest of the process, so the
// driver's interrupt signals stay pending instead of interrupting device work.
Result<void> block_device_interrupt_signals();

// The little-endian u32 at `offset` of `bytes`, or Invalid "truncated data".
Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset);

}  // namespace zor::driver
