#pragma once
// Running other programs: started with posix_spawn, waited for, their output collected.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zor::process {

struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program name
    // Looks a program name without a slash up in PATH, as a shell does; otherwise the program
    // is run as named.
    bool search_path = false;
    // The child's environment as NAME=value entries; the parent's own when absent.
    std::optional<std::vector<std::string>> env;
    // Where the child starts; the parent's working directory when empty.
    std::filesystem::path cwd;
};

// Open descriptors the child gets as its standard input, output and error; -1 passes on the
// parent's own.
struct StdStreams {
    int in = -1;
    int out = -1;
    int err = -1;
};

// Runs the command to completion and returns its wait status (see describe_wait_status).
// The error is why it could not be started (a missing or non-executable program included:
// the exec failure is reported here, not as an exit status) or waited for.
std::expected<int, OsError> run(const Command& command, const StdStreams& streams = {});

struct Output {
    int status = 0;  // the wait status
    std::string out;
    std::string err;
};

// Runs the command to completion with `input` as its standard input and collects its standard
// output and error. Both are drained while the input is written, so a child that writes much
// before it reads cannot stall on a full pipe; a child that stops reading early loses the rest
// of its input, not the parent its life (no SIGPIPE).
std::expected<Output, OsError> run_captured(const Command& command, std::string_view input = {});

// How a child ended, from its wait status: "exit status: 2", "signal: 9 (SIGKILL)",
// "signal: 11 (SIGSEGV) (core dumped)".
std::string describe_wait_status(int status);

}  // namespace zor::process
