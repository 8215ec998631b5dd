/*
 * Turns a command line into one command record, or into a ParseExit carrying help, version or a
 * usage error. Parser builds a CLI11 app with one subcommand per kSubcommands entry, and each
 * entry's builder binds that subcommand's options to string fields of one shared Raw. After a
 * successful parse, the chosen entry's converter reads Raw and converts the texts again with the
 * same parsers that checked them. parse_arguments handles a few cases before CLI11 sees the
 * arguments: an empty command line, "help", an unknown first word, and the kernel-compile flags
 * after "--". It maps CLI11's exceptions to exit statuses.
 */
#include "cli/args.h"

#include <CLI/CLI.hpp>
#include <array>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>

#include "cli/args_definition.h"
#include "cli/value_parsers.h"
#include "cli/version.h"

namespace zor::cli {

namespace {

// kName is also the start of the version text, followed by a space and kVersion.
constexpr const char* kName = "zor-cli";
constexpr const char* kAbout = "Low-level Veltrane ZOR tools";

// Every value of an enumeration has exactly one entry, at the position of its number.
template <class E, std::size_t N>
constexpr bool in_declaration_order(const std::array<EnumName<E>, N>& table) {
    // Entry i must hold the value whose number is i; a table starting with {"kernel",
    // ProfileGroup::Kernel} fails at i = 0 because Kernel is 1.
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i].value != static_cast<E>(i)) return false;
    }
    return true;
}
// Reordering any table's entries against its enumeration stops the build here.
static_assert(in_declaration_order(kProfileGroupNames));
static_assert(in_declaration_order(kProfileSortNames));
static_assert(in_declaration_order(kProfileKindNames));
static_assert(in_declaration_order(kTraceFormatNames));

// A value check that runs one of our parsers and shows its message.
template <class Parser>
CLI::Validator parsed_by(Parser parser) {
    // An empty string tells CLI11 the value passed; any other string is the parser's own error,
    // shown as the rejection message.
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
        "", kPathCheck);
}

// Accepts exactly the names of an enumeration's table; help and the rejection list them in the
// table's order.
template <class E, std::size_t N>
CLI::Validator one_of(const std::array<EnumName<E>, N>& table) {
    // The names are copied into owned strings in table order, so the rejection lists them in that
    // order.
    std::vector<std::string> names;
    for (const auto& entry : table) names.emplace_back(entry.name);
    return CLI::IsMember(std::move(names));
}

std::expected<std::uint64_t, std::string> parse_count(std::string_view text) {
    // The bound is std::size_t's maximum, so an accepted count fits the std::size_t fields (limit,
    // samples) it is stored in.
    return parse_unsigned(text, 10, std::numeric_limits<std::size_t>::max());
}

// Raw option texts as given, converted once parsing succeeded. An option that was not given
// leaves the default of its command record.
struct Raw {
    // Several subcommands bind the same field, such as profile, output, package or device. Only
    // one subcommand is parsed per run, so they never collide.
    std::string source, name, sdk, object, output, base, entry, package, tile, profile, group_by,
        sort_by, kind, kernel, operation_contains, limit, device, bootloader, configuration,
        final_mark, baseline, metadata_key, at_offset, samples, address, port, format, fail_above,
        min_cycles;
    // output_pairs is host-run's repeated --output; the single-path -o/--output of other commands
    // goes to output.
    std::vector<std::string> objects, symbol, tiles, phases, input, output_pairs, calls, metadata;
    std::vector<std::string> flags;  // kernel-compile's, split off before parsing
    bool bindings = false, json = false;
};

CLI::Option* positional(CLI::App& sub, const char* name, std::string& into) {
    // Positionals are required and rejected when empty.
    return sub.add_option(name, into)->required()->check(non_empty_path());
}

