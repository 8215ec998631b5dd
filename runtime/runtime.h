#pragma once
// The runtime facade the device commands use: it owns the open device and offers the steps a
// command needs, in order: bring the device up, put an application on it, and start a
// host-exchange session with it.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "driver/device.h"
#include "driver/host_session.h"
#include "driver/loader.h"
#include "package/records.h"
#include "runtime/error.h"

namespace zor::runtime {

template <class T>
using Result = std::expected<T, RuntimeError>;

class Runtime {
  public:
    // Blocks the device's interrupt signals, opens and initializes the device and replays the
    // configuration image into it. A failure after the open closes the device again.
    static Result<Runtime> open(std::string_view device_path,
                                std::span<const std::uint8_t> configuration);

    // Sessions hold a reference to the device, so the device stays where it is when the
    // runtime moves: a session taken before the move still reaches it after.
    Runtime(Runtime&&) noexcept = default;
    Runtime& operator=(Runtime&&) = delete;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Installs the bootloader from `bootloader_elf`, loads the application with `final_mark`
    // (0: the number of loader batches), then applies the application's configuration writes
    // in order. `progress`, when given, is told how the load advances.
    Result<void> load(const package::Application& app, std::span<const std::uint8_t> bootloader_elf,
                      std::uint32_t final_mark, const driver::LoadProgressFn& progress = {});

    // A host-exchange session over a copy of the application's host tables, on this runtime's
    // device; nothing is attached until it starts. It must not outlive the runtime.
    Result<driver::HostSession> host_session(const package::Application& app);

    driver::Device& device() { return *device_; }

  private:
    explicit Runtime(driver::Device device)
        : device_(std::make_unique<driver::Device>(std::move(device))) {}

    // Null only in a moved-from runtime, which is then only destroyed.
    std::unique_ptr<driver::Device> device_;
};

}  // namespace zor::runtime
