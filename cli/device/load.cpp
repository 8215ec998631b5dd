/*
 * Handles load: it puts the package on the device, raises the command's own final mark, and
 * reports how many tiles the application has.
 */
#include <fmt/format.h>

#include "cli/device/device_load.h"
#include "cli/handlers.h"

namespace zor::cli {

HandlerResult run_load(const Load& command) {
    auto loaded =
        load_onto_device(command.package, command.configuration, command.bootloader, command.device,
                         [&command](const package::Application&) { return command.final_mark; });
    if (!loaded) return std::unexpected(loaded.error());
    fmt::print("tiles={} load=PASS\n", loaded->app.tiles.size());
    return {};
}

}  // namespace zor::cli
