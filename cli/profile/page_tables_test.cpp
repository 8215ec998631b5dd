/*
 * Tests that turn a profile report into the JSON a viewer page embeds, and that place that JSON
 * into the HTML template. The page's string, metadata, metadata-set and step tables are built in
 * the order the samples first use them, so report steps that no sample uses are left out.
 * Duplicate steps are merged. Each sample becomes a page step index, an offset from its tile's
 * first sample and a duration, both taken modulo 2^32. Further tests cover script-safe escaping,
 * the placeholder and served page, the UTF-16 script length and its warning, a baseline member,
 * and the profile-render command run on files written with capnp encode.
 */
#include "cli/profile/page_tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json_writer.h"
#include "common/log.h"
#include "tests/support/run_cli.h"

namespace zor::cli {
namespace {

using package::CycleSample;
using package::ProfileMetadata;
using package::ProfileReport;
using package::ProfileStep;
using package::ProfileStepKind;
using package::TileProfile;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a step from the fields the tables read; local_index keeps its default, so two steps made
// with equal arguments compare as duplicates.
ProfileStep step(std::uint32_t phase, std::uint32_t epoch, std::string operation,
                 ProfileStepKind kind, std::string kernel,
                 std::vector<ProfileMetadata> metadata = {}) {
    ProfileStep s;
    s.phase = phase;
    s.epoch = epoch;
    s.operation = std::move(operation);
    s.kind = kind;
    s.kernel = std::move(kernel);
    s.metadata = std::move(metadata);
    return s;
}

// Appends a step to the report's table and gives its index.
std::uint32_t add(ProfileReport& report, ProfileStep s) {
    report.steps.push_back(std::move(s));
    return static_cast<std::uint32_t>(report.steps.size() - 1);
}

// Field order follows CycleSample's aggregate layout: step index, then start and end cycle.
CycleSample sample(std::uint32_t step, std::uint32_t start, std::uint32_t end) {
    return CycleSample{step, start, end};
}

// A report of one tile whose samples each have their own step.
ProfileReport one_tile(
    std::uint32_t physical_tile,
    std::vector<std::pair<ProfileStep, std::pair<std::uint32_t, std::uint32_t>>> samples) {
    ProfileReport report;
    TileProfile tile{physical_tile, {}};
    // Each sample's step is appended as it comes, so sample n refers to step n of the report.
    for (auto& [s, cycles] : samples)
        tile.samples.push_back(sample(add(report, std::move(s)), cycles.first, cycles.second));
    report.tiles.push_back(std::move(tile));
    return report;
}

// Counts overlapping matches too, because each search restarts one byte past the last hit: "aaa"
// holds "aa" twice.
std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Even with no samples, every key is present, the keys come in alphabetical order and every table
// is an empty array.
TEST(ProfileData, EmptyReportHasEmptyTables) {
    EXPECT_EQ(render_profile_data(ProfileReport{}),
              R"({"clockHz":0,"metadata":[],"metadataSets":[],"sampleCount":0,"steps":[],)"
              R"("strings":[],"tileCount":0,"tiles":[]})");
}

// One report that exercises every table rule: steps shared across tiles and across differing
// local indexes, metadata sets told apart by order, the empty set, wrapped offsets and
// durations, unsorted tiles and a tile without samples.
TEST(ProfileData, TablesFollowFirstUseAndCyclesWrap) {
    // The report's own step table is in another order than first use, holds a step no sample
    // uses, and holds "send" twice: the page's tables follow the samples all the same.
    ProfileReport report;
    // Nonzero, so the test can show that clockHz is copied through unchanged.
    report.clock_hz = 1330000000;
    // Step 0 of the report, used by no sample: neither it nor its strings "unused", "nobody" and
    // "z" may reach the page.
    add(report, step(8, 8, "unused", ProfileStepKind::Idle, "nobody", {{"z", "z"}}));
    // Holds the same metadata pairs as matmul but in the other order, and its phase and epoch also
    // differ, so it gets its own step and metadata set.
    const auto reordered =
        add(report, step(2, 1, "matmul", ProfileStepKind::Compute, "k1", {{"b", "2"}, {"a", "1"}}));
    const auto send = add(report, step(1, 0, "send", ProfileStepKind::Synchronization, ""));
    const auto matmul =
        add(report, step(1, 0, "matmul", ProfileStepKind::Compute, "k1", {{"a", "1"}, {"b", "2"}}));
    // A step equal in every field but local_index maps to the same page step, so local_index takes
    // no part in telling steps apart.
    ProfileStep copy = report.steps[matmul];  // equal but for its position in the plan
    copy.local_index = 7;
    const auto copied = add(report, copy);
    // A byte-for-byte copy of send under a new report index; it must map back to page step 1.
    const auto send_again = add(report, report.steps[send]);

    // Tile 5 starts at cycle 100. send runs from 150 to 140, so its duration wraps to 140 - 150 +
    // 2^32 = 4294967286. The copy starts at 90, so its offset wraps to 90 - 100 + 2^32 =
    // 4294967286.
    report.tiles.push_back(
        TileProfile{5, {sample(matmul, 100, 150), sample(send, 150, 140), sample(copied, 90, 95)}});
    // Tile 2 starts at 4294967290. Its first duration is 6 - 4294967290 mod 2^32 = 12, and
    // send_again's offset is 10 - 4294967290 mod 2^32 = 16.
    report.tiles.push_back(
        TileProfile{2, {sample(reordered, 4294967290u, 6), sample(send_again, 10, 20)}});
    // Tile 9 has no samples, yet it stays in the output with an empty samples array and counts
    // toward tileCount.
    report.tiles.push_back(TileProfile{9, {}});

    // Each step row reads phase, epoch, operation string, kernel string, metadata set, kind. Each
    // metadata set reads start and count in the metadata array, which stores name and value string
    // pairs. Set [4,0] is the empty set of send, and [4,2] holds b,a. Tiles keep report order (5,
    // 2, 9) and are not sorted.
    EXPECT_EQ(
        render_profile_data(report),
        R"({"clockHz":1330000000,"metadata":[0,1,2,3,2,3,0,1],)"
        R"("metadataSets":[[0,2],[4,0],[4,2]],"sampleCount":5,)"
        R"("steps":[[1,0,4,5,0,1],[1,0,6,7,1,2],[2,1,4,5,2,1]],)"
        R"("strings":["a","1","b","2","matmul","k1","send",""],"tileCount":3,)"
        R"("tiles":[{"physicalTile":5,"samples":[[0,0,50],[1,50,4294967286],[0,4294967286,5]]},)"
        R"({"physicalTile":2,"samples":[[2,0,12],[1,16,10]]},)"
        R"({"physicalTile":9,"samples":[]}]})");
}

// Tests the widest values: each field must print in full as a decimal number, with no truncation
// or sign change.
TEST(ProfileData, KindNumbersAndLargeValues) {
    ProfileReport report;
    // 2^64 - 1, the largest clock the field can hold.
    report.clock_hz = 18446744073709551615ull;
    TileProfile tile{4294967295u, {}};
    // The four steps differ only in kind, so they give four page steps whose last column reads 0
    // to 3: Exchange, Compute, Synchronization, Idle.
    const ProfileStepKind kinds[] = {ProfileStepKind::Exchange, ProfileStepKind::Compute,
                                     ProfileStepKind::Synchronization, ProfileStepKind::Idle};
    for (auto kind : kinds)
        tile.samples.push_back(sample(add(report, step(4294967295u, 3, "op", kind, "")), 0, 0));
    report.tiles.push_back(tile);
    // With no metadata anywhere, the empty set [0,0] is still written once, because every step row
    // must refer to a set.
    EXPECT_EQ(render_profile_data(report),
              R"({"clockHz":18446744073709551615,"metadata":[],"metadataSets":[[0,0]],)"
              R"("sampleCount":4,"steps":[[4294967295,3,0,1,0,0],[4294967295,3,0,1,0,1],)"
              R"([4294967295,3,0,1,0,2],[4294967295,3,0,1,0,3]],"strings":["op",""],)"
              R"("tileCount":1,"tiles":[{"physicalTile":4294967295,"samples":)"
              R"([[0,0,0],[1,0,0],[2,0,0],[3,0,0]]}]})");
}

// Each case puts one text into an operation name and checks how it is written in the strings
// table.
TEST(ProfileData, StringsAreEscapedForTheScriptElement) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"</script><script>alert(1)</script>",
         R"("\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
        {"a&amp;b", R"("a\u0026amp;b")"},
        {"<!--", R"("\u003c!--")"},
        {"quote\" back\\ nl\n tab\t bell\x07", R"("quote\" back\\ nl\n tab\t bell\u0007")"},
        {"Grüße ✓", "\"Grüße ✓\""},
    };
    for (const auto& c : cases) {
        const ProfileReport report =
            one_tile(0, {{step(0, 0, c.text, ProfileStepKind::Compute, ""), {0, 1}}});
        const std::string data = render_profile_data(report);
        // The operation is the only non-empty string, so it is interned first; the empty kernel
        // comes after it.
        EXPECT_THAT(data, HasSubstr("\"strings\":[" + c.written + ",\"\"]")) << c.text;
        // No raw <, > or & may appear anywhere in the data, whatever the names hold. Characters
        // outside ASCII, as the last case shows, are kept as UTF-8.
        EXPECT_EQ(data.find_first_of("<>&"), std::string::npos) << c.text;
    }
}

