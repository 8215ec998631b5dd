// The manual page is written by hand; these tests keep it complete: every option and positional
// argument of the parser must be described in its subcommand's section.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_line_shape.h"

namespace zor::cli {
namespace {

constexpr const char* kPage = "man/zor-cli.1";

std::string read_page() {
    std::ifstream in(std::string(ZOR_SOURCE_DIR) + "/" + kPage, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The page's text with the roff escapes that split a name taken out: "\-" is a hyphen, and a
// font change ("\fB", "\fI", "\fR", "\fP") is nothing.
std::string plain(const std::string& roff) {
    std::string out;
    for (std::size_t i = 0; i < roff.size(); ++i) {
        if (roff.compare(i, 2, "\\-") == 0) {
            out += '-';
            ++i;
        } else if (roff.compare(i, 2, "\\f") == 0 && i + 2 < roff.size()) {
            i += 2;
        } else {
            out += roff[i];
        }
    }
    return out;
}

// The lines from ".SS NAME" (or ".SH NAME") up to the next section heading; empty when the page
// has no such section.
std::string section(const std::string& text, const std::string& heading) {
    const std::string padded = "\n" + text;
    const std::string start = "\n" + heading + "\n";
    const std::size_t at = padded.find(start);
    if (at == std::string::npos) return {};
    const std::size_t body = at + start.size();
    const std::size_t end =
        std::min(padded.find("\n.SS ", body - 1), padded.find("\n.SH ", body - 1));
    return padded.substr(body, end == std::string::npos ? std::string::npos : end - body);
}

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// The name as a whole word: "--tile" is not found in "--tiles".
bool mentions(const std::string& text, const std::string& name) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const bool starts = at == 0 || !name_char(text[at - 1]);
        const std::size_t after = at + name.size();
        if (starts && (after == text.size() || !name_char(text[after]))) return true;
    }
    return false;
}

// One line per argument of the parser that the page does not describe where it belongs.
std::vector<std::string> missing_from_page(const std::string& roff, const CommandLineShape& shape) {
    const std::string text = plain(roff);
    std::vector<std::string> missing;
    const std::string options = section(text, ".SH OPTIONS");
    for (const auto& option : shape.options) {
        for (const auto& name : option.names) {
            if (!mentions(options, name))
                missing.push_back("option " + name + " is missing from .SH OPTIONS");
        }
    }
    for (const auto& sub : shape.subcommands) {
        const std::string heading = ".SS " + sub.name;
        const std::string body = section(text, heading);
        if (body.empty()) {
            missing.push_back("subcommand " + sub.name + " has no section (add " + heading + ")");
            continue;
        }
        for (const auto& option : sub.options) {
            if (option.help) continue;  // -h/--help is described once, under OPTIONS
            for (const auto& name : option.names) {
                if (!mentions(body, name))
                    missing.push_back("option " + name + " of " + sub.name +
                                      " is missing from its section " + heading);
            }
        }
        for (const auto& positional : sub.positionals) {
            if (!mentions(body, positional.value_name))
                missing.push_back("argument " + positional.value_name + " of " + sub.name +
                                  " is missing from its section " + heading);
        }
    }
    return missing;
}

std::string lines(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += std::string(kPage) + ": " + item + "\n";
    return out;
}

TEST(ManualPageTest, DescribesEveryArgumentOfTheParser) {
    const std::string page = read_page();
    ASSERT_FALSE(page.empty()) << "cannot read " << kPage;
    const auto missing = missing_from_page(page, command_line_shape());
    EXPECT_TRUE(missing.empty()) << lines(missing);
}

// The check itself: each row is a page that leaves out one thing, which must be named exactly.
TEST(ManualPageTest, NamesWhatIsMissingAndWhere) {
    ArgumentShape at_offset{.names = {"--at-offset"}, .value_name = "OFFSET", .takes_value = true};
    ArgumentShape tile{.names = {"--tile"}, .value_name = "TILE", .takes_value = true};
    ArgumentShape output{.names = {"-o", "--output"}, .value_name = "OUTPUT", .takes_value = true};
    ArgumentShape profile{.value_name = "PROFILE", .takes_value = true};
    ArgumentShape version{.names = {"-V", "--version"}};
    const CommandLineShape shape{
        .options = {version},
        .subcommands = {{"profile-query", {at_offset, tile}, {profile}},
                        {"profile-render", {output}, {profile}}},
    };
    const std::string complete =
        ".SH OPTIONS\n.BR \\-V \", \" \\-\\-version\n.SH COMMANDS\n"
        ".SS profile\\-query\n.I PROFILE\n.BI \\-\\-at\\-offset \" OFFSET\"\n.B \\-\\-tile\n"
        ".SS profile\\-render\n.I PROFILE\n.BR \\-o \", \" \\-\\-output\n.SH EXIT STATUS\n";
    struct Row {
        std::string from, to, missing;
    };
    const std::vector<Row> rows = {
        {"", "", ""},
        // described under another subcommand only
        {".BI \\-\\-at\\-offset \" OFFSET\"\n", "",
         "option --at-offset of profile-query is missing"},
        {".B \\-\\-tile\n", ".B \\-\\-tiles\n", "option --tile of profile-query is missing"},
        {".BR \\-o \", \" \\-\\-output", ".B \\-\\-output",
         "option -o of profile-render is missing"},
        {".SS profile\\-render\n", "", "subcommand profile-render has no section"},
        {".I PROFILE\n.BI", ".BI", "argument PROFILE of profile-query is missing"},
        {"\\-\\-version", "\\-\\-verbose", "option --version is missing from .SH OPTIONS"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.missing.empty() ? "the complete page" : row.missing);
        std::string page = complete;
        if (!row.from.empty()) {
            const auto at = page.find(row.from);
            ASSERT_NE(at, std::string::npos);
            page.replace(at, row.from.size(), row.to);
        }
        const auto missing = missing_from_page(page, shape);
        if (row.missing.empty()) {
            EXPECT_TRUE(missing.empty()) << lines(missing);
        } else {
            ASSERT_EQ(missing.size(), 1u) << lines(missing);
            EXPECT_TRUE(missing[0].starts_with(row.missing)) << missing[0];
        }
    }
}

}  // namespace
}  // namespace zor::cli
