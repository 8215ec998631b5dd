/*
 * Runs the load subcommand. It reads the package, reads the configuration and opens the device
 * runtime with it, then reads the bootloader. It loads the application up to the final mark given
 * on the command line, showing a progress line when on a terminal. On success it prints the
 * package's tile count.
 */
#include <fmt/format.h>

#include <optional>
#include <span>

#include "cli/handlers.h"
#include "cli/load_progress.h"
#include "common/fs.h"
#include "package/records.h"
#include "runtime/runtime.h"

namespace zor::cli {

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

HandlerResult run_load(const Load& command) {
    // Held in an optional so the parse can sit in a block that closes the file while the
    // application stays alive.
    std::optional<package::Application> app;
    {
        auto file = fs::open_read(command.package);
        if (!file) return std::unexpected(Error(file.error()));
        auto read = package::Application::read(file->get());
        if (!read) return std::unexpected(Error(read.error()));
        app.emplace(std::move(*read));
    }
    // Read before the device is opened, so a missing file leaves the device alone.
    auto configuration = fs::read_file(command.configuration);
    if (!configuration) return std::unexpected(Error(configuration.error()));
    auto runtime = runtime::Runtime::open(command.device, bytes_of(*configuration));
    if (!runtime) return std::unexpected(Error(runtime.error()));
    auto bootloader = fs::read_file(command.bootloader);
    if (!bootloader) return std::unexpected(Error(bootloader.error()));
    {
        auto progress = LoadProgressLine::on_terminal();
        auto loaded = runtime->load(*app, bytes_of(*bootloader), command.final_mark,
                                    progress ? progress->callback() : driver::LoadProgressFn{});
        if (!loaded) return std::unexpected(Error(loaded.error()));
    }
    // The count is the number of tiles in the package read above.
    fmt::print("tiles={} load=PASS\n", app->tiles.size());
    return {};
}

}  // namespace zor::cli
