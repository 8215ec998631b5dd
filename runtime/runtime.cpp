/*
 * Implements the runtime's steps over the driver. Each step stops at its first driver failure and
 * returns it wrapped in a RuntimeError, which keeps the driver error as its cause.
 */
#include "runtime/runtime.h"

namespace zor::runtime {

Result<Runtime> Runtime::open(std::string_view device_path,
                              std::span<const std::uint8_t> configuration) {
    // Blocking comes first, before any device exists, so a failure here leaves nothing to close.
    if (auto r = driver::block_device_interrupt_signals(); !r)
        return std::unexpected(RuntimeError(r.error()));
    auto device = driver::Device::open(device_path);
    if (!device) return std::unexpected(RuntimeError(device.error()));
    // On failure from here on, the device is dropped (unmapped and closed) on the way out.
    if (auto r = device->initialize(); !r) return std::unexpected(RuntimeError(r.error()));
    if (auto r = device->replay_configuration(configuration); !r)
        return std::unexpected(RuntimeError(r.error()));
    // The constructor moves the device into a heap allocation the runtime owns, so the device's
    // address survives later moves of the runtime.
    return Runtime(std::move(*device));
}

Result<void> Runtime::load(const package::Application& app,
                           std::span<const std::uint8_t> bootloader_elf, std::uint32_t final_mark,
                           const driver::LoadProgressFn& progress) {
    {
        // The loader lives in its own block, so it is destroyed before any configuration write
        // reaches the device.
        auto loader = driver::Loader::create(*device_, bootloader_elf);
        if (!loader) return std::unexpected(RuntimeError(loader.error()));
        if (auto r = loader->load(app, final_mark, progress); !r)
            return std::unexpected(RuntimeError(r.error()));
    }
    // The first failing write ends the load; the writes before it stay on the device.
    for (const auto& write : app.device_config_writes)
        if (auto r = device_->write_config(write.offset, write.value); !r)
            return std::unexpected(RuntimeError(r.error()));
    return {};
}

Result<driver::HostSession> Runtime::host_session(const package::Application& app) {
    auto session = driver::HostSession::create(*device_, app.host_exchange);
    if (!session) return std::unexpected(RuntimeError(session.error()));
    return std::move(*session);
}

}  // namespace zor::runtime
