/*
 * Runs the handler for the command that the parse produced. When the command's output goes to
 * standard output, logging is first moved to standard error. std::visit then picks, by the type of
 * the alternative the Command holds, the one run_ function for that subcommand and returns its
 * result unchanged.
 */
#include "cli/handlers.h"
#include "cli/log_output.h"
#include "cli/output_target.h"

namespace zor::cli {

HandlerResult dispatch(const Command& command) {
    // Decided before the handler logs anything, "command completed" included.
    if (writes_to_standard_output(command)) log_to_standard_error();
    // Each if constexpr branch is compiled only for its own type, so each alternative's instance
    // of the lambda contains exactly one handler call.
    return std::visit(
        [](const auto& c) -> HandlerResult {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, KernelCompile>) return run_kernel_compile(c);
            if constexpr (std::is_same_v<T, ObjectInspect>) return run_object_inspect(c);
            if constexpr (std::is_same_v<T, ObjectLink>) return run_object_link(c);
            if constexpr (std::is_same_v<T, PackageInspect>) return run_package_inspect(c);
            if constexpr (std::is_same_v<T, ProfileInspect>) return run_profile_inspect(c);
            if constexpr (std::is_same_v<T, ProfileRender>) return run_profile_render(c);
            if constexpr (std::is_same_v<T, ProfileQuery>) return run_profile_query(c);
            if constexpr (std::is_same_v<T, DeviceProbe>) return run_device_probe(c);
            if constexpr (std::is_same_v<T, Load>) return run_load(c);
            if constexpr (std::is_same_v<T, HostRun>) return run_host_run(c);
            if constexpr (std::is_same_v<T, ProfileCompare>) return run_profile_compare(c);
            if constexpr (std::is_same_v<T, ProfileServe>) return run_profile_serve(c);
            if constexpr (std::is_same_v<T, ProfileExport>) return run_profile_export(c);
        },
        command);
}

}  // namespace zor::cli
