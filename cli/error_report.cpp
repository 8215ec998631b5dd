#include "cli/error_report.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace zor::cli {

namespace {

// Appends `text` with every line after the first indented by `indent` blanks.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = text.find('\n', start);
        out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start + 1));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
        if (start < text.size()) out.append(indent, ' ');
    }
}

}  // namespace

std::string format_error_report(const ErrorSource& error) {
    // The message itself is written as it is; only cause lines are indented.
    std::string out = "Error: " + error.display();
    out += '\n';
    std::vector<std::string> causes;
    for (const ErrorSource* c = error.cause(); c != nullptr; c = c->cause()) {
        causes.push_back(c->display());
    }
    if (causes.empty()) return out;
    out += "\nCaused by:\n";
    for (std::size_t i = 0; i < causes.size(); ++i) {
        if (causes.size() == 1) {
            out += "    ";
            append_indented(out, causes[i], 4);
        } else {
            out += fmt::format("{:>5}: ", i);
            append_indented(out, causes[i], 7);
        }
        out += '\n';
    }
    return out;
}

}  // namespace zor::cli
