#include "cli/args.h"

#include <CLI/CLI.hpp>
#include <array>
#include <sstream>
#include <string_view>

#include "cli/value_parsers.h"

namespace zor::cli {

namespace {

constexpr const char* kName = "zor-cli";
constexpr const char* kVersion = "0.1.0";
constexpr const char* kAbout = "Low-level Veltrane ZOR tools";

constexpr std::array kSubcommands = {"kernel-compile",  "object-inspect",  "object-link",
                                     "package-inspect", "profile-inspect", "profile-render",
                                     "profile-query",   "device-probe",    "load",
                                     "host-run",        "profile-compare"};

// A value check that runs one of our parsers and shows its message.
template <class Parser>
CLI::Validator parsed_by(Parser parser) {
    return CLI::Validator(
        [parser](std::string& text) -> std::string {
            auto value = parser(text);
            return value ? std::string() : value.error();
        },
        "");
}

CLI::Validator non_empty_path() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            return text.empty() ? std::string("a path may not be empty") : std::string();
        },
        "");
}

std::expected<std::uint64_t, std::string> parse_count(std::string_view text) {
    return parse_unsigned(text, 10, std::numeric_limits<std::size_t>::max());
}

// Raw option texts, converted once parsing succeeded (every value has passed its check).
struct Raw {
    std::string source, name, sdk, object, output,
        base = "0x4c000", entry, package, tile, profile, group_by = "kernel",
        sort_by = "phase-cycles", kind, kernel, operation_contains, limit = "20",
        device = kDefaultDevice, bootloader, configuration, final_mark = "0";
    std::string baseline;
    std::vector<std::string> objects, symbol, tiles, phases, input, output_pairs, calls;
    bool bindings = false, json = false;
};

CLI::Option* positional(CLI::App* app, const char* name, std::string& into) {
    return app->add_option(name, into)->required()->check(non_empty_path());
}

