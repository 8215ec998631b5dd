#pragma once
// The command line as plain data, read from the parser's definition: every subcommand with its
// options and positional arguments, and what kind of value each takes.

#include <string>
#include <vector>

namespace zor::cli {

struct ArgumentShape {
    std::vector<std::string> names;  // "-o", "--output"; empty for a positional argument
    std::string value_name;          // "OUTPUT"; empty for a flag
    bool takes_value = false;
    bool repeats = false;              // a positional that takes one or more values
    bool path = false;                 // the value is a file name
    bool named_path = false;           // the value is NAME=PATH
    bool help = false;                 // the parser's own -h/--help
    std::vector<std::string> choices;  // the accepted values of an enumerated option
};

struct SubcommandShape {
    std::string name;
    std::vector<ArgumentShape> options;
    std::vector<ArgumentShape> positionals;  // in the order they are taken
};

struct CommandLineShape {
    std::vector<ArgumentShape> options;  // before any subcommand
    std::vector<SubcommandShape> subcommands;
};

CommandLineShape command_line_shape();

}  // namespace zor::cli
