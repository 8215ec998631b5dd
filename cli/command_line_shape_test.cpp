/*
 * Checks command_line_shape against the real parser. One table pins down, for chosen arguments,
 * their names, value name, value kind and choices. A second test checks the order of host-run's
 * positionals, that its help option is marked, and which options come before any subcommand. Both
 * look arguments up by name through the helpers below.
 */
#include "cli/command_line_shape.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/args.h"

namespace zor::cli {
namespace {

// Gives the first subcommand with this name, or null so the caller can assert on it.
const SubcommandShape* find_subcommand(const CommandLineShape& shape, std::string_view name) {
    for (const auto& sub : shape.subcommands) {
        if (sub.name == name) return &sub;
    }
    return nullptr;
}

// An option by any of its names, or a positional argument by its value name.
const ArgumentShape* find_argument(const SubcommandShape& sub, std::string_view name) {
    // Options are searched before positionals, and an option matches on any of its names, so "-o"
    // and "--output" find the same entry.
    for (const auto& option : sub.options) {
        if (std::ranges::find(option.names, name) != option.names.end()) return &option;
    }
    for (const auto& positional : sub.positionals) {
        if (positional.value_name == name) return &positional;
    }
    return nullptr;
}

// Gives the entry names in table order, so the expected choices must match the parser's choices in
// that same order.
template <class E, std::size_t N>
std::vector<std::string> names_of(const std::array<EnumName<E>, N>& table) {
    std::vector<std::string> names;
    for (const auto& entry : table) names.emplace_back(entry.name);
    return names;
}

// Each row names a subcommand and an argument and gives every field its shape must have; an empty
// value name marks a flag.
TEST(CommandLineShapeTest, ArgumentsSayWhatValueTheyTake) {
    struct Row {
        const char* sub;
        const char* argument;
        std::vector<std::string> names;
        std::string value_name;
        bool takes_value, repeats, path, named_path;
        std::vector<std::string> choices;
    };
    const std::vector<Row> rows = {
        {"kernel-compile", "SOURCE", {}, "SOURCE", true, false, true, false, {}},
        {"kernel-compile", "--sdk", {"--sdk"}, "SDK", true, false, true, false, {}},
        {"kernel-compile", "--name", {"--name"}, "NAME", true, false, false, false, {}},
        {"object-link", "OBJECTS", {}, "OBJECTS", true, true, true, false, {}},
        {"object-link", "-o", {"-o", "--output"}, "OUTPUT", true, false, true, false, {}},
        {"object-link", "--base", {"--base"}, "BASE", true, false, false, false, {}},
        {"package-inspect", "--bindings", {"--bindings"}, "", false, false, false, false, {}},
        {"profile-render", "--output", {"-o", "--output"}, "OUTPUT", true, false, true, false, {}},
        {"profile-query",
         "--group-by",
         {"--group-by"},
         "GROUP_BY",
         true,
         false,
         false,
         false,
         names_of(kProfileGroupNames)},
        {"profile-query",
         "--sort-by",
         {"--sort-by"},
         "SORT_BY",
         true,
         false,
         false,
         false,
         names_of(kProfileSortNames)},
        {"profile-query",
         "--kind",
         {"--kind"},
         "KIND",
         true,
         false,
         false,
         false,
         names_of(kProfileKindNames)},
        {"profile-query", "--tile", {"--tile"}, "TILE", true, false, false, false, {}},
        {"profile-query", "--json", {"--json"}, "", false, false, false, false, {}},
        {"profile-compare",
         "--group-by",
         {"--group-by"},
         "GROUP_BY",
         true,
         false,
         false,
         false,
         names_of(kProfileGroupNames)},
        {"host-run", "--input", {"--input"}, "INPUT", true, false, false, true, {}},
        {"host-run", "--output", {"--output"}, "OUTPUT", true, false, false, true, {}},
        {"host-run", "CALLS", {}, "CALLS", true, true, false, false, {}},
        {"load", "CONFIGURATION", {}, "CONFIGURATION", true, false, true, false, {}},
    };
    // The shape is built once and shared by all rows.
    const CommandLineShape shape = command_line_shape();
    for (const auto& row : rows) {
        // Labels each failure with its row, for example "object-link -o".
        SCOPED_TRACE(std::string(row.sub) + " " + row.argument);
        const SubcommandShape* sub = find_subcommand(shape, row.sub);
        // ASSERT ends the test at once, so a missing subcommand or argument is never dereferenced.
        ASSERT_NE(sub, nullptr);
        const ArgumentShape* argument = find_argument(*sub, row.argument);
        ASSERT_NE(argument, nullptr);
        EXPECT_EQ(argument->names, row.names);
        EXPECT_EQ(argument->value_name, row.value_name);
        EXPECT_EQ(argument->takes_value, row.takes_value);
        EXPECT_EQ(argument->repeats, row.repeats);
        EXPECT_EQ(argument->path, row.path);
        EXPECT_EQ(argument->named_path, row.named_path);
        EXPECT_EQ(argument->choices, row.choices);
        // No listed argument is the help option, so a wrongly set help mark shows up here.
        EXPECT_FALSE(argument->help);
    }
}

TEST(CommandLineShapeTest, PositionalsKeepTheirOrderAndHelpIsMarked) {
    const CommandLineShape shape = command_line_shape();
    const SubcommandShape* host_run = find_subcommand(shape, "host-run");
    ASSERT_NE(host_run, nullptr);
    std::vector<std::string> positionals;
    for (const auto& p : host_run->positionals) positionals.push_back(p.value_name);
    // The positionals must keep the parser's order, since completion offers the nth one for the
    // nth word.
    EXPECT_EQ(positionals,
              (std::vector<std::string>{"PACKAGE", "BOOTLOADER", "CONFIGURATION", "CALLS"}));

    // Found by its long name, but it must carry both "-h" and "--help".
    const ArgumentShape* help = find_argument(*host_run, "--help");
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->help);
    EXPECT_EQ(help->names, (std::vector<std::string>{"-h", "--help"}));

    std::vector<std::vector<std::string>> top;
    for (const auto& option : shape.options) top.push_back(option.names);
    // Only help and version may come before a subcommand, in this order.
    EXPECT_EQ(top, (std::vector<std::vector<std::string>>{{"-h", "--help"}, {"-V", "--version"}}));
}

}  // namespace
}  // namespace zor::cli