// The metadata value "kern" and the name "op" are interned before the operation and kernel. The
// step's operation and kernel then find those same strings at 0 and 1.
TEST(ProfileData, MetadataTextsComeBeforeOperationAndKernel) {
    const ProfileReport report = one_tile(
        0, {{step(0, 0, "op", ProfileStepKind::Exchange, "kern", {{"op", "kern"}, {"x", ""}}),
             {0, 1}}});
    // Set [0,2] covers the pairs (op,kern) and (x,""), so "" is string 3.
    EXPECT_THAT(render_profile_data(report),
                HasSubstr(R"("metadata":[0,1,2,3],"metadataSets":[[0,2]],"sampleCount":1,)"
                          R"("steps":[[0,0,0,1,0,0]],"strings":["op","kern","x",""])"));
}

// A sample whose step index lies past the report's table (only a report built in memory can
// hold one) is shown with the empty step, like a sample the file gives no step.
TEST(ProfileData, AStepIndexPastTheTableIsTheEmptyStep) {
    ProfileReport report;
    const auto op = add(report, step(3, 0, "op", ProfileStepKind::Compute, "k"));
    // Index 1 is one past the single step and 70 is far past it. Both samples must render through
    // the same fallback step, not be dropped.
    report.tiles.push_back(TileProfile{0, {sample(op, 0, 5), sample(1, 5, 9), sample(70, 9, 10)}});
    // The fallback step is all zeros with "" as both operation and kernel (string 2) and kind 0.
    // It becomes page step 1 because it is first used after step 0.
    EXPECT_EQ(render_profile_data(report),
              R"({"clockHz":0,"metadata":[],"metadataSets":[[0,0]],"sampleCount":3,)"
              R"("steps":[[3,0,0,1,0,1],[0,0,2,2,0,0]],"strings":["op","k",""],"tileCount":1,)"
              R"("tiles":[{"physicalTile":0,"samples":[[0,0,5],[1,5,4],[1,9,1]]}]})");
}

