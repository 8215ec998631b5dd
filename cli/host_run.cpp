/*
 * Runs host-run. It reads the package and configuration, opens the device runtime with the
 * configuration, reads the bootloader and loads the application up to the package's startup mark.
 * It then opens a host session and invokes each named call in command-line order. A call's input
 * comes from its --input file when one is given, otherwise it is empty. Its output is written to
 * its --output file, and output with no such file is an error. The first failure ends the run with
 * that error; success prints one summary line.
 */
#include <fmt/format.h>

#include <map>
#include <optional>
#include <span>
#include <string>

#include "cli/handlers.h"
#include "cli/host_input.h"
#include "cli/load_progress.h"
#include "common/fs.h"
#include "common/text.h"
#include "package/records.h"
#include "runtime/runtime.h"

namespace zor::cli {

namespace {

// A view over the string's bytes, valid only while that string lives; the strings viewed here are
// locals that outlive the device calls using them.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Name → path in command-line order, so a name given twice keeps its last path.
std::map<std::string, Path, std::less<>> path_map(
    const std::vector<std::pair<std::string, Path>>& pairs) {
    std::map<std::string, Path, std::less<>> paths;
    // For --input a=x --input a=y the second insert_or_assign overwrites, so the map holds a→y.
    for (const auto& [name, path] : pairs) paths.insert_or_assign(name, path);
    return paths;
}

}  // namespace

HandlerResult run_host_run(const HostRun& command) {
    // Released in reverse order on every way out: session, runtime (device), application.
    std::optional<package::Application> app;
    {
        // The file handle is scoped to this block, so it is released once the package is parsed
        // into `app`.
        auto file = fs::open_read(command.package);
        if (!file) return std::unexpected(Error(file.error()));
        auto read = package::Application::read(file->get());
        if (!read) return std::unexpected(Error(read.error()));
        app.emplace(std::move(*read));
    }
    auto configuration = fs::read_file(command.configuration);
    if (!configuration) return std::unexpected(Error(configuration.error()));
    // The device is opened only after the package and configuration were read, so a bad package or
    // missing configuration never opens it.
    auto runtime = runtime::Runtime::open(command.device, bytes_of(*configuration));
    if (!runtime) return std::unexpected(Error(runtime.error()));
    auto bootloader = fs::read_file(command.bootloader);
    if (!bootloader) return std::unexpected(Error(bootloader.error()));
    {
        // on_terminal may give no line; then an empty callback is passed and load reports no
        // progress. The line object is destroyed at the end of this block, before the session
        // starts.
        auto progress = LoadProgressLine::on_terminal();
        // The mark comes from the package's host exchange, unlike load, which takes it from the
        // command line.
        auto loaded = runtime->load(*app, bytes_of(*bootloader), app->host_exchange.startup_mark,
                                    progress ? progress->callback() : driver::LoadProgressFn{});
        if (!loaded) return std::unexpected(Error(loaded.error()));
    }
    const auto inputs = path_map(command.input);
    const auto outputs = path_map(command.output);
    auto session = runtime->host_session(*app);
    if (!session) return std::unexpected(Error(session.error()));
    if (auto r = session->start(); !r) return std::unexpected(Error(r.error()));
    for (const std::string& name : command.calls) {
        // The output stays in the session until its next call.
        std::span<const std::uint8_t> output;
        // `run` stores invoke's span in `output`, because with_input_file returns only success or
        // an error, not the bytes.
        auto run = [&](std::span<const std::uint8_t> input) -> std::expected<void, Error> {
            auto result = session->invoke(name, input);
            if (!result) return std::unexpected(Error(result.error()));
            output = *result;
            return {};
        };
        auto input = inputs.find(name);
        // A call without --input gets an empty span and no file is opened. With one, a file
        // shortened during the call fails the run even when invoke succeeded.
        auto ran = input != inputs.end() ? with_input_file(input->second, run) : run({});
        // Already an Error, so it is passed on unchanged.
        if (!ran) return std::unexpected(ran.error());
        if (auto path = outputs.find(name); path != outputs.end()) {
            // Written whole or not at all; the outputs of earlier calls stay written.
            if (auto w = fs::write_file_atomic(path->second, std::as_bytes(output)); !w)
                return std::unexpected(Error(w.error()));
        } else if (!output.empty()) {
            // An empty output needs no --output; a non-empty one with nowhere to go is refused
            // rather than dropped.
            return std::unexpected(Error::msg(fmt::format(
                "call {} produced output without --output {}=PATH", text::quoted(name), name)));
        }
    }
    // The count is the number of calls as given, repeats included, since each entry was invoked
    // once.
    fmt::print("calls={} hostRun=PASS\n", command.calls.size());
    return {};
}

}  // namespace zor::cli
