/*
 * Tests parse_arguments by building argv the way main receives it and checking either the Command
 * it yields or the ParseExit it stops with. The helpers parse, command<T> and exit_of do the argv
 * building and the unpacking of the result variant, and they record a non-fatal failure when the
 * parse goes the other way. The ArgsTest fixture clears the SDK environment variable around every
 * test, so no outcome depends on the host. The tests cover usage errors (status 2, message on
 * err), explicit help and version (status 0, text on out), each subcommand's defaults and value
 * parsing, and enumeration names checked against their tables and the help text.
 */
#include "cli/args.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace zor::cli {
namespace {

// Prepends a program name as argv[0], since parse_arguments skips it as it would under main. The
// c_str pointers point into args, which outlives the call.
std::variant<Arguments, ParseExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "zor-cli");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return parse_arguments(static_cast<int>(argv.size()), argv.data());
}

// On a usage exit or a different subcommand this records a failure and returns a value-initialised
// T, so the caller's later expectations still run, against defaults.
template <class T>
T command(std::vector<std::string> args) {
    auto parsed = parse(args);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        ADD_FAILURE() << "usage error: " << exit->err;
        return T{};
    }
    // std::get<Arguments> cannot throw here, because the ParseExit alternative has already
    // returned above.
    auto* c = std::get_if<T>(&std::get<Arguments>(parsed).command);
    if (c == nullptr) {
        ADD_FAILURE() << "another subcommand";
        return T{};
    }
    return *c;
}

// The reverse of command<T>: a parse that succeeds is a failure here, and the caller gets an empty
// ParseExit whose status and streams then fail its own checks.
ParseExit exit_of(std::vector<std::string> args) {
    auto parsed = parse(args);
    auto* exit = std::get_if<ParseExit>(&parsed);
    if (exit == nullptr) {
        ADD_FAILURE() << "parsed";
        return {};
    }
    return *exit;
}

// Runs with BRINDLE_SDK_ENABLED unset, restoring it afterwards.
class ArgsTest : public ::testing::Test {
  protected:
    // The value is saved before unsetting so TearDown can put back the caller's environment.
    // Without the unset, the kernel-compile cases that rely on a missing --sdk would pass or fail
    // depending on the host.
    void SetUp() override {
        if (const char* v = getenv("BRINDLE_SDK_ENABLED")) saved_ = v;
        unsetenv("BRINDLE_SDK_ENABLED");
    }
    // An empty saved_ means the variable was absent at the start, so it is unset again rather than
    // set to an empty string.
    void TearDown() override {
        if (saved_)
            setenv("BRINDLE_SDK_ENABLED", saved_->c_str(), 1);
        else
            unsetenv("BRINDLE_SDK_ENABLED");
    }
    std::optional<std::string> saved_;
};

// The cases include a --base whose prefix is an upper-case 0X, a bare 0x, and 0x100000000, one
// past 32 bits. They also include a --symbol without '=', missing required values, a hex --tile, a
// capitalised enumeration name, a negative --limit, host-run without a call, malformed NAME=PATH
// values, kernel-compile with no --sdk while the variable is unset, an extra positional, a hex
// --final-mark and an empty object path.
TEST_F(ArgsTest, UsageErrorsGoToStandardErrorWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"no-such-subcommand"},
        {"--bogus"},
        {"object-link", "a.o", "-o", "out", "--entry", "e", "--base", "0X4c000"},
        {"object-link", "a.o", "-o", "out", "--entry", "e", "--base", "0x"},
        {"object-link", "a.o", "-o", "out", "--entry", "e", "--base", "0x100000000"},
        {"object-link", "a.o", "-o", "out", "--entry", "e", "--symbol", "foo"},
        {"object-link", "a.o", "-o", "out"},
        {"object-link", "-o", "out", "--entry", "e"},
        {"package-inspect", "p.pkg", "--tile", "0x10"},
        {"profile-query", "p", "--group-by", "Kind"},
        {"profile-query", "p", "--sort-by", "name", "--limit", "-1"},
        {"host-run", "a.pkg", "b.elf", "c.cfg"},
        {"host-run", "a.pkg", "b.elf", "c.cfg", "--input", "x", "call"},
        {"host-run", "a.pkg", "b.elf", "c.cfg", "--input", "=a", "call"},
        {"host-run", "a.pkg", "b.elf", "c.cfg", "--output", "a=", "call"},
        {"kernel-compile", "k.src"},
        {"load", "a", "b"},
        {"load", "a", "b", "c", "--final-mark", "0x1"},
        {"object-inspect", ""},
        {"profile-inspect", "a", "b"},
    };
    // The joined command line is streamed into each expectation so that a failure names the case
    // that broke.
    for (const auto& args : cases) {
        ParseExit exit = exit_of(args);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(exit.status, 2) << joined;
        EXPECT_TRUE(exit.out.empty()) << joined;
        EXPECT_FALSE(exit.err.empty()) << joined;
    }
}

