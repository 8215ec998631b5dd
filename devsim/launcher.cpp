// zor-devsim: runs a program with the simulated device in place of the kernel driver.
//
//   zor-devsim [--node PATH] [--record DIR] [--package PATH] [--fault FAULTS]...
//              -- PROGRAM [ARGS...]
//
// It checks the options, then replaces itself with PROGRAM, the simulator preloaded and
// configured through ZOR_DEVSIM_NODE, ZOR_DEVSIM_RECORD, ZOR_DEVSIM_PACKAGE and
// ZOR_DEVSIM_FAULTS.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "devsim/config.h"
#include "devsim/launcher_paths.h"

namespace {

// Printed to stdout for --help and to stderr after every usage error.
constexpr const char* kUsage =
    "Usage: zor-devsim [--node PATH] [--record DIR] [--package PATH] [--fault FAULTS]...\n"
    "                  -- PROGRAM [ARGS...]\n"
    "\n"
    "Runs PROGRAM with a simulated ZOR device answering for the device node PATH\n"
    "(default /dev/zor0).\n"
    "\n"
    "  --node PATH     device node the simulated device answers for\n"
    "  --record DIR    write what the device saw into DIR when the node is closed\n"
    "                  (requests.jsonl, registers.jsonl, events.jsonl, violations.jsonl,\n"
    "                  tiles.jsonl, calls.jsonl)\n"
    "  --package PATH  the package whose host calls the device runs\n"
    "  --fault FAULTS    inject faults; FAULTS is a comma-separated list of:\n"
    "                    mpx-reply=WORD          first word of the MPX reset reply\n"
    "                    fail=REQUEST:ERRNO[@N]  REQUEST fails with ERRNO at its N-th use\n"
    "                    open=ERRNO              opening the node fails\n"
    "                    mmap=ERRNO              mapping the configuration space fails\n"
    "                    stuck=REGISTER[:VALUE]  REGISTER keeps VALUE (1) when cleared\n"
    "                    hold-mark=REGISTER[@N]  from the N-th mark on, none is cleared\n"
    "                    autoloader-busy[@N]     the autoloader (its N-th run) never becomes idle\n"
    "                    raise=REGISTER:VALUE[@N]  REGISTER reads VALUE for good once the host\n"
    "                                            has seen its N-th mark cleared (0: at once)\n"
    "                    hold=batch:K            the loader's batch K (from 0) is never cleared\n"
    "                    hold=sentinel           the execute sentinel is never cleared\n"
    "                    hold=final              the final mark is never cleared\n"
    "                    hold=phase:NAME:P       phase P of call NAME's first run is never "
    "cleared\n"
    "                    compute=none            host calls write no output\n"
    "                    delay=DURATION          the device answers after DURATION (us, ms, s)\n"
    "                  REQUEST: attach-zor, set-zor-id, attach-host-buffer,\n"
    "                  detach-host-buffer, detach-all-host-buffers, mailbox, stop-monitoring,\n"
    "                  start-monitoring, accumulate-errors, notify-reset, set-secondary-zor-id\n"
    "                  or a request number (0x...)\n"
    "  -h, --help      print this help\n";

// Exit status 2 for every command-line mistake, apart from the 127 of a program that cannot run.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "zor-devsim: %s\n\n%s", message.c_str(), kUsage);
    return 2;
}

// The simulator library: beside this program in the build tree, in the library directory
// once installed.
std::string library_path() {
    // Resolves this executable through /proc/self/exe; if that fails, the bare library name is
    // left for the dynamic loader to search for.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return zor::devsim::kLibraryName;
    const auto dir = self.parent_path();
    // The build-tree name beside the executable is tried before the installed path relative to its
    // directory; errors of exists and weakly_canonical are ignored.
    for (const auto& candidate :
         {dir / zor::devsim::kLibraryName, dir / zor::devsim::kInstalledLibrary}) {
        if (std::filesystem::exists(candidate, ec))
            return std::filesystem::weakly_canonical(candidate, ec).string();
    }
    // Neither candidate exists: again the bare name, for the loader's own search.
    return zor::devsim::kLibraryName;
}

}  // namespace

// Options may come in any order before "--"; a repeated --node, --record or --package keeps the
// last value, while each --fault is kept.
int main(int argc, char** argv) {
    std::string node, record, package;
    std::vector<std::string> faults;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            // Skips "--" so that i names the program.
            ++i;
            break;
        }
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--node" || arg == "--record" || arg == "--package" || arg == "--fault") {
            // An option as the last argument has no value and is an error.
            if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
            std::string value = argv[++i];
            if (arg == "--node") node = value;
            if (arg == "--record") record = value;
            if (arg == "--package") package = value;
            if (arg == "--fault") faults.push_back(value);
            continue;
        }
        // Anything else before "--", a program name included, is rejected, so the program always
        // follows "--".
        return usage_error("unexpected argument \"" + std::string(arg) +
                           "\" (the program follows --)");
    }
    // Reached both when "--" never came and when nothing follows it.
    if (i >= argc) return usage_error("no program to run");

    std::string fault_list;
    // Joined with commas and parsed here, so a bad fault is reported before the program starts;
    // the same joined string is what the simulator receives.
    for (const auto& f : faults) fault_list += (fault_list.empty() ? "" : ",") + f;
    if (auto parsed = zor::devsim::parse_faults(fault_list); !parsed)
        return usage_error(parsed.error());

    // Order: sanitizer runtime if any, then the simulator, then whatever LD_PRELOAD already held.
    std::string preload = library_path();
    // A sanitized program needs its sanitizer runtime first among the preloaded libraries.
    if (std::strlen(zor::devsim::kSanitizerRuntime) != 0)
        preload = std::string(zor::devsim::kSanitizerRuntime) + ":" + preload;
    if (const char* existing = std::getenv("LD_PRELOAD"); existing != nullptr && *existing != '\0')
        preload += std::string(":") + existing;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // Options not given leave these variables untouched, so values already in the environment
    // still reach the simulator.
    if (!node.empty()) setenv("ZOR_DEVSIM_NODE", node.c_str(), 1);
    if (!record.empty()) setenv("ZOR_DEVSIM_RECORD", record.c_str(), 1);
    if (!package.empty()) setenv("ZOR_DEVSIM_PACKAGE", package.c_str(), 1);
    if (!faults.empty()) setenv("ZOR_DEVSIM_FAULTS", fault_list.c_str(), 1);

    // argv + i keeps the program's own arguments; execvp searches PATH and returns only on
    // failure, which leaves 127.
    execvp(argv[i], argv + i);
    std::fprintf(stderr, "zor-devsim: cannot run %s: %s\n", argv[i], std::strerror(errno));
    return 127;
}
