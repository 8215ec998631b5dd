#pragma once
// The host side of a running application's host exchange: the host pages laid out in one
// arena and attached to the device, the start-up handshake, and host calls run one at a time
// by writing their command word and pacing the device through their phases.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/device.h"
#include "driver/host_transfer.h"
#include "package/records.h"

namespace zor::driver {

class HostSession {
  public:
    // Lays out the pages (each at the next multiple of the system page size, in table order)
    // in one zero-filled, pre-faulted arena. Nothing is attached yet. The session must not
    // outlive `device`.
    static Result<HostSession> create(Device& device, package::HostExchange protocol);

    HostSession(HostSession&& other) noexcept;
    HostSession& operator=(HostSession&&) = delete;
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;
    // Detaches the attached pages, last first, then unmaps the arena. No handshake.
    ~HostSession();

    // Attaches the pages in attach order and completes the start-up handshake.
    Result<void> start();

    // Runs the call named `name` with `input` and returns its output bytes, which stay valid
    // until the session's next call. Calls whose slices share page storage run streaming.
    Result<std::span<const std::uint8_t>> invoke(std::string_view name,
                                                 std::span<const std::uint8_t> input);

    // Has the output memory of the largest of the named calls allocated and faulted in now,
    // off the path of the calls. Only a head start: a name that is no call, or memory that
    // cannot be had, is left for the call itself to report.
    void reserve_output(std::span<const std::string> names);

    // The plain form in its steps: fill the inputs, poison the outputs and write the command
    // word; then run the phases and collect.
    Result<package::HostCall> prepare(std::string_view name, std::span<const std::uint8_t> input);
    Result<void> write_command(const package::HostCall& call);
    Result<std::span<const std::uint8_t>> drive(const package::HostCall& call);
    Result<void> drive_handshake(const package::HostCall& call);
    Result<void> acknowledge_device();
    // The call's output: a streaming call's partly captured output completed, or else every
    // output slice copied out of the pages.
    Result<std::span<const std::uint8_t>> collect(const package::HostCall& call);

    // The streaming form: input and output batches moved in the even phases. Returns the call,
    // whose remaining output `collect` takes.
    Result<package::HostCall> invoke_streaming_deferred(std::string_view name,
                                                        std::span<const std::uint8_t> input);

    const HostPageMap& pages() const { return pages_; }
    const HostBuffer& storage() const { return storage_; }
    const std::vector<std::uint32_t>& attached_pages() const { return attached_pages_; }
    std::size_t reserved_output_bytes() const { return output_.capacity(); }

    // How long each HSP wait lasts; 10 seconds unless a test wants to see a time-out sooner.
    void set_mark_timeout(std::chrono::nanoseconds timeout) { mark_timeout_ = timeout; }

  private:
    HostSession(Device& device, package::HostExchange protocol, HostBuffer storage,
                HostPageMap pages)
        : device_(device),
          protocol_(std::move(protocol)),
          storage_(std::move(storage)),
          pages_(std::move(pages)) {}

    // Detaches everything the device has attached, then attaches the pages; a failed attachment
    // detaches the pages attached before it.
    Result<void> attach();
    Result<void> check_attached() const;
    Result<const package::HostCall*> find_call(std::string_view name) const;
    Result<void> check_streaming_schedule(const package::HostCall& call) const;
    Result<void> wait_device_ready();
    Result<void> wait_phase_done(const package::HostCall& call, std::uint32_t phase);
    void detach_attached();

    // Borrowed: the session must not outlive it. A moved-from session has nothing attached,
    // so its drop never reaches the device.
    Device& device_;
    package::HostExchange protocol_;
    HostBuffer storage_;
    HostPageMap pages_;
    std::vector<std::uint32_t> attached_pages_;
    OutputBytes output_;
    // Set while a streaming call is between its phases and its collection: how many of its
    // output slices are already in output_.
    std::optional<std::size_t> streamed_output_;
    std::chrono::nanoseconds mark_timeout_ = std::chrono::seconds(10);
};

}  // namespace zor::driver