// Matches by substring, so the parser may add context around these messages. The "a=b=1" case
// shows that --symbol splits at the first '=': the name is "a" and the address "b=1" fails as an
// integer. Splitting at the last '=' would have parsed it.
TEST_F(ArgsTest, ValueParserMessagesReachTheUser) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"object-link", "a.o", "-o", "o", "--entry", "e", "--base", "0X4c000"},
         "invalid digit found in string"},
        {{"object-link", "a.o", "-o", "o", "--entry", "e", "--base", "0x"},
         "cannot parse integer from empty string"},
        {{"object-link", "a.o", "-o", "o", "--entry", "e", "--base", "0x100000000"},
         "number too large to fit in target type"},
        {{"object-link", "a.o", "-o", "o", "--entry", "e", "--symbol", "foo"},
         "expected NAME=ADDRESS"},
        {{"object-link", "a.o", "-o", "o", "--entry", "e", "--symbol", "a=b=1"},
         "invalid digit found in string"},
        {{"host-run", "a", "b", "c", "--input", "x", "call"}, "expected NAME=PATH"},
        {{"host-run", "a", "b", "c", "--output", "=a", "call"}, "expected non-empty NAME=PATH"},
        {{"package-inspect", "p", "--tile", "0x10"}, "invalid digit found in string"},
    };
    for (const auto& [args, message] : cases) {
        ParseExit exit = exit_of(args);
        EXPECT_EQ(exit.status, 2);
        EXPECT_NE(exit.err.find(message), std::string::npos) << exit.err;
    }
    // An enumeration value out of the list names the accepted values.
    ParseExit bad_group = exit_of({"profile-query", "p", "--group-by", "Kind"});
    // The search is case-sensitive, so the echoed "Kind" cannot stand in for "kind". Only the list
    // of accepted names can satisfy this check.
    for (const char* value : {"kind", "kernel", "operation", "phase", "tile"}) {
        EXPECT_NE(bad_group.err.find(value), std::string::npos) << bad_group.err;
    }
}

// Unlike an explicit help request, an empty command line is a usage error, so the full help goes
// to err with status 2. Two subcommand names stand in for the whole listing.
TEST_F(ArgsTest, NoArgumentsPrintsHelpAsAUsageError) {
    ParseExit exit = exit_of({});
    EXPECT_EQ(exit.status, 2);
    EXPECT_NE(exit.err.find("kernel-compile"), std::string::npos);
    EXPECT_NE(exit.err.find("host-run"), std::string::npos);
}

// Every way of asking for help, top level or per subcommand, must exit with 0, write only to out
// and leave err empty.
TEST_F(ArgsTest, HelpAndVersionGoToStandardOutput) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                          {"-h"},
                                          {"help"},
                                          {"help", "profile-query"},
                                          {"profile-query", "--help"},
                                          {"object-link", "-h"}}) {
        ParseExit exit = exit_of(args);
        EXPECT_EQ(exit.status, 0) << args[0];
        EXPECT_FALSE(exit.out.empty());
        EXPECT_TRUE(exit.err.empty());
    }
    EXPECT_NE(exit_of({"help", "profile-query"}).out.find("--operation-contains"),
              std::string::npos);
    for (const char* flag : {"-V", "--version"}) {
        ParseExit exit = exit_of({flag});
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(exit.out, "zor-cli 0.1.0\n");
    }
    // Help lists the subcommands in their declared order.
    std::string help = exit_of({"--help"}).out;
    // Each search starts where the previous name was found, so the names must appear in this
    // order. A name missing from the help stops the test at the ASSERT.
    std::size_t at = 0;
    for (const char* sub : {"kernel-compile", "object-inspect", "object-link", "package-inspect",
                            "profile-inspect", "profile-render", "profile-query", "device-probe",
                            "load", "host-run", "profile-compare"}) {
        std::size_t found = help.find(sub, at);
        ASSERT_NE(found, std::string::npos) << sub;
        at = found;
    }
}

