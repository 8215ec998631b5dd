#include <fmt/format.h>

#include <map>
#include <span>
#include <string>

#include "cli/device/device_load.h"
#include "cli/handlers.h"
#include "cli/inputs.h"
#include "cli/output_target.h"
#include "common/fs.h"
#include "common/text.h"
#include "package/records.h"

namespace zor::cli {

namespace {

// Name → path in command-line order, so a name given twice keeps its last path.
std::map<std::string, Path, std::less<>> path_map(
    const std::vector<std::pair<std::string, Path>>& pairs) {
    std::map<std::string, Path, std::less<>> paths;
    for (const auto& [name, path] : pairs) paths.insert_or_assign(name, path);
    return paths;
}

// Refuses, before the device is touched, an --output that would overwrite one of the files the
// run reads.
std::expected<void, Error> refuse_outputs_over_inputs(const HostRun& command) {
    std::vector<Path> inputs = {command.package, command.bootloader, command.configuration};
    for (const auto& [name, path] : command.input) inputs.push_back(path);
    for (const auto& [name, path] : command.output) {
        if (auto r = refuse_output_over_input(path, inputs); !r) return r;
    }
    return {};
}

}  // namespace

HandlerResult run_host_run(const HostRun& command) {
    if (auto r = refuse_outputs_over_inputs(command); !r) return std::unexpected(r.error());
    // Released in reverse order on every way out: session, runtime (device), application.
    auto loaded = load_onto_device(
        command.package, command.configuration, command.bootloader, command.device,
        [](const package::Application& app) { return app.host_exchange.startup_mark; });
    if (!loaded) return std::unexpected(loaded.error());
    const package::Application& app = loaded->app;
    const auto inputs = path_map(command.input);
    const auto outputs = path_map(command.output);
    auto session = loaded->runtime.host_session(app);
    if (!session) return std::unexpected(Error(session.error()));
    // The outputs' memory is faulted in here, not inside the first call.
    session->reserve_output(command.calls);
    if (auto r = session->start(); !r) return std::unexpected(Error(r.error()));
    for (const std::string& name : command.calls) {
        // The output stays in the session until its next call.
        std::span<const std::uint8_t> output;
        auto run = [&](std::span<const std::uint8_t> input) -> std::expected<void, Error> {
            auto result = session->invoke(name, input);
            if (!result) return std::unexpected(Error(result.error()));
            output = *result;
            return {};
        };
        auto input = inputs.find(name);
        auto ran = input != inputs.end() ? with_input_file(input->second, run) : run({});
        if (!ran) return std::unexpected(ran.error());
        if (auto path = outputs.find(name); path != outputs.end()) {
            // Written whole or not at all; the outputs of earlier calls stay written.
            if (auto w = write_output(path->second, std::as_bytes(output)); !w)
                return std::unexpected(Error(w.error()));
        } else if (!output.empty()) {
            return std::unexpected(Error::msg(fmt::format(
                "call {} produced output without --output {}=PATH", text::quoted(name), name)));
        }
    }
    // On our own standard output, the report line would end up inside a call's output.
    if (!writes_to_standard_output(command)) {
        fmt::print("calls={} hostRun=PASS\n", command.calls.size());
    }
    return {};
}

}  // namespace zor::cli
