#pragma once
// One handler per subcommand. Each writes its own report lines to standard output and returns
// success or the error the common frame prints.

#include <expected>

#include "cli/args.h"
#include "common/error.h"

namespace zor::cli {

using HandlerResult = std::expected<void, Error>;

HandlerResult run_kernel_compile(const KernelCompile& command);
HandlerResult run_object_inspect(const ObjectInspect& command);
HandlerResult run_object_link(const ObjectLink& command);
HandlerResult run_package_inspect(const PackageInspect& command);
HandlerResult run_profile_inspect(const ProfileInspect& command);
HandlerResult run_profile_render(const ProfileRender& command);
HandlerResult run_profile_query(const ProfileQuery& command);
HandlerResult run_device_probe(const DeviceProbe& command);
HandlerResult run_load(const Load& command);
HandlerResult run_host_run(const HostRun& command);
HandlerResult run_profile_compare(const ProfileCompare& command);
HandlerResult run_profile_serve(const ProfileServe& command);
HandlerResult run_profile_export(const ProfileExport& command);

// Runs the handler of the chosen subcommand.
HandlerResult dispatch(const Command& command);

}  // namespace zor::cli
