/*
 * Turns the parser's definition into a CommandLineShape. visit_parser_definition hands over the
 * CLI11 app, and shape_of turns each option into an ArgumentShape. Every option of the app itself
 * goes into the top-level options. A subcommand's options are split: those with names go to its
 * options, and those without go to its positionals.
 */
#include "cli/command_line_shape.h"

#include <CLI/CLI.hpp>

#include "cli/args_definition.h"

namespace zor::cli {

namespace {

// CLI11 offers its value checks by index only, and says where they end by throwing.
std::vector<CLI::Validator*> checks_of(CLI::Option& option) {
    // get_validator throws OptionNotFound for the first index past the end, so that throw is the
    // only way out of this loop.
    std::vector<CLI::Validator*> checks;
    for (int i = 0;; ++i) {
        try {
            checks.push_back(option.get_validator(i));
        } catch (const CLI::OptionNotFound&) {
            return checks;
        }
    }
}

// A set of accepted values describes itself as "{a,b,c}" (help shows it that way too).
std::vector<std::string> choices_in(const std::string& description) {
    std::vector<std::string> choices;
    // Anything not wrapped in braces gives no choices, so shape_of leaves the shape's choices as
    // they were.
    if (description.size() < 2 || description.front() != '{' || description.back() != '}')
        return choices;
    std::string item;
    for (char c : description.substr(1, description.size() - 2)) {
        if (c == ',') {
            choices.push_back(std::move(item));
            item.clear();
        } else {
            item.push_back(c);
        }
    }
    // The last item has no comma after it, so it is added here; "{a,b}" yields "a" then "b".
    choices.push_back(std::move(item));
    return choices;
}

ArgumentShape shape_of(CLI::Option& option, const CLI::Option* help) {
    ArgumentShape shape;
    // A short name "o" becomes "-o" and a long name "output" becomes "--output", with all short
    // names before all long ones.
    for (const auto& name : option.get_snames()) shape.names.push_back("-" + name);
    for (const auto& name : option.get_lnames()) shape.names.push_back("--" + name);
    // A flag expects at most zero values, so takes_value is false and value_name stays empty
    // below.
    shape.takes_value = option.get_expected_max() > 0;
    // No dash names means a positional: it is named after the option itself and repeats when it
    // takes more than one item.
    if (shape.names.empty()) {
        shape.value_name = option.get_name();
        shape.repeats = option.get_items_expected_max() > 1;
    } else if (shape.takes_value) {
        const std::string type_name = option.get_type_name();
        // Only the part before the first ':' is kept, so a type name "A:B" becomes "A", and one
        // without ':' is kept whole.
        shape.value_name = type_name.substr(0, type_name.find(':'));
    }
    // Identity, not name, tells the parser's own help option apart.
    shape.help = &option == help;
    for (CLI::Validator* check : checks_of(option)) {
        if (check->get_name() == kPathCheck) shape.path = true;
        if (check->get_name() == kNamedPathCheck) shape.named_path = true;
        // Any check whose description reads as a brace set supplies the choices, and a later one
        // replaces an earlier one.
        if (auto choices = choices_in(check->get_description()); !choices.empty())
            shape.choices = std::move(choices);
    }
    return shape;
}

}  // namespace

CommandLineShape command_line_shape() {
    CommandLineShape shape;
    visit_parser_definition([&shape](CLI::App& app) {
        for (CLI::Option* option : app.get_options())
            shape.options.push_back(shape_of(*option, app.get_help_ptr()));
        // A predicate that accepts every subcommand returns all of them, in the parser's order.
        for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
            SubcommandShape& s = shape.subcommands.emplace_back();
            s.name = sub->get_name();
            for (CLI::Option* option : sub->get_options()) {
                ArgumentShape argument = shape_of(*option, sub->get_help_ptr());
                (argument.names.empty() ? s.positionals : s.options).push_back(std::move(argument));
            }
        }
    });
    return shape;
}

}  // namespace zor::cli