// --symbol accepts an empty name with a hex address ("=0x10" gives {"", 16}), unlike NAME=PATH and
// NAME=VALUE values. --base defaults to 0x4c000, which is 311296. The loop shows that lower-case
// 0x hex with digits in either case and plain decimal all reach that same number.
TEST_F(ArgsTest, ObjectLinkValues) {
    auto c = command<ObjectLink>({"object-link", "a.o", "b.o", "-o", "img.bin", "--entry", "main",
                                  "--symbol", "=0x10", "--symbol", "x=5"});
    EXPECT_EQ(c.objects, (std::vector<Path>{"a.o", "b.o"}));
    EXPECT_EQ(c.output, "img.bin");
    EXPECT_EQ(c.base, 0x4c000u);
    EXPECT_EQ(c.entry, "main");
    EXPECT_EQ(c.symbol, (std::vector<std::pair<std::string, std::uint32_t>>{{"", 16}, {"x", 5}}));
    for (const char* base : {"0x4c000", "311296", "0x4C000"}) {
        EXPECT_EQ(command<ObjectLink>(
                      {"object-link", "a.o", "--output", "o", "--entry", "e", "--base", base})
                      .base,
                  311296u);
    }
}

// In the second parse, an empty --operation-contains is present but empty, which differs from the
// absent default. Repeated --tile values keep their order and duplicates ({3, 3, 1}), and --limit
// 0 is accepted rather than treated as unset.
TEST_F(ArgsTest, ProfileQueryDefaultsAndValues) {
    auto d = command<ProfileQuery>({"profile-query", "p.prof"});
    EXPECT_EQ(d.selection.group_by, ProfileGroup::Kernel);
    EXPECT_EQ(d.selection.sort_by, ProfileSort::PhaseCycles);
    EXPECT_EQ(d.selection.limit, 20u);
    EXPECT_FALSE(d.selection.kind || d.selection.kernel || d.selection.operation_contains ||
                 d.json);
    EXPECT_TRUE(d.selection.tile.empty() && d.selection.phase.empty());

    auto c = command<ProfileQuery>({"profile-query",
                                    "p.prof",
                                    "--group-by",
                                    "tile",
                                    "--sort-by",
                                    "maximum-cycles",
                                    "--kind",
                                    "synchronization",
                                    "--kernel",
                                    "k",
                                    "--operation-contains",
                                    "",
                                    "--tile",
                                    "3",
                                    "--tile",
                                    "3",
                                    "--tile",
                                    "1",
                                    "--phase",
                                    "7",
                                    "--limit",
                                    "0",
                                    "--json"});
    EXPECT_EQ(c.selection.group_by, ProfileGroup::Tile);
    EXPECT_EQ(c.selection.sort_by, ProfileSort::MaximumCycles);
    EXPECT_EQ(c.selection.kind, ProfileKind::Synchronization);
    EXPECT_EQ(c.selection.kernel, "k");
    EXPECT_EQ(c.selection.operation_contains, "");
    EXPECT_EQ(c.selection.tile, (std::vector<std::uint32_t>{3, 3, 1}));
    EXPECT_EQ(c.selection.phase, std::vector<std::uint32_t>{7});
    EXPECT_EQ(c.selection.limit, 0u);
    EXPECT_TRUE(c.json);

    // Command-line names are lower case, with hyphens where the sort names have several words. The
    // loops check each name alone against the default parse.
    const std::pair<const char*, ProfileGroup> groups[] = {{"kind", ProfileGroup::Kind},
                                                           {"kernel", ProfileGroup::Kernel},
                                                           {"operation", ProfileGroup::Operation},
                                                           {"phase", ProfileGroup::Phase},
                                                           {"tile", ProfileGroup::Tile}};
    for (auto [text, group] : groups) {
        EXPECT_EQ(
            command<ProfileQuery>({"profile-query", "p", "--group-by", text}).selection.group_by,
            group);
    }
    const std::pair<const char*, ProfileSort> sorts[] = {
        {"phase-cycles", ProfileSort::PhaseCycles},
        {"work-cycles", ProfileSort::WorkCycles},
        {"maximum-cycles", ProfileSort::MaximumCycles},
        {"samples", ProfileSort::Samples},
        {"name", ProfileSort::Name}};
    for (auto [text, sort] : sorts) {
        EXPECT_EQ(
            command<ProfileQuery>({"profile-query", "p", "--sort-by", text}).selection.sort_by,
            sort);
    }
    const std::pair<const char*, ProfileKind> kinds[] = {
        {"compute", ProfileKind::Compute},
        {"exchange", ProfileKind::Exchange},
        {"synchronization", ProfileKind::Synchronization},
        {"idle", ProfileKind::Idle}};
    for (auto [text, kind] : kinds) {
        EXPECT_EQ(command<ProfileQuery>({"profile-query", "p", "--kind", text}).selection.kind,
                  kind);
    }
}