// A string that is already interned keeps its index, and repeats append nothing. The empty string
// is interned like any other.
TEST(InternString, ReturnsExistingIndexOrAppends) {
    std::vector<std::string> strings;
    StringIndex index;
    EXPECT_EQ(intern_string(strings, index, "b"), 0u);
    EXPECT_EQ(intern_string(strings, index, ""), 1u);
    EXPECT_EQ(intern_string(strings, index, "a"), 2u);
    EXPECT_EQ(intern_string(strings, index, "b"), 0u);
    EXPECT_EQ(intern_string(strings, index, ""), 1u);
    EXPECT_EQ(strings, (std::vector<std::string>{"b", "", "a"}));
    EXPECT_EQ(index.size(), 3u);
}

// The template must hold the placeholder directly after "const DATA = ", so the JSON becomes a
// JavaScript object literal.
TEST(ProfileHtml, DataReplacesThePlaceholderInsideTheTemplate) {
    const std::string_view page = profile_page_template();
    constexpr std::string_view mark = "__PROFILE_JSON__";
    const auto at = page.find(mark);
    ASSERT_NE(at, std::string_view::npos);
    EXPECT_THAT(std::string(page.substr(at - 13, 13)), "const DATA = ");

    const ProfileReport report =
        one_tile(1, {{step(0, 0, "</script>", ProfileStepKind::Compute, ""), {5, 9}}});
    const std::string html = render_profile_html(report);
    // Only the placeholder is replaced: the bytes before and after it come through unchanged.
    EXPECT_EQ(html, std::string(page.substr(0, at)) + render_profile_data(report) +
                        std::string(page.substr(at + mark.size())));
    EXPECT_THAT(html, Not(HasSubstr(mark)));
    // The page's own closing tag is the only one: the operation name cannot end the script.
    EXPECT_EQ(count_of(html, "</script>"), count_of(page, "</script>"));
}

