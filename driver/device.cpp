/*
 * Opens the device node, maps its configuration space and binds to the device through two kernel
 * requests. It provides bounds-checked volatile 32-bit configuration accesses, ioctl wrappers that
 * turn a nonzero return into an error, the mailbox request, and buffer attach and detach. It also
 * makes prefaulted anonymous host buffers and reads little-endian words. Device::open creates the
 * descriptor and mapping before any request, then moves both into a Device, so a later failing
 * request releases them when the Device is dropped. BufferAttachment pairs a Device with an index
 * and detaches that index on destruction unless it was moved from.
 */
#include "driver/device.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "common/little_endian.h"
#include "common/log.h"

namespace zor::driver {

Result<Device> Device::open(std::string_view path) {
    log::info(log::target::driver, "opening ZOR device", {{"path", path}});
    // The path becomes a C string, which would end at an embedded NUL and so name a different
    // file.
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(DriverError::invalid("NUL in path"));
    const std::string c_path(path);
    fs::UniqueFd fd(::open(c_path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(io_error("open ZOR device"));
    auto config = Mapping::map(kConfigBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get());
    if (!config)
        return std::unexpected(DriverError::io("map configuration BAR", config.error().code()));
    // From here the device owns the mapping and the descriptor: any failure releases both.
    Device device(std::move(fd), std::move(*config));
    // Both requests pass the value 0; if either fails, returning drops `device`, which unmaps the
    // configuration space and then closes the node.
    if (auto r = device.ioctl_value(request::attach_zor, 0, "attach ZOR"); !r)
        return std::unexpected(r.error());
    if (auto r = device.ioctl_value(request::set_zor_id, 0, "set ZOR ID"); !r)
        return std::unexpected(r.error());
    log::info(log::target::driver, "ZOR device attached", {{"path", path}});
    return device;
}

Result<void> Device::check_offset(std::uint32_t offset) {
    // An offset must be a multiple of 4 and no greater than kLastConfigOffset: 0x3030 passes,
    // 0x3032 fails, and so does any offset past the last one.
    if (offset % 4 != 0 || offset > kLastConfigOffset)
        return std::unexpected(
            DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
    return {};
}

Result<std::uint32_t> Device::read_config(std::uint32_t offset) const {
    if (auto r = check_offset(offset); !r) return std::unexpected(r.error());
    // Volatile makes each call exactly one 32-bit load; the simulator's trap accepts only a single
    // aligned 32-bit access.
    return *reinterpret_cast<const volatile std::uint32_t*>(
        static_cast<const std::uint8_t*>(config_.data()) + offset);
}

Result<void> Device::write_config(std::uint32_t offset, std::uint32_t value) {
    if (auto r = check_offset(offset); !r) return r;
    *reinterpret_cast<volatile std::uint32_t*>(static_cast<std::uint8_t*>(config_.data()) +
                                               offset) = value;
    return {};
}

Result<MailboxMessage> Device::mailbox(const MailboxMessage& message) {
    MailboxMessage reply;
    // The kernel reads `message` and writes the answer through these two pointers; `reply` starts
    // zero-filled.
    MailboxArgument argument{&message, &reply};
    if (auto r = ioctl_pointer(request::mpx_mailbox, &argument, "MPX mailbox transaction"); !r)
        return std::unexpected(r.error());
    return reply;
}

Result<void> Device::attach_buffer(std::uint32_t index, const void* address, std::size_t size) {
    // The size goes into a 32-bit field, so anything above 4294967295 is refused rather than
    // truncated; zero is refused on the next line.
    if (size > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(DriverError::invalid("host buffer too large"));
    if (size == 0) return std::unexpected(DriverError::invalid("empty host buffer"));
    AttachBufferData data{index, static_cast<std::uint32_t>(size),
                          reinterpret_cast<std::uintptr_t>(address)};
    return ioctl_pointer(request::attach_host_buffer, &data, "attach host buffer");
}

void Device::detach_buffer(std::uint32_t index) {
    (void)::ioctl(fd_.get(), request::detach_host_buffer, static_cast<unsigned long>(index));
}

Result<void> Device::detach_all_buffers() {
    return ioctl_value(request::detach_all_host_buffers, 0, "detach all host buffers");
}

Result<void> Device::ioctl_value(unsigned long req, unsigned long value, const char* operation) {
    if (::ioctl(fd_.get(), req, value) != 0) return std::unexpected(io_error(operation));
    return {};
}

Result<void> Device::ioctl_pointer(unsigned long req, void* argument, const char* operation) {
    if (::ioctl(fd_.get(), req, argument) != 0) return std::unexpected(io_error(operation));
    return {};
}

bool fault_in(std::span<std::byte> memory) {
    if (memory.empty()) return true;
    // One call backs every page writable; any error but EINVAL, such as a lack of memory, is
    // reported as failure.
    if (::madvise(memory.data(), memory.size(), MADV_POPULATE_WRITE) == 0) return true;
    // A kernel that cannot populate on request gets the pages touched instead.
    if (errno != EINVAL) return false;
    // Writing a zero into one byte per page makes the kernel back that page and keeps the content
    // zero; 10000 bytes with 4096-byte pages touches offsets 0, 4096 and 8192.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t at = 0; at < memory.size(); at += page)
        static_cast<volatile std::byte*>(memory.data())[at] = std::byte{0};
    return true;
}

Result<HostBuffer> HostBuffer::create(std::size_t size) {
    // Anonymous pages start zeroed, which is the buffer's promised content.
    auto pages = Mapping::map(size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    if (!pages)
        return std::unexpected(
            DriverError::io("allocate pinned host buffer", pages.error().code()));
    // errno still holds the error from madvise, since fault_in returns false only right after that
    // call fails.
    if (!fault_in(pages->writable_bytes()))
        return std::unexpected(DriverError::io("allocate pinned host buffer", errno));
    return HostBuffer(std::move(*pages));
}

Result<BufferAttachment> BufferAttachment::create(Device& device, std::uint32_t index,
                                                  const void* address, std::size_t size) {
    if (auto r = device.attach_buffer(index, address, size); !r) return std::unexpected(r.error());
    return BufferAttachment(device, index);
}

BufferAttachment::BufferAttachment(BufferAttachment&& other) noexcept
    : device_(other.device_), index_(other.index_) {
    // With the source's device pointer nulled, its destructor does not detach the same index a
    // second time.
    other.device_ = nullptr;
}

BufferAttachment::~BufferAttachment() {
    if (device_ != nullptr) device_->detach_buffer(index_);
}

Result<void> block_device_interrupt_signals() {
    sigset_t all;
    if (sigfillset(&all) != 0) return std::unexpected(io_error("block device interrupt signals"));
    // pthread_sigmask reports its error as the result, not through errno.
    if (int rc = pthread_sigmask(SIG_BLOCK, &all, nullptr); rc != 0)
        return std::unexpected(DriverError::io("block device interrupt signals", rc));
    return {};
}

Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // Comparing by subtraction keeps offset + 4 from overflowing: with 6 bytes, offset 3 leaves 3
    // and is refused, and offset 7 is refused before the subtraction could wrap.
    if (offset > bytes.size() || bytes.size() - offset < 4)
        return std::unexpected(DriverError::invalid("truncated data"));
    return le::load<std::uint32_t>(bytes.data() + offset);
}

}  // namespace zor::driver