// "{a,b,c}": how the parser lists a table's names in help and in a rejection.
template <class E, std::size_t N>
std::string listed(const std::array<EnumName<E>, N>& table) {
    // The closing brace overwrites the trailing comma: for names a and b the string grows "{",
    // "{a,", "{a,b," and ends as "{a,b}".
    std::string out = "{";
    for (const auto& entry : table) out += std::string(entry.name) + ",";
    out.back() = '}';
    return out;
}

// Every value has one name, the name converts back to it, and the parser accepts the name on
// each subcommand that takes the option and gives that value.
template <class E, std::size_t N, class Read>
void expect_round_trip(const std::array<EnumName<E>, N>& table,
                       const std::vector<std::string>& command_line, const char* option,
                       Read read) {
    // Enumerators are taken as 0..N-1, one per table entry, and each must be named exactly once.
    // With N entries, this makes the table a one-to-one map between names and values.
    for (std::size_t number = 0; number < N; ++number) {
        const E value = static_cast<E>(number);
        std::size_t named = 0;
        for (const auto& entry : table) {
            if (entry.value != value) continue;
            ++named;
            // The name-to-value direction is checked directly here, and then again through the
            // parser on the real command line.
            EXPECT_EQ(enum_from_name(table, entry.name), value) << entry.name;
            std::vector<std::string> args = command_line;
            args.push_back(option);
            args.emplace_back(entry.name);
            // Grouping by metadata needs the key to group by.
            if constexpr (std::is_same_v<E, ProfileGroup>) {
                // Without --metadata-key the parser rejects --group-by metadata, as
                // ProfileSelectionOffsetMetadataAndSamples checks, so the round trip would stop at
                // the ASSERT.
                if (value == ProfileGroup::Metadata)
                    args.insert(args.end(), {"--metadata-key", "k"});
            }
            auto parsed = parse(args);
            // The ASSERT leaves only this helper, not the calling test, so the other tables are
            // still checked.
            ASSERT_TRUE(std::holds_alternative<Arguments>(parsed)) << entry.name;
            EXPECT_EQ(read(std::get<Arguments>(parsed).command), value) << entry.name;
        }
        EXPECT_EQ(named, 1u) << option << " value " << number;
    }
    // Help shows the same names, in the same order, on the option's line.
    const std::string help = exit_of({command_line[0], "--help"}).out;
    // The two leading spaces and the trailing space match the option as a whole word at the start
    // of its help entry, not inside another option's text.
    const std::size_t at = help.find(std::string("  ") + option + " ");
    ASSERT_NE(at, std::string::npos) << option;
    // If the line has no newline, the length comes out huge and substr clamps it to the end of the
    // help. The line must then end with a colon and the braces list in table order.
    const std::string line = help.substr(at, help.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(":" + listed(table))) << line;
}

// profile-query and profile-compare share the group and kind tables, so both are checked. The kind
// lambdas dereference an optional that is always set, because --kind is always given.
TEST_F(ArgsTest, EnumerationNamesRoundTrip) {
    const std::vector<std::string> query = {"profile-query", "p"};
    const std::vector<std::string> compare = {"profile-compare", "a", "b"};
    expect_round_trip(kProfileGroupNames, query, "--group-by", [](const Command& c) {
        return std::get<ProfileQuery>(c).selection.group_by;
    });
    expect_round_trip(kProfileGroupNames, compare, "--group-by", [](const Command& c) {
        return std::get<ProfileCompare>(c).selection.group_by;
    });
    expect_round_trip(kProfileSortNames, query, "--sort-by",
                      [](const Command& c) { return std::get<ProfileQuery>(c).selection.sort_by; });
    expect_round_trip(kProfileKindNames, query, "--kind",
                      [](const Command& c) { return *std::get<ProfileQuery>(c).selection.kind; });
    expect_round_trip(kProfileKindNames, compare, "--kind",
                      [](const Command& c) { return *std::get<ProfileCompare>(c).selection.kind; });
}

