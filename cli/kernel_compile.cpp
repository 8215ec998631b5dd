/*
 * Runs kernel-compile. It compiles the source with the SDK's toolchain under the given kernel
 * name, or under the source's file stem when none is given, then inspects the produced object. It
 * prints the object and metadata paths, the SHA-256 digest, the defined symbols and the relocation
 * types as key=value lines.
 */
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "cli/handlers.h"
#include "common/text.h"
#include "elf/kernel/toolchain.h"

namespace zor::cli {

namespace {

std::string default_kernel_name(const Path& source) {
    // A path without a file name, such as one ending in a slash, gives an empty name.
    if (!source.has_filename()) return {};
    // The stem drops the last extension: "kernels/add.cpp" gives "add". Bytes that are not valid
    // UTF-8 are converted lossily.
    return text::lossy_utf8(source.stem().native());
}

std::string debug_list(const std::vector<std::uint32_t>& values) {
    // Values 1 and 2 give "[1, 2]"; an empty list gives "[]".
    return fmt::format("[{}]", fmt::join(values, ", "));
}

}  // namespace

HandlerResult run_kernel_compile(const KernelCompile& command) {
    std::string name = command.name ? *command.name : default_kernel_name(command.source);
    elf::Toolchain toolchain = elf::Toolchain::from_sdk(command.sdk);
    auto artifact = toolchain.compile(command.source, name, command.flags);
    if (!artifact) return std::unexpected(Error(artifact.error()));
    auto summary = artifact->inspect();
    if (!summary) return std::unexpected(Error(summary.error()));

    fmt::print("object={}\n", artifact->object.string());
    fmt::print("metadata={}\n", artifact->metadata.string());
    // Flushed so the two path lines are out before the digest is computed, even if computing it
    // fails.
    std::fflush(stdout);
    auto digest = artifact->digest();
    if (!digest) return std::unexpected(Error(digest.error()));
    fmt::print("sha256={}\n", to_hex(*digest));
    fmt::print("defined={}\n", fmt::join(summary->defined_symbols, ","));
    fmt::print("relocations={}\n", debug_list(summary->relocation_types));
    return {};
}

}  // namespace zor::cli
