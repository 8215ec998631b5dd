// Structural validation: one case per rule and boundary, each a small change to a valid record.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "package/records.h"

namespace zor::package {
namespace {

// The largest 64-bit value, used to make host offsets wrap.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// The plan rule looks only at the local index, so the rest of the step stays default.
ProfileStep step_at(std::uint32_t local_index) {
    ProfileStep step;
    step.local_index = local_index;
    return step;
}

// Two tiles (5 and 9) with one segment each, a binding on each tile, a profile plan, and a host
// table with one page and one call: every rule has something to look at.
Application valid_application() {
    Application app;
    // Tile 5 spans 0x4C000..0x4D000 with 3 data bytes and tile 9 spans 0x4C000..0x4C100; both lie
    // well inside the window.
    app.tiles = {
        TileImage{5, 0x4C000, 0, 0, {Segment{0x4C000, 0x1000, {1, 2, 3}, 0}}},
        TileImage{9, 0x4C000, 0, 0, {Segment{0x4C000, 0x100, {}, 0}}},
    };
    // Each binding has one 16-byte slice at 0x50000, the input on tile 5 and the output on tile 9,
    // so the tile and window rules each have a passing example.
    app.inputs = {Binding{"in", "f32", {4}, {RegionSlice{5, 0x50000, 0, 16}}}};
    app.outputs = {Binding{"out", "f32", {4}, {RegionSlice{9, 0x50000, 0, 16}}}};
    // Offsets 0 and 4, both aligned and distinct.
    app.device_config_writes = {{0, 1}, {4, 1}};
    // Steps numbered 0 and 1 in list order, as the plan rule requires.
    app.profile_tiles = {TileProfilePlan{5, {step_at(0), step_at(1)}}};
    // One attached page, index 3, of 64 bytes; the command word takes its first 4 bytes.
    app.host_exchange.pages = {HostPage{3, 64}};
    app.host_exchange.attach_order = {3};
    app.host_exchange.command_page = 3;
    app.host_exchange.command_offset = 0;
    // The input slice covers bytes 8..16 and the output slice bytes 16..24 of page 3, both inside
    // 64 bytes, and each batch-end list {1} covers its single slice.
    app.host_exchange.calls = {
        HostCall{"fetch", 1, 1, {HostSlice{3, 8, 0, 8}}, {HostSlice{3, 16, 0, 8}}, 1, {1}, {1}}};
    return app;
}

// One change to a valid application and the message it must produce, written without the "invalid
// package: " prefix that the test adds.
struct Case {
    const char* what;
    std::function<void(Application&)> change;
    const char* message;  // nullptr: still valid
};

// The first call, the one the host cases change.
HostCall& call(Application& a) {
    return a.host_exchange.calls[0];
}
// The first segment of tile 5, the target of most segment cases.
Segment& segment(Application& a) {
    return a.tiles[0].segments[0];
}

// Built once. The numbered groups follow the order of the checks, and cases that break two rules
// at once show which one is reported.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"unchanged", [](Application&) {}, nullptr},
        // 1
        {"no tiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
        // 2
        {"config write offset 2", [](Application& a) { a.device_config_writes[1].offset = 2; },
         "unaligned or duplicate device configuration write"},
        {"two config writes to offset 0, same value",
         [](Application& a) {
             // Only offsets are compared, so a repeated write fails even with the same value.
             a.device_config_writes = {{0, 7}, {0, 7}};
         },
         "unaligned or duplicate device configuration write"},
        {"config writes to 0 and 4",
         [](Application& a) {
             // Writes need not be sorted by offset.
             a.device_config_writes = {{4, 0}, {0, 0}};
         },
         nullptr},
        // 3.1
        {"duplicate physical tile", [](Application& a) { a.tiles[1].physical_tile = 5; },
         "duplicate physical tile 5"},
        // 3.2
        {"segment end wraps", [](Application& a) { segment(a).memory_size = 0xFFFFFFFF; },
         "segment address overflow"},
        {"segment below the window", [](Application& a) { segment(a).address = 0x4BFFF; },
         "invalid segment on tile 5"},
        {"segment ends at the limit",
         [](Application& a) {
             // 0xE7000 + 0x1000 = 0xE8000, exactly the window end, which is allowed; one data byte
             // fits in 0x1000.
             segment(a) = Segment{0xE7000, 0x1000, {1}, 0};
         },
         nullptr},
        {"segment ends one byte past the limit",
         [](Application& a) {
             // Ends at 0xE8001, one byte past the window.
             segment(a) = Segment{0xE7000, 0x1001, {}, 0};
         },
         "invalid segment on tile 5"},
        {"empty segment at the limit",
         [](Application& a) {
             // Starts at the window end with size 0; its end equals the limit, so it passes.
             segment(a) = Segment{0xE8000, 0, {}, 0};
         },
         nullptr},
        {"one data byte in an empty segment at the limit",
         [](Application& a) {
             // One data byte does not fit a memory size of 0.
             segment(a) = Segment{0xE8000, 0, {1}, 0};
         },
         "invalid segment on tile 5"},
        {"more data than memory size", [](Application& a) { segment(a).memory_size = 2; },
         "invalid segment on tile 5"},
        {"only tile has no segments",
         [](Application& a) {
             // A single default tile with no segments and nothing else: no rule finds anything to
             // refuse, and without calls the command word is not checked.
             a = Application{};
             a.tiles = {TileImage{}};
         },
         nullptr},
        // 3.3
        {"touching segments",
         [](Application& a) {
             // Ranges 0x4C000..0x4D000 and 0x4D000..0x4E000 touch but do not overlap, and listing
             // them backwards does not matter.
             a.tiles[0].segments = {Segment{0x4D000, 0x1000, {}, 0},
                                    Segment{0x4C000, 0x1000, {}, 0}};
         },
         nullptr},
        {"overlapping segments, listed in reverse",
         [](Application& a) {
             // The message shows the ranges in sorted order, not list order.
             a.tiles[0].segments = {Segment{0x4CFFF, 0x1001, {}, 0},
                                    Segment{0x4C000, 0x1000, {}, 0}};
         },
         "overlapping segments on tile 5: 0x4c000..0x4d000 and 0x4cfff..0x4e000"},
        {"same start sorts by end",
         [](Application& a) {
             // With equal starts the shorter range sorts first.
             a.tiles[0].segments = {Segment{0x4C000, 0x2000, {}, 0},
                                    Segment{0x4C000, 0x1000, {}, 0}};
         },
         "overlapping segments on tile 5: 0x4c000..0x4d000 and 0x4c000..0x4e000"},
        {"zero-size segment inside another",
         [](Application& a) {
             // A zero-size segment is not a range for the overlap rule.
             a.tiles[0].segments = {Segment{0x4C000, 0x2000, {}, 0}, Segment{0x4C800, 0, {}, 0}};
         },
         nullptr},
        {"segment rule before overlap on the same tile",
         [](Application& a) {
             // The third segment starts below the window. Segment rules run over every segment of
             // the tile before the overlap rule, so the overlap of the first two is not reported.
             a.tiles[0].segments = {Segment{0x4C000, 0x2000, {}, 0},
                                    Segment{0x4C000, 0x1000, {}, 0}, Segment{0x40000, 1, {}, 0}};
         },
         "invalid segment on tile 5"},
        {"overlap on the first tile before a duplicate later",
         [](Application& a) {
             // Tile 5 now holds 0x4C000..0x4C001 as well as 0x4C000..0x4D000; its overlap is found
             // before tile 9's number is reached.
             a.tiles[0].segments.push_back(Segment{0x4C000, 1, {}, 0});
             a.tiles[1].physical_tile = 5;
         },
         "overlapping segments on tile 5: 0x4c000..0x4c001 and 0x4c000..0x4d000"},
        // 5
        {"plan for a tile without image",
         [](Application& a) { a.profile_tiles[0].physical_tile = 6; }, "invalid tile profile plan"},
        {"two plans for one tile",
         [](Application& a) {
             // A second plan for tile 5 fails even with no steps.
             a.profile_tiles.push_back(TileProfilePlan{5, {}});
         },
         "invalid tile profile plan"},
        {"steps with local indexes 0, 2",
         [](Application& a) { a.profile_tiles[0].steps[1].local_index = 2; },
         "invalid tile profile plan"},
        {"plan without steps",
         [](Application& a) {
             // Tile 9 has an image and no other plan, and an empty step list needs no indexes.
             a.profile_tiles.push_back(TileProfilePlan{9, {}});
         },
         nullptr},
        {"plan checked before bindings",
         [](Application& a) {
             // Both the plan and the binding name are broken, and the plan rule runs first.
             a.profile_tiles[0].physical_tile = 6;
             a.inputs[0].name.clear();
         },
         "invalid tile profile plan"},
        // 6.1
        {"empty binding name", [](Application& a) { a.inputs[0].name.clear(); },
         "empty or duplicate binding "},
        {"input and weight with one name",
         [](Application& a) {
             // A weight named like an input is a duplicate, because the three lists share one name
             // set.
             a.weights = {Binding{"in", "f32", {}, {}}};
         },
         "empty or duplicate binding in"},
        {"output duplicates an input", [](Application& a) { a.outputs[0].name = "in"; },
         "empty or duplicate binding in"},
        // 6.2
        {"slice of 2^32 bytes on a missing tile",
         [](Application& a) {
             // Tile 77 does not exist, but the size rule comes first, so the too-large message is
             // reported.
             a.inputs[0].slices[0] = RegionSlice{77, 0x4C000, 0, 1ull << 32};
         },
         "binding in slice is too large"},
        {"slice end wraps",
         [](Application& a) {
             // 0xFFFFFFF0 + 0x20 goes past 2^32 and wraps.
             a.inputs[0].slices[0] = RegionSlice{5, 0xFFFFFFF0, 0, 0x20};
         },
         "binding address overflow"},
        {"slice on a missing tile", [](Application& a) { a.inputs[0].slices[0].tile = 6; },
         "binding in references invalid tile memory"},
        {"slice below the window",
         [](Application& a) { a.outputs[0].slices[0].tile_address = 0x4B000; },
         "binding out references invalid tile memory"},
        {"slice past the limit",
         [](Application& a) {
             // 0xE7FF0 + 0x11 = 0xE8001, one byte past the window.
             a.inputs[0].slices[0] = RegionSlice{5, 0xE7FF0, 0, 0x11};
         },
         "binding in references invalid tile memory"},
        {"empty slice at the limit",
         [](Application& a) {
             // Zero bytes at 0xE8000 end at the limit and pass.
             a.inputs[0].slices[0] = RegionSlice{5, 0xE8000, 0, 0};
         },
         nullptr},
        {"slices of one binding before the next binding's name",
         [](Application& a) {
             // The input's slices are checked before the output's name, so the duplicate name is
             // not the one reported.
             a.inputs[0].slices[0].tile = 6;
             a.outputs[0].name = "in";
         },
         "binding in references invalid tile memory"},
        // 7
        {"two pages with one index",
         [](Application& a) {
             // Index 3 appears twice, once with 128 bytes; the map keeps one entry, fewer than the
             // two pages.
             a.host_exchange.pages.push_back(HostPage{3, 128});
         },
         "invalid host page table"},
        {"attach order names a missing page",
         [](Application& a) { a.host_exchange.attach_order.push_back(4); },
         "invalid host page table"},
        {"page attached twice, one page never",
         [](Application& a) {
             // Page 4 is never attached and page 3 is attached twice; the attach order only has to
             // name existing pages.
             a.host_exchange.pages.push_back(HostPage{4, 0});
             a.host_exchange.attach_order = {3, 3};
         },
         nullptr},
        // 8
        {"command page missing", [](Application& a) { a.host_exchange.command_page = 4; },
         "invalid host startup protocol"},
        {"command page missing without calls",
         [](Application& a) {
             // Page 4 does not exist, but with no calls the command word is not checked.
             a.host_exchange.command_page = 4;
             a.host_exchange.calls.clear();
         },
         nullptr},
        {"command word fills a 4-byte page",
         [](Application& a) {
             // A 4-byte page holds only the command word, so the call's slices and batch ends are
             // removed; the call itself stays, so the command word is still checked.
             a.host_exchange.pages[0].size = 4;
             a.host_exchange.calls[0].inputs.clear();
             a.host_exchange.calls[0].outputs.clear();
             a.host_exchange.calls[0].input_batch_ends.clear();
             a.host_exchange.calls[0].output_batch_ends.clear();
         },
         nullptr},
        {"command word one byte past a 4-byte page",
         [](Application& a) {
             // Offset 1 plus 4 bytes ends at 5, past a 4-byte page.
             a.host_exchange.pages[0].size = 4;
             a.host_exchange.command_offset = 1;
         },
         "invalid host startup protocol"},
        {"command offset wraps",
         [](Application& a) { a.host_exchange.command_offset = kMax64 - 1; },
         "invalid host startup protocol"},
        // 9.1
        {"call without invocations", [](Application& a) { call(a).invocations = 0; },
         "host call fetch has no invocations"},
        // 9.2, 9.3
        {"input boundaries do not cover", [](Application& a) { call(a).input_batch_ends.clear(); },
         "host call fetch input batches cover 0 of 1 slices"},
        {"output boundary 0",
         [](Application& a) {
             // Boundary 0 is refused even though a 1 follows it.
             call(a).output_batch_ends = {0, 1};
         },
         "host call fetch has invalid output batch boundary 0"},
        {"inputs checked before outputs",
         [](Application& a) {
             // Both lists name boundary 2 with only one slice each, and inputs are checked first.
             call(a).input_batch_ends = {2};
             call(a).output_batch_ends = {2};
         },
         "host call fetch has invalid input batch boundary 2"},
        {"batches checked before slices",
         [](Application& a) {
             // The output batches are empty and the input page is missing; batch ends are checked
             // before any slice.
             call(a).output_batch_ends = {};
             call(a).inputs[0].page = 4;
         },
         "host call fetch output batches cover 0 of 1 slices"},
        // 9.4
        {"input slice on a missing page", [](Application& a) { call(a).inputs[0].page = 4; },
         "host call fetch references missing page"},
        {"output slice ends at the page end",
         [](Application& a) {
             // 56 + 8 = 64, exactly the page size.
             call(a).outputs[0] = HostSlice{3, 56, 0, 8};
         },
         nullptr},
        {"output slice one byte past the page",
         [](Application& a) {
             // 57 + 8 = 65, one byte past the page.
             call(a).outputs[0] = HostSlice{3, 57, 0, 8};
         },
         "host call fetch exceeds page bounds"},
        {"slice offset near 2^64 wraps",
         [](Application& a) {
             // (2^64 - 4) + 8 wraps in 64 bits, which counts as past the page.
             call(a).inputs[0] = HostSlice{3, kMax64 - 3, 0, 8};
         },
         "host call fetch exceeds page bounds"},
        {"inputs checked before outputs for pages",
         [](Application& a) {
             // The output page is missing and the input is too large; inputs are checked first, so
             // the bounds message wins.
             call(a).outputs[0].page = 4;
             call(a).inputs[0].size = 1000;
         },
         "host call fetch exceeds page bounds"},
        // Two inputs and one output, so that a boundary checked against the other list shows.
        {"two inputs in two batches, one output",
         [](Application& a) {
             // Two 4-byte input slices at offsets 8 and 12, in batches ending at 1 and 2.
             call(a).inputs = {HostSlice{3, 8, 0, 4}, HostSlice{3, 12, 4, 4}};
             call(a).input_batch_ends = {1, 2};
         },
         nullptr},
        {"output boundary past the outputs but not the inputs",
         [](Application& a) {
             // Boundary 2 fits the two inputs but not the single output, so each list is checked
             // against its own size.
             call(a).inputs = {HostSlice{3, 8, 0, 4}, HostSlice{3, 12, 4, 4}};
             call(a).input_batch_ends = {1, 2};
             call(a).output_batch_ends = {2};
         },
         "host call fetch has invalid output batch boundary 2"},
        {"input batches must cover every input",
         [](Application& a) {
             call(a).inputs = {HostSlice{3, 8, 0, 4}, HostSlice{3, 12, 4, 4}};
             // Batches ending at 1 leave the second input out.
             call(a).input_batch_ends = {1};
         },
         "host call fetch input batches cover 1 of 2 slices"},
        {"second input past the page",
         [](Application& a) {
             // 62 + 4 = 66 is past the 64-byte page; the first input alone passes, so the message
             // comes from the second.
             call(a).inputs = {HostSlice{3, 8, 0, 4}, HostSlice{3, 62, 4, 4}};
             call(a).input_batch_ends = {2};
         },
         "host call fetch exceeds page bounds"},
        {"second call named in its message",
         [](Application& a) {
             // A copy of the valid call with no invocations, placed second, so the message has to
             // name it.
             HostCall second = call(a);
             second.name = "second";
             second.invocations = 0;
             a.host_exchange.calls.push_back(second);
         },
         "host call second has no invocations"},
        {"names and overlaps of calls are not checked",
         [](Application& a) {
             // A second, identical call with an empty name passes, because calls are not compared
             // and their names are not checked.
             HostCall again = call(a);
             again.name = "";
             a.host_exchange.calls.push_back(again);
         },
         nullptr},
    };
    return table;
}

// Each case starts from a fresh valid application, and the copy taken after the change shows that
// validate leaves the application as it was. Failures must be of the invalid kind, carry the
// expected text and have no cause.
TEST(ApplicationValidate, EveryRuleInItsOrder) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.what);
        Application app = valid_application();
        c.change(app);
        const Application before = app;
        auto result = app.validate();
        EXPECT_EQ(app, before);
        if (c.message == nullptr) {
            EXPECT_TRUE(result.has_value()) << result.error().display();
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), PackageError::Kind::Invalid);
        EXPECT_EQ(result.error().display(), std::string("invalid package: ") + c.message);
        EXPECT_EQ(result.error().cause(), nullptr);
    }
}