// Each case first confirms through enum_from_name that the text really is unknown, then expects
// the parser's message "TEXT not in {…}". The cases show that matching is exact: case-sensitive,
// no trimming, no underscores, no prefixes and no names borrowed from another table.
TEST_F(ArgsTest, UnknownEnumerationNamesAreUsageErrors) {
    struct Table {
        std::string accepted;
        bool (*knows)(std::string_view);
    };
    const Table group{listed(kProfileGroupNames), [](std::string_view text) {
                          return enum_from_name(kProfileGroupNames, text).has_value();
                      }};
    const Table sort{listed(kProfileSortNames), [](std::string_view text) {
                         return enum_from_name(kProfileSortNames, text).has_value();
                     }};
    const Table kind{listed(kProfileKindNames), [](std::string_view text) {
                         return enum_from_name(kProfileKindNames, text).has_value();
                     }};
    const Table format{listed(kTraceFormatNames), [](std::string_view text) {
                           return enum_from_name(kTraceFormatNames, text).has_value();
                       }};
    // The pairs hold references to the Table constants above, which outlive the array.
    const std::pair<std::vector<std::string>, const Table&> cases[] = {
        {{"profile-query", "p", "--group-by", "Kind"}, group},
        {{"profile-export", "p", "-o", "t", "--format", "json"}, format},
        {{"profile-export", "p", "-o", "t", "--kind", "Compute"}, kind},
        {{"profile-query", "p", "--group-by", ""}, group},
        {{"profile-compare", "a", "b", "--group-by", "tiles"}, group},
        {{"profile-query", "p", "--sort-by", "phase_cycles"}, sort},
        {{"profile-query", "p", "--sort-by", "name "}, sort},
        {{"profile-query", "p", "--kind", "IDLE"}, kind},
        {{"profile-compare", "a", "b", "--kind", "comp"}, kind},
        // A name of another enumeration is no name of this one.
        {{"profile-query", "p", "--kind", "kernel"}, kind},
    };
    for (const auto& [args, table] : cases) {
        const std::string& text = args.back();
        EXPECT_FALSE(table.knows(text)) << text;
        ParseExit exit = exit_of(args);
        EXPECT_EQ(exit.status, 2) << text;
        EXPECT_TRUE(exit.out.empty()) << text;
        EXPECT_NE(exit.err.find(text + " not in " + table.accepted), std::string::npos) << exit.err;
    }
}

// The indices follow the order of the Command variant's alternatives. The static_assert makes a
// new alternative without a case here a compile error.
TEST_F(ArgsTest, EachSubcommandMakesItsOwnCommandAndHelp) {
    const std::pair<std::vector<std::string>, std::size_t> cases[] = {
        {{"kernel-compile", "k.src", "--sdk", "/s"}, 0},
        {{"object-inspect", "a.o"}, 1},
        {{"object-link", "a.o", "-o", "img", "--entry", "e"}, 2},
        {{"package-inspect", "a.pkg"}, 3},
        {{"profile-inspect", "p"}, 4},
        {{"profile-render", "p", "-o", "p.html"}, 5},
        {{"profile-query", "p"}, 6},
        {{"device-probe"}, 7},
        {{"load", "a", "b", "c"}, 8},
        {{"host-run", "a", "b", "c", "call"}, 9},
        {{"profile-compare", "a", "b"}, 10},
        {{"profile-serve", "p"}, 11},
        {{"profile-export", "p", "-o", "t.json"}, 12},
    };
    static_assert(std::size(cases) == std::variant_size_v<Command>);
    for (const auto& [args, index] : cases) {
        const std::string& name = args[0];
        auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<Arguments>(parsed)) << name;
        EXPECT_EQ(std::get<Arguments>(parsed).command.index(), index) << name;

        // Both ways of asking give the help of this subcommand.
        ParseExit asked = exit_of({"help", name});
        EXPECT_EQ(asked.status, 0) << name;
        EXPECT_TRUE(asked.out.starts_with("Usage: " + name + " ")) << asked.out;
        EXPECT_EQ(exit_of({name, "--help"}).out, asked.out) << name;
        EXPECT_EQ(exit_of({"help", name, "extra"}).status, 2) << name;
    }
}

