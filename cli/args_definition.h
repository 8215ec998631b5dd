#pragma once
// The parser's own definition, for what is generated from it (the shell completion) and checked
// against it (the manual page): nothing else needs to be kept in step by hand.

#include <functional>

namespace CLI {
class App;
}

namespace zor::cli {

// Names of the value checks that say what kind of value an argument takes.
inline constexpr const char* kPathCheck = "path";             // a file name
inline constexpr const char* kNamedPathCheck = "named path";  // NAME=PATH

// Runs `visit` on the parser exactly as parse_arguments builds it.
void visit_parser_definition(const std::function<void(CLI::App&)>& visit);

}  // namespace zor::cli