// One value per occurrence; the option may be repeated.
CLI::Option* repeatable(CLI::App* app, const char* name, std::vector<std::string>& into,
                        const char* value_name) {
    return app->add_option(name, into)
        ->type_name(value_name)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

struct Parser {
    CLI::App app{kAbout, kName};
    Raw raw;
    std::array<CLI::App*, kSubcommands.size()> subs{};

    Parser() {
        app.set_version_flag("-V,--version", std::string(kName) + " " + kVersion);
        app.require_subcommand(0, 1);
        for (std::size_t i = 0; i < kSubcommands.size(); ++i) {
            subs[i] = app.add_subcommand(kSubcommands[i]);
        }
        build_kernel_compile(subs[0]);
        positional(subs[1], "OBJECT", raw.object);
        build_object_link(subs[2]);
        build_package_inspect(subs[3]);
        positional(subs[4], "PROFILE", raw.profile);
        positional(subs[5], "PROFILE", raw.profile);
        subs[5]
            ->add_option("-o,--output", raw.output)
            ->required()
            ->type_name("OUTPUT")
            ->check(non_empty_path());
        build_profile_query(subs[6]);
        subs[7]->add_option("--device", raw.device)->type_name("DEVICE");
        build_load(subs[8]);
        build_host_run(subs[9]);
        build_profile_compare(subs[10]);
    }

    void build_kernel_compile(CLI::App* sub) {
        positional(sub, "SOURCE", raw.source);
        sub->add_option("--name", raw.name)->type_name("NAME");
        sub->add_option("--sdk", raw.sdk)
            ->type_name("SDK")
            ->required()
            ->envname("BRINDLE_SDK_ENABLED")
            ->check(non_empty_path());
        sub->footer(
            "Compiler flags follow a literal --: kernel-compile SOURCE --sdk SDK -- FLAGS...");
    }

    void build_object_link(CLI::App* sub) {
        sub->add_option("OBJECTS", raw.objects)->required()->check(non_empty_path());
        sub->add_option("-o,--output", raw.output)
            ->required()
            ->type_name("OUTPUT")
            ->check(non_empty_path());
        sub->add_option("--base", raw.base)->type_name("BASE")->check(parsed_by(parse_u32));
        sub->add_option("--entry", raw.entry)->required()->type_name("ENTRY");
        repeatable(sub, "--symbol", raw.symbol, "SYMBOL")->check(parsed_by(parse_symbol));
    }

    void build_package_inspect(CLI::App* sub) {
        positional(sub, "PACKAGE", raw.package);
        sub->add_flag("--bindings", raw.bindings);
        sub->add_option("--tile", raw.tile)->type_name("TILE")->check(parsed_by(parse_decimal_u32));
    }

    void build_profile_query(CLI::App* sub) {
        positional(sub, "PROFILE", raw.profile);
        add_profile_grouping(sub);
        sub->add_option("--sort-by", raw.sort_by)
            ->type_name("SORT_BY")
            ->check(CLI::IsMember(
                {"phase-cycles", "work-cycles", "maximum-cycles", "samples", "name"}));
        add_profile_filters(sub);
    }

    void build_profile_compare(CLI::App* sub) {
        positional(sub, "BASELINE", raw.baseline);
        positional(sub, "PROFILE", raw.profile);
        add_profile_grouping(sub);
        add_profile_filters(sub);
    }

    void add_profile_grouping(CLI::App* sub) {
        sub->add_option("--group-by", raw.group_by)
            ->type_name("GROUP_BY")
            ->check(CLI::IsMember({"kind", "kernel", "operation", "phase", "tile"}));
    }

    // The filters, the group limit and the output form, as profile-query lists them.
    void add_profile_filters(CLI::App* sub) {
        sub->add_option("--kind", raw.kind)
            ->type_name("KIND")
            ->check(CLI::IsMember({"compute", "exchange", "synchronization", "idle"}));
        sub->add_option("--kernel", raw.kernel)->type_name("KERNEL");
        sub->add_option("--operation-contains", raw.operation_contains)
            ->type_name("OPERATION_CONTAINS");
        repeatable(sub, "--tile", raw.tiles, "TILE")->check(parsed_by(parse_decimal_u32));
        repeatable(sub, "--phase", raw.phases, "PHASE")->check(parsed_by(parse_decimal_u32));
        sub->add_option("--limit", raw.limit)->type_name("LIMIT")->check(parsed_by(parse_count));
        sub->add_flag("--json", raw.json);
    }

    void build_load(CLI::App* sub) {
        positional(sub, "PACKAGE", raw.package);
        positional(sub, "BOOTLOADER", raw.bootloader);
        positional(sub, "CONFIGURATION", raw.configuration);
        sub->add_option("--final-mark", raw.final_mark)
            ->type_name("FINAL_MARK")
            ->check(parsed_by(parse_decimal_u32));
        sub->add_option("--device", raw.device)->type_name("DEVICE");
    }

    void build_host_run(CLI::App* sub) {
        positional(sub, "PACKAGE", raw.package);
        positional(sub, "BOOTLOADER", raw.bootloader);
        positional(sub, "CONFIGURATION", raw.configuration);
        sub->add_option("--device", raw.device)->type_name("DEVICE");
        repeatable(sub, "--input", raw.input, "INPUT")->check(parsed_by(parse_named_path));
        repeatable(sub, "--output", raw.output_pairs, "OUTPUT")->check(parsed_by(parse_named_path));
        sub->add_option("CALLS", raw.calls)->required();
    }

    std::string help(CLI::App* which) const { return which->help(); }

    Command command(std::vector<std::string> flags) const;
    ProfileCompare profile_compare() const;
};

template <class T>
T must(std::expected<T, std::string> value) {
    return *value;  // every value passed its check during parsing
}

std::vector<std::uint32_t> decimal_list(const std::vector<std::string>& texts) {
    std::vector<std::uint32_t> out;
    for (const auto& t : texts) out.push_back(must(parse_decimal_u32(t)));
    return out;
}

std::vector<std::pair<std::string, Path>> named_paths(const std::vector<std::string>& texts) {
    std::vector<std::pair<std::string, Path>> out;
    for (const auto& t : texts) {
        auto [name, path] = must(parse_named_path(t));
        out.emplace_back(std::move(name), Path(path));
    }
    return out;
}

template <class E, std::size_t N>
E enum_value(const std::string& text, const std::array<const char*, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
        if (text == names[i]) return static_cast<E>(i);
    }
    return static_cast<E>(0);
}

