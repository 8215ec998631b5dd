// Writes the bash completion script of zor-cli to the file named on the command line; the build
// runs it, so the script always follows the parser.

#include <cstdio>
#include <fstream>

#include "cli/bash_completion.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << zor::cli::bash_completion_script(zor::cli::command_line_shape());
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