// One tile numbered 0 with no segments and a default host table pass: no rule needs anything
// beyond a tile.
TEST(ApplicationValidate, EmptyHostTableAndNothingElsePasses) {
    Application app;
    app.tiles = {TileImage{0, 0, 0, 0, {}}};
    EXPECT_TRUE(app.validate().has_value());
}

// A default application has empty text and lists and zero host fields.
TEST(ApplicationRecords, DefaultIsEmpty) {
    Application app;
    EXPECT_EQ(app.compiler_version, "");
    EXPECT_TRUE(app.tiles.empty() && app.inputs.empty() && app.outputs.empty() &&
                app.weights.empty() && app.entry_points.empty() &&
                app.device_config_writes.empty() && app.profile_tiles.empty());
    EXPECT_EQ(app.host_exchange.startup_mark, 0u);
    EXPECT_EQ(app.host_exchange.command_page, 0u);
    EXPECT_EQ(app.host_exchange.command_offset, 0u);
    EXPECT_TRUE(app.host_exchange.pages.empty() && app.host_exchange.attach_order.empty() &&
                app.host_exchange.calls.empty());
    // With no tiles, the first rule fails.
    ASSERT_FALSE(app.validate().has_value());
    EXPECT_EQ(app.validate().error().display(), "invalid package: application has no tiles");
}

}  // namespace
}  // namespace zor::package