// One value per occurrence; the option may be repeated.
CLI::Option* repeatable(CLI::App& sub, const char* name, std::vector<std::string>& into,
                        const char* value_name) {
    // expected(1) with no extra args makes each occurrence take exactly one value: in "--tile 1 2"
    // the 2 is left for a positional. TakeAll keeps every occurrence in command-line order.
    return sub.add_option(name, into)
        ->type_name(value_name)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// An option the subcommand does not declare was not given: commands that share a builder need
// not declare every option it reads.
bool given(const CLI::App& sub, const char* option) {
    // get_option_no_throw gives nullptr for an undeclared name. For example, profile_selection
    // asks for --sort-by on profile-export, which does not declare it, gets false and keeps the
    // default.
    const CLI::Option* declared = sub.get_option_no_throw(option);
    return declared != nullptr && declared->count() > 0;
}

// Every value passed its check during parsing, made from the same parsers and tables; should
// the two ever disagree, the run ends as a usage error instead of going on with a made-up value.
template <class T>
T checked(std::expected<T, std::string> value) {
    // Thrown ValidationErrors are caught as CLI::ParseError in parse_arguments and end as status
    // 2.
    if (!value) throw CLI::ValidationError(value.error());
    return *std::move(value);
}

template <class T>
T checked(std::optional<T> value) {
    // Used with enum_from_name, whose empty result means the name is not in the table.
    if (!value) throw CLI::ValidationError("unknown value");
    return *value;
}

std::vector<std::uint32_t> decimal_list(const std::vector<std::string>& texts) {
    std::vector<std::uint32_t> out;
    // Values keep the order the options were given; no texts give an empty list.
    for (const auto& t : texts) out.push_back(checked(parse_decimal_u32(t)));
    return out;
}

std::vector<std::pair<std::string, Path>> named_paths(const std::vector<std::string>& texts) {
    std::vector<std::pair<std::string, Path>> out;
    for (const auto& t : texts) {
        // parse_named_path splits one text into a name and a path text; the path is wrapped in
        // Path here.
        auto [name, path] = checked(parse_named_path(t));
        out.emplace_back(std::move(name), Path(path));
    }
    return out;
}

// Per subcommand: the arguments it declares and the command record they make.

void build_kernel_compile(CLI::App& sub, Raw& raw) {
    positional(sub, "SOURCE", raw.source);
    sub.add_option("--name", raw.name)->type_name("NAME");
    // When --sdk is absent, CLI11 takes it from the environment variable BRINDLE_SDK_ENABLED; the
    // value must still be non-empty.
    sub.add_option("--sdk", raw.sdk)
        ->type_name("SDK")
        ->required()
        ->envname("BRINDLE_SDK_ENABLED")
        ->check(non_empty_path());
    sub.footer("Compiler flags follow a literal --: kernel-compile SOURCE --sdk SDK -- FLAGS...");
}

Command kernel_compile(const CLI::App& sub, const Raw& r) {
    // r.flags was filled by parse_arguments before CLI11 ran, not by an option.
    KernelCompile c{r.source, std::nullopt, r.sdk, r.flags};
    if (given(sub, "--name")) c.name = r.name;
    return c;
}

void build_object_inspect(CLI::App& sub, Raw& raw) {
    positional(sub, "OBJECT", raw.object);
}

Command object_inspect(const CLI::App&, const Raw& r) {
    return ObjectInspect{r.object};
}

void build_object_link(CLI::App& sub, Raw& raw) {
    // A vector positional takes every remaining positional argument, and the check runs on each
    // one.
    sub.add_option("OBJECTS", raw.objects)->required()->check(non_empty_path());
    sub.add_option("-o,--output", raw.output)
        ->required()
        ->type_name("OUTPUT")
        ->check(non_empty_path());
    // Without --base, the record keeps ObjectLink's default, package::kTileMemoryBase.
    sub.add_option("--base", raw.base)->type_name("BASE")->check(parsed_by(parse_u32));
    sub.add_option("--entry", raw.entry)->required()->type_name("ENTRY");
    repeatable(sub, "--symbol", raw.symbol, "SYMBOL")->check(parsed_by(parse_symbol));
}

Command object_link(const CLI::App& sub, const Raw& r) {
    ObjectLink c;
    c.objects.assign(r.objects.begin(), r.objects.end());
    c.output = r.output;
    if (given(sub, "--base")) c.base = checked(parse_u32(r.base));
    c.entry = r.entry;
    // Each --symbol becomes one pair, in the order given.
    for (const auto& s : r.symbol) c.symbol.push_back(checked(parse_symbol(s)));
    return c;
}

void build_package_inspect(CLI::App& sub, Raw& raw) {
    positional(sub, "PACKAGE", raw.package);
    sub.add_flag("--bindings", raw.bindings);
    sub.add_option("--tile", raw.tile)->type_name("TILE")->check(parsed_by(parse_decimal_u32));
}

Command package_inspect(const CLI::App& sub, const Raw& r) {
    // Fields in declaration order: package, bindings, then tile, which stays empty unless --tile
    // was given.
    PackageInspect c{r.package, r.bindings, std::nullopt};
    if (given(sub, "--tile")) c.tile = checked(parse_decimal_u32(r.tile));
    return c;
}

void build_profile_inspect(CLI::App& sub, Raw& raw) {
    positional(sub, "PROFILE", raw.profile);
}

Command profile_inspect(const CLI::App&, const Raw& r) {
    return ProfileInspect{r.profile};
}

// The profile compared with: its data goes into the page beside the profile's.
void add_baseline_option(CLI::App& sub, Raw& raw) {
    // Shared by profile-render and profile-serve.
    sub.add_option("--baseline", raw.baseline)->type_name("BASELINE")->check(non_empty_path());
}

void build_profile_render(CLI::App& sub, Raw& raw) {
    positional(sub, "PROFILE", raw.profile);
    sub.add_option("-o,--output", raw.output)
        ->required()
        ->type_name("OUTPUT")
        ->check(non_empty_path());
    add_baseline_option(sub, raw);
}

Command profile_render(const CLI::App& sub, const Raw& r) {
    ProfileRender c{r.profile, r.output, std::nullopt};
    if (given(sub, "--baseline")) c.baseline = Path(r.baseline);
    return c;
}

// Declared only by profile-query and profile-compare, so other commands keep ProfileGroup::Kernel.
void add_profile_grouping(CLI::App& sub, Raw& raw) {
    sub.add_option("--group-by", raw.group_by)
        ->type_name("GROUP_BY")
        ->check(one_of(kProfileGroupNames));
}

// The filters that choose samples by their step and tile.
void add_sample_filters(CLI::App& sub, Raw& raw) {
    // The only profile filters profile-export declares; profile-query and profile-compare get them
    // through add_profile_filters.
    sub.add_option("--kind", raw.kind)->type_name("KIND")->check(one_of(kProfileKindNames));
    sub.add_option("--kernel", raw.kernel)->type_name("KERNEL");
    sub.add_option("--operation-contains", raw.operation_contains)->type_name("OPERATION_CONTAINS");
    repeatable(sub, "--tile", raw.tiles, "TILE")->check(parsed_by(parse_decimal_u32));
    repeatable(sub, "--phase", raw.phases, "PHASE")->check(parsed_by(parse_decimal_u32));
    repeatable(sub, "--metadata", raw.metadata, "METADATA")->check(parsed_by(parse_metadata));
}

// The filters, the group limit and the output form, as profile-query lists them.
void add_profile_filters(CLI::App& sub, Raw& raw) {
    add_sample_filters(sub, raw);
    sub.add_option("--metadata-key", raw.metadata_key)->type_name("METADATA_KEY");
    sub.add_option("--at-offset", raw.at_offset)
        ->type_name("CYCLE")
        ->check(parsed_by(parse_decimal_u64));
    // Per ProfileSelection, a limit of 0 means no limit.
    sub.add_option("--limit", raw.limit)->type_name("LIMIT")->check(parsed_by(parse_count));
    sub.add_flag("--json", raw.json);
}

// The selection from the grouping, filter and limit options every profile command shares; the
// sort order from --sort-by where the command has it.
ProfileSelection profile_selection(const CLI::App& sub, const Raw& r) {
    // Starts from ProfileSelection's defaults: kernel grouping, phase-cycles sort, limit 20.
    ProfileSelection s;
    if (given(sub, "--group-by"))
        s.group_by = checked(enum_from_name(kProfileGroupNames, r.group_by));
    // Only profile-query declares --sort-by, so compare and export keep PhaseCycles.
    if (given(sub, "--sort-by")) s.sort_by = checked(enum_from_name(kProfileSortNames, r.sort_by));
    if (given(sub, "--kind")) s.kind = checked(enum_from_name(kProfileKindNames, r.kind));
    if (given(sub, "--kernel")) s.kernel = r.kernel;
    if (given(sub, "--operation-contains")) s.operation_contains = r.operation_contains;
    s.tile = decimal_list(r.tiles);
    s.phase = decimal_list(r.phases);
    for (const auto& m : r.metadata) s.metadata.push_back(checked(parse_metadata(m)));
    if (given(sub, "--metadata-key")) s.metadata_key = r.metadata_key;
    // The key names what a metadata group is: one without the other means nothing.
    const bool by_metadata = s.group_by == ProfileGroup::Metadata;
    if (by_metadata && !s.metadata_key)
        throw CLI::ValidationError("--group-by metadata requires --metadata-key");
    if (!by_metadata && s.metadata_key)
        throw CLI::ValidationError("--metadata-key requires --group-by metadata");
    if (given(sub, "--at-offset")) s.at_offset = checked(parse_decimal_u64(r.at_offset));
    if (given(sub, "--limit")) s.limit = checked(parse_count(r.limit));
    return s;
}

void build_profile_query(CLI::App& sub, Raw& raw) {
    positional(sub, "PROFILE", raw.profile);
    add_profile_grouping(sub, raw);
    // Only profile-query gets a sort choice; profile-compare orders groups by their change.
    sub.add_option("--sort-by", raw.sort_by)
        ->type_name("SORT_BY")
        ->check(one_of(kProfileSortNames));
    add_profile_filters(sub, raw);
    sub.add_option("--samples", raw.samples)->type_name("SAMPLES")->check(parsed_by(parse_count));
}

Command profile_query(const CLI::App& sub, const Raw& r) {
    // samples starts at 0, meaning no sample list, unless --samples is given.
    ProfileQuery c{r.profile, profile_selection(sub, r), 0, r.json};
    if (given(sub, "--samples")) c.samples = checked(parse_count(r.samples));
    return c;
}

void build_device_probe(CLI::App& sub, Raw& raw) {
    sub.add_option("--device", raw.device)->type_name("DEVICE");
}

Command device_probe(const CLI::App& sub, const Raw& r) {
    DeviceProbe c;
    // Without --device, the record keeps kDefaultDevice.
    if (given(sub, "--device")) c.device = r.device;
    return c;
}

void build_load(CLI::App& sub, Raw& raw) {
    positional(sub, "PACKAGE", raw.package);
    positional(sub, "BOOTLOADER", raw.bootloader);
    positional(sub, "CONFIGURATION", raw.configuration);
    sub.add_option("--final-mark", raw.final_mark)
        ->type_name("FINAL_MARK")
        ->check(parsed_by(parse_decimal_u32));
    sub.add_option("--device", raw.device)->type_name("DEVICE");
}

Command load(const CLI::App& sub, const Raw& r) {
    Load c;
    c.package = r.package;
    c.bootloader = r.bootloader;
    c.configuration = r.configuration;
    // final_mark stays 0 when not given.
    if (given(sub, "--final-mark")) c.final_mark = checked(parse_decimal_u32(r.final_mark));
    if (given(sub, "--device")) c.device = r.device;
    return c;
}

void build_host_run(CLI::App& sub, Raw& raw) {
    positional(sub, "PACKAGE", raw.package);
    positional(sub, "BOOTLOADER", raw.bootloader);
    positional(sub, "CONFIGURATION", raw.configuration);
    sub.add_option("--device", raw.device)->type_name("DEVICE");
    // --input and --output take NAME and a path as one text each, checked by the same named-path
    // parser.
    repeatable(sub, "--input", raw.input, "INPUT")
        ->check(parsed_by(parse_named_path).name(kNamedPathCheck));
    repeatable(sub, "--output", raw.output_pairs, "OUTPUT")
        ->check(parsed_by(parse_named_path).name(kNamedPathCheck));
    // CLI11 fills positionals in the order they were added, so CALLS receives every argument after
    // CONFIGURATION and needs at least one.
    sub.add_option("CALLS", raw.calls)->required();
}

Command host_run(const CLI::App& sub, const Raw& r) {
    HostRun c;
    c.package = r.package;
    c.bootloader = r.bootloader;
    c.configuration = r.configuration;
    if (given(sub, "--device")) c.device = r.device;
    c.input = named_paths(r.input);
    c.output = named_paths(r.output_pairs);
    c.calls = r.calls;
    return c;
}

// Groups and filters as profile-query's; the groups are ordered by their change.
void build_profile_compare(CLI::App& sub, Raw& raw) {
    // The baseline comes first on the command line: "profile-compare BASELINE PROFILE".
    positional(sub, "BASELINE", raw.baseline);
    positional(sub, "PROFILE", raw.profile);
    add_profile_grouping(sub, raw);
    add_profile_filters(sub, raw);
    sub.add_option("--fail-above", raw.fail_above)
        ->type_name("PERCENT")
        ->check(parsed_by(parse_percent));
    sub.add_option("--min-cycles", raw.min_cycles)
        ->type_name("CYCLES")
        ->check(parsed_by(parse_decimal_u64));
}

Command profile_compare(const CLI::App& sub, const Raw& r) {
    // fail_above and min_cycles start empty and are set only when given.
    ProfileCompare c{r.baseline, r.profile, profile_selection(sub, r), r.json, {}, {}};
    if (given(sub, "--fail-above")) c.fail_above = checked(parse_percent(r.fail_above));
    if (given(sub, "--min-cycles")) {
        // The minimum only narrows the gate: without one it would be silently ignored.
        if (!c.fail_above) throw CLI::ValidationError("--min-cycles requires --fail-above");
        c.min_cycles = checked(parse_decimal_u64(r.min_cycles));
    }
    return c;
}

void build_profile_serve(CLI::App& sub, Raw& raw) {
    positional(sub, "PROFILE", raw.profile);
    // Without --address, the record's address stays empty.
    sub.add_option("--address", raw.address)
        ->type_name("ADDRESS")
        ->check(parsed_by(parse_ip_address));
    sub.add_option("--port", raw.port)->type_name("PORT")->check(parsed_by(parse_port));
    add_baseline_option(sub, raw);
}

Command profile_serve(const CLI::App& sub, const Raw& r) {
    ProfileServe c;
    c.profile = r.profile;
    if (given(sub, "--baseline")) c.baseline = Path(r.baseline);
    if (given(sub, "--address")) c.address = checked(parse_ip_address(r.address));
    if (given(sub, "--port")) c.port = checked(parse_port(r.port));
    return c;
}

void build_profile_export(CLI::App& sub, Raw& raw) {
    positional(sub, "PROFILE", raw.profile);
    sub.add_option("-o,--output", raw.output)
        ->required()
        ->type_name("OUTPUT")
        ->check(non_empty_path());
    sub.add_option("--format", raw.format)->type_name("FORMAT")->check(one_of(kTraceFormatNames));
    add_sample_filters(sub, raw);
}

Command profile_export(const CLI::App& sub, const Raw& r) {
    // The grouping, sort and limit in this selection stay at their defaults because export
    // declares none of them.
    ProfileExport c{r.profile, r.output, TraceFormat::TraceEvent, profile_selection(sub, r)};
    if (given(sub, "--format")) c.format = checked(enum_from_name(kTraceFormatNames, r.format));
    return c;
}

// build declares a subcommand's options before parsing; command turns the parsed Raw into a record
// afterwards.
struct Subcommand {
    const char* name;
    void (*build)(CLI::App&, Raw&);
    Command (*command)(const CLI::App&, const Raw&);
};

// In the order of the command variants, which is also the order help lists them.
constexpr std::array<Subcommand, 13> kSubcommands{{
    {"kernel-compile", build_kernel_compile, kernel_compile},
    {"object-inspect", build_object_inspect, object_inspect},
    {"object-link", build_object_link, object_link},
    {"package-inspect", build_package_inspect, package_inspect},
    {"profile-inspect", build_profile_inspect, profile_inspect},
    {"profile-render", build_profile_render, profile_render},
    {"profile-query", build_profile_query, profile_query},
    {"device-probe", build_device_probe, device_probe},
    {"load", build_load, load},
    {"host-run", build_host_run, host_run},
    {"profile-compare", build_profile_compare, profile_compare},
    {"profile-serve", build_profile_serve, profile_serve},
    {"profile-export", build_profile_export, profile_export},
}};
// Only the count is checked; matching each entry's position to its variant is left to the list's
// order.
static_assert(kSubcommands.size() == std::variant_size_v<Command>);

// Exact, case-sensitive match; nullptr for an unknown name.
const Subcommand* find_subcommand(std::string_view name) {
    for (const auto& s : kSubcommands) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

struct Parser {
    CLI::App app{kAbout, kName};
    Raw raw;
    // Filled by the constructor; sub() maps an entry back to its app by index.
    std::array<CLI::App*, kSubcommands.size()> subs{};  // subs[i] is kSubcommands[i]'s

    Parser() {
        app.set_version_flag("-V,--version", std::string(kName) + " " + kVersion);
        // Zero subcommands is allowed so that top-level --help and --version work; a run with no
        // subcommand is rejected after parsing.
        app.require_subcommand(0, 1);
        for (std::size_t i = 0; i < kSubcommands.size(); ++i) {
            subs[i] = app.add_subcommand(kSubcommands[i].name);
            // CLI11 keeps references to raw's fields, so a Parser must stay where it was built: a
            // copy would have its options still writing into the original raw.
            kSubcommands[i].build(*subs[i], raw);
        }
    }

    CLI::App* sub(const Subcommand& s) const {
        // Pointer difference gives the index, so s must be an element of kSubcommands, as
        // find_subcommand and chosen return.
        return subs[static_cast<std::size_t>(&s - kSubcommands.data())];
    }

    // The subcommand the command line chose, once parsing went through.
    const Subcommand* chosen() const {
        for (const auto& s : kSubcommands) {
            if (sub(s)->parsed()) return &s;
        }
        return nullptr;
    }

    std::string help(CLI::App* which) const { return which->help(); }
};

ParseExit usage_error(const std::string& message) {
    // Usage errors go to standard error with status 2.
    return ParseExit{2, "", "error: " + message + "\n\nFor more information, try '--help'.\n"};
}

}  // namespace

void visit_parser_definition(const std::function<void(CLI::App&)>& visit) {
    // The app exists only during the call, so visit must not keep a reference to it.
    Parser parser;
    visit(parser.app);
}

std::variant<Arguments, ParseExit> parse_arguments(int argc, const char* const* argv) {
    Parser parser;
    // argv[0] is dropped; argc of 1 gives an empty list.
    std::vector<std::string> args(argv + 1, argv + argc);
    // With no arguments, the top-level help is printed to standard error as a usage failure,
    // status 2.
    if (args.empty()) return ParseExit{2, "", parser.help(&parser.app)};

    // "help" alone prints the top-level help. "help NAME" with a known NAME prints that
    // subcommand's help. Any other form, including a third argument, is reported as an
    // unrecognized subcommand naming args[1].
    if (args[0] == "help") {
        if (args.size() == 1) return ParseExit{0, parser.help(&parser.app), ""};
        const Subcommand* asked = find_subcommand(args[1]);
        if (asked != nullptr && args.size() == 2) {
            return ParseExit{0, parser.help(parser.sub(*asked)), ""};
        }
        return usage_error("unrecognized subcommand '" + args[1] + "'");
    }
    // Leading options such as --version or --help pass through to CLI11.
    if (!args[0].starts_with("-") && find_subcommand(args[0]) == nullptr) {
        return usage_error("unrecognized subcommand '" + args[0] + "'");
    }

    // Compiler flags stand after the first "--" and are taken as they are.
    if (args[0] == "kernel-compile") {
        // Only the first "--" splits the line. For "kernel-compile a.c --sdk s -- -O2 -- -g",
        // flags is {"-O2", "--", "-g"} and CLI11 sees only "kernel-compile a.c --sdk s".
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--") {
                parser.raw.flags.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                        args.end());
                args.resize(i);
                break;
            }
        }
    }

    try {
        // CLI11 takes the arguments in reverse order when given a vector.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        parser.app.parse(reversed);
        const Subcommand* chosen = parser.chosen();
        // Reached when only top-level options were given and none of them ended the run.
        if (chosen == nullptr) {
            return ParseExit{2, "",
                             "error: a subcommand is required\n\n" + parser.help(&parser.app)};
        }
        // The converter may still throw ValidationError, for example for --group-by metadata
        // without a key; it is caught below as a ParseError.
        return Arguments{chosen->command(*parser.sub(*chosen), parser.raw)};
    } catch (const CLI::CallForHelp&) {
        const Subcommand* chosen = parser.chosen();
        // The help of the subcommand the help flag followed, or the top-level help when none was
        // reached.
        return ParseExit{0, parser.help(chosen ? parser.sub(*chosen) : &parser.app), ""};
    } catch (const CLI::CallForAllHelp&) {
        return ParseExit{0, parser.help(&parser.app), ""};
    } catch (const CLI::CallForVersion& e) {
        // what() holds the text set by set_version_flag.
        return ParseExit{0, std::string(e.what()) + "\n", ""};
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }
}

}  // namespace zor::cli