// profile-export takes the selection filters and a --format that defaults to TraceEvent. Its
// output is set with -o or --output, and leaving it out is a usage error.
TEST_F(ArgsTest, ProfileExportDefaultsAndValues) {
    auto d = command<ProfileExport>({"profile-export", "a.prof", "-o", "t.json"});
    EXPECT_EQ(d.profile, "a.prof");
    EXPECT_EQ(d.output, "t.json");
    EXPECT_EQ(d.format, TraceFormat::TraceEvent);
    EXPECT_FALSE(d.selection.kind || d.selection.kernel || d.selection.operation_contains);
    EXPECT_TRUE(d.selection.tile.empty() && d.selection.phase.empty());

    auto c =
        command<ProfileExport>({"profile-export", "a", "--output", "t.pb", "--format", "perfetto",
                                "--kind", "idle", "--kernel", "k", "--operation-contains", "mat",
                                "--tile", "3", "--tile", "1", "--phase", "2"});
    EXPECT_EQ(c.output, "t.pb");
    EXPECT_EQ(c.format, TraceFormat::Perfetto);
    EXPECT_EQ(c.selection.kind, ProfileKind::Idle);
    EXPECT_EQ(c.selection.kernel, "k");
    EXPECT_EQ(c.selection.operation_contains, "mat");
    EXPECT_EQ(c.selection.tile, (std::vector<std::uint32_t>{3, 1}));
    EXPECT_EQ(c.selection.phase, (std::vector<std::uint32_t>{2}));
    // The output is required.
    EXPECT_EQ(exit_of({"profile-export", "a"}).status, 2);
}

// The first positional is the baseline and the second the profile. The selection defaults match
// profile-query's: group by kernel and a limit of 20.
TEST_F(ArgsTest, ProfileCompareDefaultsAndValues) {
    auto d = command<ProfileCompare>({"profile-compare", "a.prof", "b.prof"});
    EXPECT_EQ(d.baseline, "a.prof");
    EXPECT_EQ(d.profile, "b.prof");
    EXPECT_EQ(d.selection.group_by, ProfileGroup::Kernel);
    EXPECT_EQ(d.selection.limit, 20u);
    EXPECT_FALSE(d.selection.kind || d.selection.kernel || d.selection.operation_contains ||
                 d.json);
    EXPECT_TRUE(d.selection.tile.empty() && d.selection.phase.empty());

    auto c = command<ProfileCompare>({"profile-compare",
                                      "a",
                                      "b",
                                      "--group-by",
                                      "phase",
                                      "--kind",
                                      "idle",
                                      "--kernel",
                                      "k",
                                      "--operation-contains",
                                      "op",
                                      "--tile",
                                      "4",
                                      "--tile",
                                      "2",
                                      "--phase",
                                      "9",
                                      "--limit",
                                      "3",
                                      "--json"});
    EXPECT_EQ(c.selection.group_by, ProfileGroup::Phase);
    EXPECT_EQ(c.selection.kind, ProfileKind::Idle);
    EXPECT_EQ(c.selection.kernel, "k");
    EXPECT_EQ(c.selection.operation_contains, "op");
    EXPECT_EQ(c.selection.tile, (std::vector<std::uint32_t>{4, 2}));
    EXPECT_EQ(c.selection.phase, std::vector<std::uint32_t>{9});
    EXPECT_EQ(c.selection.limit, 3u);
    EXPECT_TRUE(c.json);
}

