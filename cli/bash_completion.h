#pragma once
// The bash completion script of zor-cli, written from the command line's shape.

#include <string>

#include "cli/command_line_shape.h"

namespace zor::cli {

std::string bash_completion_script(const CommandLineShape& shape);

}  // namespace zor::cli