Command Parser::command(std::vector<std::string> flags) const {
    const Raw& r = raw;
    if (subs[0]->parsed()) {
        KernelCompile c{r.source, std::nullopt, r.sdk, std::move(flags)};
        if (subs[0]->count("--name") > 0) c.name = r.name;
        return c;
    }
    if (subs[1]->parsed()) return ObjectInspect{r.object};
    if (subs[2]->parsed()) {
        ObjectLink c;
        c.objects.assign(r.objects.begin(), r.objects.end());
        c.output = r.output;
        c.base = must(parse_u32(r.base));
        c.entry = r.entry;
        for (const auto& s : r.symbol) c.symbol.push_back(must(parse_symbol(s)));
        return c;
    }
    if (subs[3]->parsed()) {
        PackageInspect c{r.package, r.bindings, std::nullopt};
        if (subs[3]->count("--tile") > 0) c.tile = must(parse_decimal_u32(r.tile));
        return c;
    }
    if (subs[4]->parsed()) return ProfileInspect{r.profile};
    if (subs[5]->parsed()) return ProfileRender{r.profile, r.output};
    if (subs[6]->parsed()) {
        ProfileQuery c;
        c.profile = r.profile;
        c.group_by = enum_value<ProfileGroup>(
            r.group_by, std::array{"kind", "kernel", "operation", "phase", "tile"});
        c.sort_by = enum_value<ProfileSort>(
            r.sort_by,
            std::array{"phase-cycles", "work-cycles", "maximum-cycles", "samples", "name"});
        if (subs[6]->count("--kind") > 0) {
            c.kind = enum_value<ProfileKind>(
                r.kind, std::array{"compute", "exchange", "synchronization", "idle"});
        }
        if (subs[6]->count("--kernel") > 0) c.kernel = r.kernel;
        if (subs[6]->count("--operation-contains") > 0) c.operation_contains = r.operation_contains;
        c.tile = decimal_list(r.tiles);
        c.phase = decimal_list(r.phases);
        c.limit = must(parse_count(r.limit));
        c.json = r.json;
        return c;
    }
    if (subs[7]->parsed()) return DeviceProbe{r.device};
    if (subs[10]->parsed()) return profile_compare();
    if (subs[8]->parsed()) {
        return Load{r.package, r.bootloader, r.configuration, must(parse_decimal_u32(r.final_mark)),
                    r.device};
    }
    return HostRun{r.package, r.bootloader,         r.configuration,
                   r.device,  named_paths(r.input), named_paths(r.output_pairs),
                   r.calls};
}

ProfileCompare Parser::profile_compare() const {
    const Raw& r = raw;
    CLI::App* sub = subs[10];
    ProfileCompare c;
    c.baseline = r.baseline;
    c.profile = r.profile;
    c.group_by = enum_value<ProfileGroup>(
        r.group_by, std::array{"kind", "kernel", "operation", "phase", "tile"});
    if (sub->count("--kind") > 0) {
        c.kind = enum_value<ProfileKind>(
            r.kind, std::array{"compute", "exchange", "synchronization", "idle"});
    }
    if (sub->count("--kernel") > 0) c.kernel = r.kernel;
    if (sub->count("--operation-contains") > 0) c.operation_contains = r.operation_contains;
    c.tile = decimal_list(r.tiles);
    c.phase = decimal_list(r.phases);
    c.limit = must(parse_count(r.limit));
    c.json = r.json;
    return c;
}

ParseExit usage_error(const std::string& message) {
    return ParseExit{2, "", "error: " + message + "\n\nFor more information, try '--help'.\n"};
}

bool is_subcommand(std::string_view name) {
    for (const char* s : kSubcommands) {
        if (name == s) return true;
    }
    return false;
}

}  // namespace

std::variant<Arguments, ParseExit> parse_arguments(int argc, const char* const* argv) {
    Parser parser;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return ParseExit{2, "", parser.help(&parser.app)};

    if (args[0] == "help") {
        if (args.size() == 1) return ParseExit{0, parser.help(&parser.app), ""};
        for (std::size_t i = 0; i < kSubcommands.size(); ++i) {
            if (args[1] == kSubcommands[i] && args.size() == 2) {
                return ParseExit{0, parser.help(parser.subs[i]), ""};
            }
        }
        return usage_error("unrecognized subcommand '" + args[1] + "'");
    }
    if (!args[0].starts_with("-") && !is_subcommand(args[0])) {
        return usage_error("unrecognized subcommand '" + args[0] + "'");
    }

    // Compiler flags stand after the first "--" and are taken as they are.
    std::vector<std::string> flags;
    if (args[0] == "kernel-compile") {
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--") {
                flags.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
                args.resize(i);
                break;
            }
        }
    }

    try {
        // CLI11 takes the arguments in reverse order when given a vector.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        parser.app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        CLI::App* which = &parser.app;
        for (auto* sub : parser.subs) {
            if (sub->parsed()) which = sub;
        }
        return ParseExit{0, parser.help(which), ""};
    } catch (const CLI::CallForAllHelp&) {
        return ParseExit{0, parser.help(&parser.app), ""};
    } catch (const CLI::CallForVersion& e) {
        return ParseExit{0, std::string(e.what()) + "\n", ""};
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }

    bool any = false;
    for (auto* sub : parser.subs) any = any || sub->parsed();
    if (!any)
        return ParseExit{2, "", "error: a subcommand is required\n\n" + parser.help(&parser.app)};
    return Arguments{parser.command(std::move(flags))};
}

}  // namespace zor::cli