// --metadata splits at the first '=', so "expr=a=b" gives the name expr and the value a=b.
// --at-offset takes up to the largest 64-bit unsigned value. The error cases show that --group-by
// metadata and --metadata-key require each other, and that a --metadata name and value must both
// be non-empty even though an empty --metadata-key is accepted. --at-offset and --samples are
// decimal only.
TEST_F(ArgsTest, ProfileSelectionOffsetMetadataAndSamples) {
    auto d = command<ProfileQuery>({"profile-query", "p"});
    EXPECT_TRUE(d.selection.metadata.empty());
    EXPECT_FALSE(d.selection.metadata_key || d.selection.at_offset);
    EXPECT_EQ(d.samples, 0u);

    auto q = command<ProfileQuery>({"profile-query", "p", "--metadata", "layer=enc.0", "--metadata",
                                    "expr=a=b", "--group-by", "metadata", "--metadata-key", "layer",
                                    "--at-offset", "18446744073709551615", "--samples", "3"});
    EXPECT_EQ(q.selection.metadata, (std::vector<std::pair<std::string, std::string>>{
                                        {"layer", "enc.0"}, {"expr", "a=b"}}));
    EXPECT_EQ(q.selection.group_by, ProfileGroup::Metadata);
    EXPECT_EQ(q.selection.metadata_key, "layer");
    EXPECT_EQ(q.selection.at_offset, 18446744073709551615u);
    EXPECT_EQ(q.samples, 3u);

    // The filters are the selection's, so profile-compare takes them too; --samples it does not.
    auto c = command<ProfileCompare>({"profile-compare", "a", "b", "--at-offset", "0", "--group-by",
                                      "metadata", "--metadata-key", "", "--metadata", "x=y"});
    EXPECT_EQ(c.selection.at_offset, 0u);
    EXPECT_EQ(c.selection.metadata_key, "");
    EXPECT_EQ(c.selection.metadata.size(), 1u);
    EXPECT_EQ(exit_of({"profile-compare", "a", "b", "--samples", "1"}).status, 2);

    const std::pair<std::vector<std::string>, const char*> errors[] = {
        {{"profile-query", "p", "--group-by", "metadata"},
         "--group-by metadata requires --metadata-key"},
        {{"profile-compare", "a", "b", "--group-by", "metadata"},
         "--group-by metadata requires --metadata-key"},
        {{"profile-query", "p", "--metadata-key", "k"},
         "--metadata-key requires --group-by metadata"},
        {{"profile-compare", "a", "b", "--group-by", "tile", "--metadata-key", "k"},
         "--metadata-key requires --group-by metadata"},
        {{"profile-query", "p", "--metadata", "k"}, "expected NAME=VALUE"},
        {{"profile-query", "p", "--metadata", "k="}, "expected non-empty NAME=VALUE"},
        {{"profile-compare", "a", "b", "--metadata", "=v"}, "expected non-empty NAME=VALUE"},
        {{"profile-query", "p", "--at-offset", ""}, "cannot parse integer from empty string"},
        {{"profile-query", "p", "--at-offset", "1e3"}, "invalid digit found in string"},
        {{"profile-query", "p", "--samples", "-2"}, "invalid digit found in string"},
    };
    for (const auto& [args, message] : errors) {
        ParseExit exit = exit_of(args);
        EXPECT_EQ(exit.status, 2) << args.back();
        EXPECT_NE(exit.err.find(message), std::string::npos) << exit.err;
    }
}

// The address is unset and the port 0 unless given. The address must be a full numeric IPv4 or
// IPv6 literal: host names, bracketed IPv6, short IPv4 forms and the empty string are all
// rejected. The port is decimal and must fit 0..65535.
TEST_F(ArgsTest, ProfileServeAddressAndPort) {
    auto d = command<ProfileServe>({"profile-serve", "p.prof"});
    EXPECT_EQ(d.profile, "p.prof");
    EXPECT_FALSE(d.address);
    EXPECT_EQ(d.port, 0u);
    auto c = command<ProfileServe>({"profile-serve", "p", "--address", "::", "--port", "65535"});
    EXPECT_EQ(c.address, "::");
    EXPECT_EQ(c.port, 65535u);
    for (const char* address : {"0.0.0.0", "192.0.2.1", "::1", "fe80::1"}) {
        EXPECT_EQ(command<ProfileServe>({"profile-serve", "p", "--address", address}).address,
                  address);
    }
    const std::pair<std::vector<std::string>, const char*> errors[] = {
        {{"profile-serve", "p", "--address", "localhost"}, "expected a numeric IPv4 or IPv6"},
        {{"profile-serve", "p", "--address", "[::1]"}, "expected a numeric IPv4 or IPv6"},
        {{"profile-serve", "p", "--address", "127.1"}, "expected a numeric IPv4 or IPv6"},
        {{"profile-serve", "p", "--address", ""}, "expected a numeric IPv4 or IPv6"},
        {{"profile-serve", "p", "--port", "65536"}, "number too large to fit in target type"},
        {{"profile-serve", "p", "--port", "0x50"}, "invalid digit found in string"},
        {{"profile-serve"}, "PROFILE is required"},
    };
    for (const auto& [args, message] : errors) {
        ParseExit exit = exit_of(args);
        EXPECT_EQ(exit.status, 2) << args.back();
        EXPECT_NE(exit.err.find(message), std::string::npos) << exit.err;
    }
}

