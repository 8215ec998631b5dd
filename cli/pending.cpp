// Subcommands whose handlers are still being built fail with a clear message until they land.

#include "cli/handlers.h"

namespace zor::cli {

namespace {
// Builds the error that every stub handler here returns, with the subcommand's name placed in
// front of the fixed text; the result is always the unexpected branch of HandlerResult.
HandlerResult not_available(const char* subcommand) {
    return std::unexpected(
        Error::msg(std::string(subcommand) + " is not available in this build yet"));
}
}  // namespace

// Each stub ignores its parsed arguments and returns that same error, so for these subcommands a
// caller only ever gets the unexpected branch.
HandlerResult run_kernel_compile(const KernelCompile&) { return not_available("kernel-compile"); }
HandlerResult run_object_inspect(const ObjectInspect&) { return not_available("object-inspect"); }
HandlerResult run_object_link(const ObjectLink&) { return not_available("object-link"); }
HandlerResult run_package_inspect(const PackageInspect&) {
    return not_available("package-inspect");
}
HandlerResult run_profile_render(const ProfileRender&) { return not_available("profile-render"); }
HandlerResult run_profile_query(const ProfileQuery&) { return not_available("profile-query"); }
HandlerResult run_device_probe(const DeviceProbe&) { return not_available("device-probe"); }
HandlerResult run_load(const Load&) { return not_available("load"); }
HandlerResult run_host_run(const HostRun&) { return not_available("host-run"); }

}  // namespace zor::cli