// page_tables is the same numbering that render_profile_data embeds, exposed so other code can map
// report steps to page steps.
TEST(PageTables, NumberStepsAsTheEmbeddedDataDoes) {
    ProfileReport report;
    // Unused, so its page_step slot is kNoPageStep.
    add(report, step(9, 9, "unused", ProfileStepKind::Exchange, ""));
    const auto b = add(report, step(1, 0, "b", ProfileStepKind::Exchange, ""));
    const auto a = add(report, step(0, 0, "a", ProfileStepKind::Compute, "k", {{"x", "1"}}));
    ProfileStep copy = report.steps[a];
    copy.local_index = 3;
    const auto a_again = add(report, copy);
    report.tiles.push_back(TileProfile{4, {sample(a, 0, 1), sample(b, 1, 2)}});
    report.tiles.push_back(TileProfile{1, {sample(a_again, 5, 9)}});

    const PageTables tables = page_tables(report);
    // One entry per report index and one more. Here the extra last entry is kNoPageStep, since no
    // sample falls back to the empty step. a is page step 0 because tile 4's first sample uses it,
    // and a_again shares it.
    EXPECT_EQ(tables.page_step, (std::vector<std::uint32_t>{PageTables::kNoPageStep, 1, 0, 0,
                                                            PageTables::kNoPageStep}));
    std::string written;
    // Compact layout with ScriptSafe strings, matching the embedded data, so the bytes can be
    // compared with a slice of render_profile_data.
    json::Writer json(written, json::Layout::Compact, json::Strings::ScriptSafe);
    json.begin_object();
    write_page_tables(json, tables);
    json.end_object();
    // write_page_tables writes only the four table members, in key order, into an object the
    // caller opens and closes. Clock, counts and tiles are left to the caller.
    EXPECT_EQ(written,
              R"({"metadata":[0,1],"metadataSets":[[0,1],[2,0]],)"
              R"("steps":[[0,0,2,3,0,1],[1,0,4,5,1,0]],"strings":["x","1","a","k","b",""]})");
}

// Inactive compute is idle in the page; nothing else changes a kind, and a number the page does
// not know is shown as exchange.
TEST(PageTables, PageKindFollowsTheActiveMetadata) {
    struct Case {
        ProfileStepKind kind;
        std::vector<ProfileMetadata> metadata;
        ProfileStepKind shown;
    };
    using enum ProfileStepKind;
    // The rule reads only the exact key "active" with value "false", and only on Compute. An
    // out-of-range kind number falls back to Exchange.
    const Case cases[] = {
        {Compute, {}, Compute},
        {Compute, {{"x", "y"}, {"active", "false"}}, Idle},
        {Compute, {{"active", "true"}}, Compute},
        {Compute, {{"Active", "false"}}, Compute},
        {Exchange, {{"active", "false"}}, Exchange},
        {Synchronization, {}, Synchronization},
        {Idle, {}, Idle},
        {static_cast<ProfileStepKind>(4), {}, Exchange},
    };
    for (const auto& c : cases) {
        const ProfileReport report =
            one_tile(0, {{step(0, 0, "op", c.kind, "", c.metadata), {0, 1}}});
        const PageTables tables = page_tables(report);
        ASSERT_EQ(tables.steps.size(), 1u);
        // page_kind takes the tables because it reads the step's metadata set through them.
        EXPECT_EQ(page_kind(tables, tables.steps[0]), c.shown)
            << static_cast<int>(c.kind) << " with " << c.metadata.size() << " entries";
    }
}