// Every word after the first "--" goes to flags verbatim, including a second "--" and the
// option-like "--name", so name stays unset. In the second parse, an empty --name is present, and
// options may come before the source.
TEST_F(ArgsTest, KernelCompileFlagsComeOnlyAfterTheSeparator) {
    auto c = command<KernelCompile>(
        {"kernel-compile", "k.src", "--sdk", "/s", "--", "-O2", "-g", "--", "--name"});
    EXPECT_EQ(c.source, "k.src");
    EXPECT_EQ(c.sdk, "/s");
    EXPECT_FALSE(c.name);
    EXPECT_EQ(c.flags, (std::vector<std::string>{"-O2", "-g", "--", "--name"}));
    auto named = command<KernelCompile>({"kernel-compile", "--name", "", "k.src", "--sdk", "/s"});
    EXPECT_EQ(named.name, "");
    EXPECT_TRUE(named.flags.empty());
}

// The first parse fails because the fixture unset the variable. Once it is set it supplies sdk,
// but an explicit --sdk still takes precedence.
TEST_F(ArgsTest, SdkFallsBackToTheEnvironment) {
    EXPECT_EQ(exit_of({"kernel-compile", "k.src"}).status, 2);
    setenv("BRINDLE_SDK_ENABLED", "/opt/sdk", 1);
    EXPECT_EQ(command<KernelCompile>({"kernel-compile", "k.src"}).sdk, "/opt/sdk");
    EXPECT_EQ(command<KernelCompile>({"kernel-compile", "k.src", "--sdk", "/mine"}).sdk, "/mine");
}

// The device defaults to /dev/zor0 and final_mark to 0, and final_mark takes up to the largest
// 32-bit unsigned value. For host-run, NAME=PATH splits at the first '=' ("step=out=1.bin" gives
// step and out=1.bin), repeated inputs keep their order, and the positionals after the three files
// become calls.
TEST_F(ArgsTest, DeviceCommandsDefaults) {
    EXPECT_EQ(command<DeviceProbe>({"device-probe"}).device, "/dev/zor0");
    EXPECT_EQ(command<DeviceProbe>({"device-probe", "--device", "/dev/zor3"}).device, "/dev/zor3");
    auto load = command<Load>({"load", "a.pkg", "boot.elf", "dev.cfg"});
    EXPECT_EQ(load.package, "a.pkg");
    EXPECT_EQ(load.bootloader, "boot.elf");
    EXPECT_EQ(load.configuration, "dev.cfg");
    EXPECT_EQ(load.final_mark, 0u);
    EXPECT_EQ(load.device, "/dev/zor0");
    EXPECT_EQ(command<Load>({"load", "a", "b", "c", "--final-mark", "4294967295"}).final_mark,
              4294967295u);

    auto run =
        command<HostRun>({"host-run", "a.pkg", "boot.elf", "dev.cfg", "--input", "step=in.bin",
                          "--output", "step=out=1.bin", "--input", "b=x", "step", "other"});
    EXPECT_EQ(run.device, "/dev/zor0");
    EXPECT_EQ(run.input,
              (std::vector<std::pair<std::string, Path>>{{"step", "in.bin"}, {"b", "x"}}));
    EXPECT_EQ(run.output, (std::vector<std::pair<std::string, Path>>{{"step", "out=1.bin"}}));
    EXPECT_EQ(run.calls, (std::vector<std::string>{"step", "other"}));
}

// --tile 0 gives a present 0, which differs from an absent tile. Options may also precede the
// package path.
TEST_F(ArgsTest, PackageInspectOptions) {
    auto plain = command<PackageInspect>({"package-inspect", "a.pkg"});
    EXPECT_FALSE(plain.bindings);
    EXPECT_FALSE(plain.tile);
    auto full = command<PackageInspect>({"package-inspect", "--bindings", "--tile", "0", "a.pkg"});
    EXPECT_TRUE(full.bindings);
    EXPECT_EQ(full.tile, 0u);
}

}  // namespace
}  // namespace zor::cli
