#pragma once
// Where a command's output file goes. "-" is standard output, and so is a path naming our own
// descriptor of it (/dev/stdout, /dev/fd/1): written where the descriptor stands, never renamed
// over the file it is redirected to. Any other file is written through a temporary in its
// folder, after the temporaries a killed run left there are swept. An output that is one of
// the command's inputs is refused before anything is written.

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "cli/args.h"
#include "common/error.h"
#include "common/fs.h"

namespace zor::cli {

// Whether the output is our standard output: "-", or a path naming a descriptor of ours that
// is open on the same file as standard output.
bool is_standard_output(const Path& output);

// Whether any output of the command goes to our standard output, where log lines and report
// lines would mix with its data.
bool writes_to_standard_output(const Command& command);

std::expected<fs::OutputFile, OsError> open_output(const Path& output);
std::expected<void, OsError> write_output(const Path& output, std::span<const std::byte> bytes);
std::expected<void, OsError> write_output(const Path& output, std::string_view bytes);

// Fails when the output is the same file as one of the inputs (after following links), which
// writing it would destroy. Inputs that do not exist, and outputs that are not regular files
// (a pipe, a terminal), are nothing to compare.
std::expected<void, Error> refuse_output_over_input(const Path& output,
                                                    std::span<const Path> inputs);

}  // namespace zor::cli
