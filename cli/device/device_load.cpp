#include "cli/device/device_load.h"

#include <span>

#include "cli/device/load_progress.h"
#include "cli/inputs.h"
#include "common/fs.h"
#include "common/input_file.h"

namespace zor::cli {

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::expected<LoadedDevice, Error> load_onto_device(
    const Path& package, const Path& configuration, const Path& bootloader,
    const std::string& device,
    const std::function<std::uint32_t(const package::Application&)>& final_mark) {
    auto app = read_package(package);
    if (!app) return std::unexpected(app.error());
    // Read before the device is opened, so a missing file leaves the device alone.
    auto config = fs::read_file(configuration);
    if (!config) return std::unexpected(Error(config.error()));
    auto runtime = runtime::Runtime::open(device, bytes_of(*config));
    if (!runtime) return std::unexpected(Error(runtime.error()));
    // Read, not mapped: the loader parses it while the device handshakes, and keeps a copy of
    // the one segment it installs.
    auto boot_file = InputFile::open(bootloader);
    if (!boot_file) return std::unexpected(Error(boot_file.error()));
    auto boot = boot_file->read_all();
    if (!boot) return std::unexpected(Error(boot.error()));
    {
        auto progress = LoadProgressLine::on_terminal();
        auto loaded = runtime->load(*app, bytes_of(*boot), final_mark(*app),
                                    progress ? progress->callback() : driver::LoadProgressFn{});
        if (!loaded) return std::unexpected(Error(loaded.error()));
    }
    return LoadedDevice{std::move(*app), std::move(*runtime)};
}

}  // namespace zor::cli
