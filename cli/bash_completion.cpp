/*
 * Generates a bash completion script from a CommandLineShape. The script has three parts: a fixed
 * preamble that defines the helper functions and opens a case on the subcommand word, then one
 * case arm per subcommand, then a fixed postamble that closes the case and completes the current
 * word. Each subcommand arm first completes option values through a nested case on $prev, then
 * sets options, valued and positionals for the postamble to read. The empty-command arm completes
 * top-level options or subcommand names, including help, and the help arm offers subcommand names
 * as the one word after it. The arms must be emitted between the preamble and the postamble,
 * because they sit inside the case those two open and close.
 */
#include "cli/bash_completion.h"

#include <string_view>

namespace zor::cli {

namespace {

// The `help` subcommand is the front end's own, handled before the parser sees the line.
constexpr std::string_view kHelpCommand = "help";

// The preamble ends inside an open "case $command in", so whatever follows it must be case arms
// until the postamble closes the case.
constexpr std::string_view kPreamble =
    R"(# bash completion for zor-cli, generated from the program's command-line parser when it is
# built: a new option or subcommand joins by itself.

# The file name after NAME= in a NAME=PATH value; the name itself is free.
_zor_cli_named_path() {
    [[ $cur == *=* ]] || return 0
    local name=${cur%%=*}
    cur=${cur#*=}
    _filedir
    # Where "=" does not end a word, the name is part of what is replaced.
    if [[ $COMP_WORDBREAKS != *=* ]]; then
        COMPREPLY=("${COMPREPLY[@]/#/$name=}")
    fi
}

_zor_cli() {
    local cur prev words cword split
    _init_completion -s || return

    local i command="" start=0
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} != -* ]]; then
            command=${words[i]} start=$i
            break
        fi
    done

    local options="" valued="" positionals=()
    case $command in
)";

// Choosing the argument kind of the word being completed, once the subcommand's case has set
// its options, the options that take a value and the kinds of its positional arguments.
constexpr std::string_view kPostamble = R"(    *)
        return
        ;;
    esac
    # A value after "--option=" that the cases above did not complete has nothing to offer.
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    # Which positional argument this word is: count those before it, skipping option values.
    local n=0 rest=false
    for ((i = start + 1; i < cword; i++)); do
        if $rest; then
            ((n++))
            continue
        fi
        case ${words[i]} in
        --) rest=true ;;
        -*=*) ;;
        -*) [[ $valued == *" ${words[i]} "* ]] && ((i++)) ;;
        *) ((n++)) ;;
        esac
    done
    local kind=${positionals[n]-}
    if [[ -z $kind ]] && ((${#positionals[@]})) && [[ ${positionals[-1]} == *+ ]]; then
        kind=${positionals[-1]}
    fi
    if [[ ${kind%+} == path ]]; then
        _filedir
    fi
}
complete -F _zor_cli zor-cli
)";

// Wraps text in single quotes for the shell and writes each embedded quote as '\'' (close, escaped
// quote, reopen), so "it's" becomes 'it'\''s'.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The separator goes only between words, so one word yields itself and an empty list yields an
// empty string.
std::string joined(const std::vector<std::string>& words, std::string_view separator) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty()) out += separator;
        out += word;
    }
    return out;
}

std::string word_list(const std::vector<std::string>& words) {
    return quoted(joined(words, " "));
}

// For the words a and b this yields COMPREPLY=($(compgen -W 'a b' -- "$cur")).
std::string compgen(const std::vector<std::string>& words) {
    return "COMPREPLY=($(compgen -W " + word_list(words) + " -- \"$cur\"))";
}

// Collects every spelling of every option, for example both -o and --output, so completion offers
// each of them.
std::vector<std::string> all_names(const std::vector<ArgumentShape>& options) {
    std::vector<std::string> names;
    for (const auto& option : options)
        names.insert(names.end(), option.names.begin(), option.names.end());
    return names;
}

// What follows an option that takes a value: its choices, a file name, NAME=PATH, or nothing
// (free text, numbers) so that no file name is offered in its place.
std::string value_case(const SubcommandShape& sub) {
    // Every option that takes a value gets an arm, even one with no action: its bare return stops
    // the postamble from offering file names for free text or numbers. Choices take precedence
    // over NAME=PATH, which takes precedence over a plain path.
    std::string out = "        case $prev in\n";
    for (const auto& option : sub.options) {
        if (!option.takes_value) continue;
        std::string action;
        if (!option.choices.empty())
            action = compgen(option.choices);
        else if (option.named_path)
            action = "_zor_cli_named_path";
        else if (option.path)
            action = "_filedir";
        // The alternation pattern, for example -o|--output), matches any spelling of the option.
        out += "        " + joined(option.names, "|") + ")\n";
        if (!action.empty()) out += "            " + action + "\n";
        out += "            return\n            ;;\n";
    }
    return out + "        esac\n";
}

std::string subcommand_case(const SubcommandShape& sub) {
    std::string out = "    " + sub.name + ")\n";
    bool any_value = false;
    for (const auto& option : sub.options) any_value = any_value || option.takes_value;
    // The nested case on $prev is emitted only when at least one option of the subcommand takes a
    // value.
    if (any_value) out += value_case(sub);
    out += "        options=" + word_list(all_names(sub.options)) + "\n";
    std::vector<std::string> valued;
    for (const auto& option : sub.options) {
        if (option.takes_value)
            valued.insert(valued.end(), option.names.begin(), option.names.end());
    }
    // The list is padded with a space at both ends so the postamble's *" word "* test matches
    // whole option names only. The names -o and --output give ' -o --output '.
    out += "        valued=" + quoted(" " + joined(valued, " ") + " ") + "\n";
    std::vector<std::string> kinds;
    // Each kind is "path" or "word", with "+" for a repeating positional. The postamble reuses a
    // trailing "+" kind for every later word, so (path+) completes files for any number of
    // objects.
    for (const auto& positional : sub.positionals)
        kinds.push_back(std::string(positional.path ? "path" : "word") +
                        (positional.repeats ? "+" : ""));
    out += "        positionals=(" + joined(kinds, " ") + ")\n";
    return out + "        ;;\n";
}

}  // namespace

std::string bash_completion_script(const CommandLineShape& shape) {
    std::vector<std::string> subcommands{std::string(kHelpCommand)};
    for (const auto& sub : shape.subcommands) subcommands.push_back(sub.name);

    std::string out(kPreamble);
    // The "" arm runs while no subcommand word has appeared yet.
    out += "    \"\")\n";
    out += "        if [[ $cur == -* ]]; then\n";
    out += "            " + compgen(all_names(shape.options)) + "\n";
    out += "        else\n";
    out += "            " + compgen(subcommands) + "\n";
    out += "        fi\n";
    out += "        return\n";
    out += "        ;;\n";
    out += "    " + std::string(kHelpCommand) + ")\n";
    // help is removed here so that its own arm offers only real subcommands as its argument.
    subcommands.erase(subcommands.begin());
    out += "        if ((cword == start + 1)); then\n";
    out += "            " + compgen(subcommands) + "\n";
    out += "        fi\n";
    out += "        return\n";
    out += "        ;;\n";
    for (const auto& sub : shape.subcommands) out += subcommand_case(sub);
    out += kPostamble;
    return out;
}

}  // namespace zor::cli