// The served page keeps the same template with a small object in place of the data, so the page
// loads its profile some other way.
TEST(ProfileHtml, TheServedPageHoldsTheConfigurationInPlaceOfTheData) {
    const std::string_view page = profile_page_template();
    const std::string served = render_served_page();
    const auto at = page.find("__PROFILE_JSON__");
    // 16 is the length of "__PROFILE_JSON__".
    EXPECT_EQ(served, std::string(page.substr(0, at)) + R"({"served":true})" +
                          std::string(page.substr(at + 16)));
}

// The browser counts a script in UTF-16 code units: one per character of one to three UTF-8
// bytes, two for a character of four.
TEST(PageScript, LengthIsTheDataScriptInUtf16Units) {
    struct Case {
        std::string html;
        std::size_t units;
    };
    // Only the body of the script element that contains "const DATA = " is counted. Case two is
    // 17: "const DATA = 1;" plus two newlines, with the other scripts ignored. Case three is 14 +
    // 1 + 1 + 2 + 2 = 20. Without a matching script, the length is 0.
    const Case cases[] = {
        {"<p>x</p><script>const DATA = {};</script>", 16},
        {"<script>a</script><script>\nconst DATA = 1;\n</script><script>bb</script>", 17},
        {"<script>const DATA = \"\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80\";</script>", 20},
        {"<script>const DATA = __PROFILE_JSON__;</script>", 30},
        {"<script>no data here</script>", 0},
        {"const DATA = 1;", 0},
    };
    // The HTML is printed on failure so the failing case can be seen.
    for (const auto& c : cases) EXPECT_EQ(page_script_length(c.html), c.units) << c.html;

    const std::string_view page = profile_page_template();
    const ProfileReport report =
        one_tile(1, {{step(0, 0, "op", ProfileStepKind::Compute, ""), {5, 9}}});
    // Replacing the 16-unit placeholder changes the length by the data's size. Bytes equal units
    // here because script-safe data of ASCII names is pure ASCII.
    EXPECT_EQ(page_script_length(render_profile_html(report)),
              page_script_length(page) - 16 + render_profile_data(report).size());
}

