#pragma once
// The steps load and host-run share: read the package and the configuration, bring the device
// up, read the bootloader and put the application on the device.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "cli/args.h"
#include "common/error.h"
#include "package/records.h"
#include "runtime/runtime.h"

namespace zor::cli {

// Members are released in reverse order: the runtime (device) before the application.
struct LoadedDevice {
    package::Application app;
    runtime::Runtime runtime;
};

// `final_mark` picks the mark to raise once the application is read.
std::expected<LoadedDevice, Error> load_onto_device(
    const Path& package, const Path& configuration, const Path& bootloader,
    const std::string& device,
    const std::function<std::uint32_t(const package::Application&)>& final_mark);

}  // namespace zor::cli
