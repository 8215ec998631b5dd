#include <fmt/format.h>

#include <string>
#include <string_view>

#include "cli/handlers.h"
#include "elf/kernel_toolchain.h"

namespace zor::cli {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or, when there is none, the
// length of the maximal prefix of one (at least 1), which is replaced as a whole.
std::size_t utf8_sequence(std::string_view s, bool& valid) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(0);
    valid = true;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        valid = false;
        return 1;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        unsigned char low = i == 1 ? lo : 0x80, high = i == 1 ? hi : 0xBF;
        if (i >= s.size() || byte(i) < low || byte(i) > high) {
            valid = false;
            return i;
        }
    }
    return need + 1;
}

// The text form of a file name: each ill-formed UTF-8 sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        bool valid = false;
        std::size_t n = utf8_sequence(s, valid);
        if (valid) {
            out.append(s.substr(0, n));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        s.remove_prefix(n);
    }
    return out;
}

std::string default_kernel_name(const Path& source) {
    if (!source.has_filename()) return {};
    return lossy_utf8(source.stem().native());
}

std::string debug_list(const std::vector<std::uint32_t>& values) {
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
    std::fflush(stdout);
    auto digest = artifact->digest();
    if (!digest) return std::unexpected(Error(digest.error()));
    fmt::print("sha256={}\n", elf::to_hex(*digest));
    fmt::print("defined={}\n", fmt::join(summary->defined_symbols, ","));
    fmt::print("relocations={}\n", debug_list(summary->relocation_types));
    return {};
}

}  // namespace zor::cli