// Captures the warnings the front end logs.
class WarningSink : public log::Sink {
  public:
    // Installs itself as the global log sink for its lifetime, so it must be destroyed before any
    // other sink is installed.
    WarningSink() { log::set_sink(this); }
    ~WarningSink() override { log::set_sink(nullptr); }
    // Debug and info lines never reach write, so lines holds only warnings and worse.
    bool enabled(std::string_view, log::Level level) const override {
        return level >= log::Level::Warn;
    }
    // Renders a line as the message followed by " name=value" for each field. A field that is
    // neither a number nor a string gets an empty value.
    void write(std::string_view, log::Level, std::string_view message,
               std::initializer_list<log::Field> fields) override {
        std::string line(message);
        for (const auto& field : fields) {
            line += " " + std::string(field.name) + "=";
            if (const auto* n = std::get_if<std::uint64_t>(&field.value))
                line += std::to_string(*n);
            else if (const auto* text = std::get_if<std::string>(&field.value))
                line += *text;
        }
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

TEST(PageScript, AScriptOverTheLimitIsWarnedAbout) {
    // "const DATA = [1,2,3];" is 13 + 8 = 21 units.
    const std::string html = "<script>const DATA = [1,2,3];</script>";  // 21 units
    WarningSink sink;
    // A length equal to the limit is allowed, so the call returns false and logs nothing.
    EXPECT_FALSE(warn_if_page_too_long(html, "p.html", 21));
    EXPECT_TRUE(sink.lines.empty());
    // One unit over the limit returns true and logs exactly one warning, carrying the length, the
    // limit and the output name as fields.
    EXPECT_TRUE(warn_if_page_too_long(html, "p.html", 20));
    EXPECT_THAT(sink.lines, ::testing::ElementsAre(
                                "the page's data is too long for a browser to run; open the "
                                "profile with zor-cli profile-serve instead script_characters=21 "
                                "limit=20 output=p.html"));
}

// A comparison names the server's comparison instead.
TEST(PageScript, AComparisonOverTheLimitNamesServeBaseline) {
    const std::string html = "<script>const DATA = [1,2,3];</script>";
    WarningSink sink;
    // The fourth argument marks a comparison page, and only the command named in the message
    // changes.
    EXPECT_TRUE(warn_if_page_too_long(html, "p.html", 20, true));
    EXPECT_THAT(sink.lines,
                ::testing::ElementsAre("the page's data is too long for a browser to run; open the "
                                       "profiles with zor-cli profile-serve --baseline instead "
                                       "script_characters=21 limit=20 output=p.html"));
}

// The baseline is a member of its own, first in key order, with tables of its own numbered
// from 0: equal strings of the two profiles are stored once in each.
TEST(ProfileData, ABaselineIsTheFirstMemberWithTablesOfItsOwn) {
    // Both profiles use a step equal to ("op", Compute, "k", phase 1, epoch 0). The baseline holds
    // it second, to show the tables are numbered per profile.
    ProfileReport profile =
        one_tile(3, {{step(1, 0, "op", ProfileStepKind::Compute, "k"), {5, 9}}});
    profile.clock_hz = 7;
    ProfileReport baseline =
        one_tile(2, {{step(2, 1, "other", ProfileStepKind::Exchange, ""), {10, 11}},
                     {step(1, 0, "op", ProfileStepKind::Compute, "k"), {11, 20}}});
    const std::string alone = render_profile_data(profile);
    const std::string baseline_alone = render_profile_data(baseline);
    // The baseline's standalone object is nested whole under "baseline". The profile's own members
    // follow, as the profile's standalone object without its opening brace.
    EXPECT_EQ(render_profile_data(profile, &baseline),
              R"({"baseline":)" + baseline_alone + "," + alone.substr(1));
    // In the baseline, "op" and "k" are strings 2 and 3, while in the profile they are 0 and 1.
    // Its samples (10,11) and (11,20) give offsets 0 and 1 with durations 1 and 9.
    EXPECT_EQ(baseline_alone,
              R"({"clockHz":0,"metadata":[],"metadataSets":[[0,0]],"sampleCount":2,)"
              R"("steps":[[2,1,0,1,0,0],[1,0,2,3,0,1]],"strings":["other","","op","k"],)"
              R"("tileCount":1,"tiles":[{"physicalTile":2,"samples":[[0,0,1],[1,1,9]]}]})");
    // The placeholder is replaced once, by the whole object.
    const std::string html = render_profile_html(profile, &baseline);
    const std::string_view page = profile_page_template();
    const std::size_t at = page.find("__PROFILE_JSON__");
    EXPECT_EQ(html, std::string(page.substr(0, at)) + render_profile_data(profile, &baseline) +
                        std::string(page.substr(at + 16)));
    // Served, the page is told to ask for the baseline too.
    EXPECT_THAT(render_served_page(true),
                HasSubstr(R"(const DATA = {"baseline":true,"served":true};)"));
    // Without a baseline, only "served" is set.
    EXPECT_THAT(render_served_page(), HasSubstr(R"(const DATA = {"served":true};)"));
}

// The page says what went wrong until its script has started, naming the way out.
TEST(ProfileHtml, TheNoticeIsInThePageAndNamesTheServer) {
    const std::string_view page = profile_page_template();
    // The notice is static HTML, so it shows even when no script runs at all.
    const auto notice = page.find("<p id=\"notice\"");
    ASSERT_NE(notice, std::string_view::npos);
    // It must come before the first script so it is already in the page when scripts begin.
    EXPECT_LT(notice, page.find("<script>"));
    EXPECT_THAT(std::string(page.substr(notice, page.find("</p>", notice) - notice)),
                HasSubstr("zor-cli profile-serve"));
}

// The handler, run as a user would: fixture reports come from the readable text form.
class ProfileRenderCommand : public ::testing::Test {
  protected:
    // Each test gets a fresh directory for its fixtures and outputs.
    std::string dir = testing::temp_dir();

    std::string encode(const std::string& name, const std::string& text) {
        const std::string txt = dir + "/" + name + ".txt";
        const std::string out = dir + "/" + name;
        testing::write_file(txt, text);
        // Turns the text form into the binary profile file through the capnp tool and the
        // project's schema. The binary goes to the returned path, the text beside it with ".txt".
        testing::shell("capnp encode -I/usr/include " ZOR_SOURCE_DIR
                       "/package/profile.capnp Profile < " +
                       txt + " > " + out);
        return out;
    }
};

TEST_F(ProfileRenderCommand, WritesThePageAndPrintsItsLine) {
    // Tile 3 has no samples, and the step sets no kernel, so the page shows it as "".
    const std::string profile = encode("two.profile", R"((schemaVersion = 3, clockHz = 1000,
        tiles = [(physicalTile = 7, samples = [(step = (operation = "op", kind = compute),
                                                startCycle = 10, endCycle = 30)]),
                 (physicalTile = 3)]))");
    const std::string output = dir + "/two.html";
    auto run = testing::run_cli({"profile-render", profile, "--output", output});
    ASSERT_EQ(run.status, 0) << run.err;
    // Exactly one report line goes to standard output, naming the input, the tile count and the
    // output.
    EXPECT_EQ(testing::report_lines(run.out),
              "profile=" + profile + " tiles=2 output=" + output + "\n");
    const std::string html = testing::read_file(output);
    // The sample from 10 to 30 becomes offset 0 and duration 20. Tiles keep file order, 7 then 3.
    EXPECT_THAT(html,
                HasSubstr(R"(const DATA = {"clockHz":1000,"metadata":[],"metadataSets":[[0,0]],)"
                          R"("sampleCount":1,"steps":[[0,0,0,1,0,1]],"strings":["op",""],)"
                          R"("tileCount":2,"tiles":[{"physicalTile":7,"samples":[[0,0,20]]},)"
                          R"({"physicalTile":3,"samples":[]}]};)"));
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
}

TEST_F(ProfileRenderCommand, ReplacesAnExistingOutput) {
    // A profile with only a schema version has no tiles and no steps, yet still renders.
    const std::string profile = encode("empty.profile", "(schemaVersion = 1)");
    const std::string output = dir + "/replaced.html";
    // Larger than the new page, so an in-place write that did not truncate would leave x's behind.
    testing::write_file(output, std::string(100000, 'x'));
    auto run = testing::run_cli({"profile-render", profile, "--output", output});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string html = testing::read_file(output);
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
    // No run of x's survives, so the old contents were replaced completely.
    EXPECT_THAT(html, Not(HasSubstr("xxxx")));
}

TEST_F(ProfileRenderCommand, FailuresWriteAndPrintNothing) {
    // Version 4 is refused, while versions 1 to 3 are read by the tests in this file.
    const std::string bad_version = encode("v4.profile", "(schemaVersion = 4)");
    const std::string good = encode("good.profile", "(schemaVersion = 2)");
    struct Case {
        std::string profile;
        std::string output;
        std::string message;
    };
    // A missing input, an unsupported version and an output in a missing directory. Each must exit
    // with status 1.
    const Case cases[] = {
        {dir + "/missing.profile", dir + "/a.html", "No such file or directory"},
        {bad_version, dir + "/b.html", "unsupported profile schema version 4"},
        {good, dir + "/no/such/dir/c.html", "No such file or directory"},
    };
    for (const auto& c : cases) {
        auto run = testing::run_cli({"profile-render", c.profile, "--output", c.output});
        EXPECT_EQ(run.status, 1) << c.profile;
        EXPECT_EQ(testing::report_lines(run.out), "") << c.profile;
        EXPECT_THAT(run.err, HasSubstr(c.message)) << c.profile;
        // None of the failures leaves a file at the output path, including the one that fails only
        // on writing.
        EXPECT_FALSE(std::filesystem::exists(c.output)) << c.output;
    }
    // A failed read leaves an existing output as it was.
    const std::string kept = dir + "/kept.html";
    testing::write_file(kept, "old page");
    // A read failure must not touch the output: the old file keeps its bytes.
    auto run = testing::run_cli({"profile-render", bad_version, "--output", kept});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(testing::read_file(kept), "old page");
}

}  // namespace
}  // namespace zor::cli
