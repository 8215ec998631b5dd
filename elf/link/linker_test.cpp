/*
 * Tests link on small Meridian objects described in YAML, checking exact image bytes, segments,
 * symbol maps, error text, error kinds and debug log lines. caller() and data_object() are built
 * once into function-local statics and shared by most tests. tile_options() gives the common
 * layout: base 0x4c000 and one region up to 0x80000. The failure tests run tables of cases through
 * link_error and compare the displayed error text exactly.
 */
#include "elf/link/linker.h"

#include <gtest/gtest.h>

#include <map>

#include "common/log.h"
#include "tests/support/yaml_object.h"

namespace zor::elf {
namespace {

using testing::meridian_object;
using Symbols = SymbolMap;

// The base equals the region's start, so the first placed section lands at image offset 0 and
// addresses map to offsets by subtracting 0x4c000.
LinkOptions tile_options(std::string entry = "main") {
    LinkOptions options;
    options.image_base = 0x4c000;
    options.regions = {{0x4c000, 0x80000}};
    options.entry_symbol = std::move(entry);
    return options;
}

// EXPECT_FALSE records a failure but lets the test go on. On an unexpected success, the empty
// string also makes the caller's message comparison fail.
std::string link_error(const std::vector<std::string>& inputs, const LinkOptions& options) {
    auto image = link(inputs, options);
    EXPECT_FALSE(image) << "linked unexpectedly";
    return image ? std::string() : image.error().display();
}

// main calls helper (same object, through a section symbol of .text.helper) and uses data
// from the second object through an undefined name; `unused` is never referenced.
const std::string& caller() {
    // main has value 4 inside .text.main, which is why the entry comes out as 0x4c004. Each
    // relocation lands in its own 4-byte slot of .text.main. The slot at offset 4 starts as
    // ffffffff, so the tests can see which bits type 7 overwrites.
    static const std::string bytes = meridian_object(R"(
Sections:
  - { Name: .text.main, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], AddressAlign: 4, Content: "00000000ffffffff0000000000000000" }
  - { Name: .text.helper, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], AddressAlign: 4, Content: "aaaaaaaa" }
  - { Name: .text.unused, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], AddressAlign: 4, Content: "bbbbbbbb" }
  - Name: .rela.text.main
    Type: SHT_RELA
    Link: .symtab
    Info: .text.main
    Relocations:
      - { Offset: 0, Symbol: .text.helper, Type: 0x4, Addend: 0 }
      - { Offset: 4, Symbol: table, Type: 0x7, Addend: 4 }
      - { Offset: 8, Symbol: host_mailbox, Type: 0x4 }
      - { Offset: 12, Symbol: main, Type: 0x6 }
Symbols:
  - { Name: .text.helper, Type: STT_SECTION, Section: .text.helper }
  - { Name: helper, Type: STT_FUNC, Section: .text.helper }
  - { Name: main, Type: STT_FUNC, Section: .text.main, Binding: STB_GLOBAL, Value: 4 }
  - { Name: unused, Type: STT_FUNC, Section: .text.unused, Binding: STB_GLOBAL }
  - { Name: table, Binding: STB_GLOBAL }
  - { Name: host_mailbox, Binding: STB_GLOBAL }
)");
    return bytes;
}

// .data is 8-aligned, which forces padding after helper's 4 bytes. counter (in .bss) is placed
// only when something retains it. limit is a global absolute symbol and appears in the map, while
// the local local_limit never does.
const std::string& data_object() {
    static const std::string bytes = meridian_object(R"(
Sections:
  - { Name: .data, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_WRITE ], AddressAlign: 8, Content: "0102030405060708" }
  - { Name: .bss, Type: SHT_NOBITS, Flags: [ SHF_ALLOC, SHF_WRITE ], AddressAlign: 4, Size: 8 }
Symbols:
  - { Name: table, Type: STT_OBJECT, Section: .data, Binding: STB_GLOBAL }
  - { Name: counter, Type: STT_OBJECT, Section: .bss, Binding: STB_GLOBAL }
  - { Name: limit, Index: SHN_ABS, Binding: STB_GLOBAL, Value: 0x1234 }
  - { Name: local_limit, Index: SHN_ABS, Value: 0x99 }
)");
    return bytes;
}

// Reads two hex digits per byte; a trailing odd digit is ignored.
std::vector<std::byte> bytes_of(std::string_view hex) {
    std::vector<std::byte> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(std::byte(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The layout is: .text.main takes 16 bytes at 0x4c000, .text.helper 4 bytes at 0x4c010, then
// 0x4c014 rounds up to 8-alignment so .data lands at 0x4c018, for 0x20 bytes in all. For type 7:
// (0x4c018 + 4) / 4 = 0x13007. That fills bits 0-17 of the original ffffffff, giving 0xfffd3007,
// i.e. bytes 07 30 fd ff.
TEST(Link, RetainsPlacesResolvesAndRelocates) {
    LinkOptions options = tile_options();
    options.externals = {{"host_mailbox", 0x10000}};
    auto image = link(std::vector<std::string>{caller(), data_object()}, options);
    ASSERT_TRUE(image) << image.error().display();
    // .text.main 0x4c000 (16), .text.helper 0x4c010 (4), .data 0x4c018 (8) after 4 padding
    // bytes; .text.unused and the unreferenced .bss stay out.
    EXPECT_EQ(image->base, 0x4c000u);
    EXPECT_EQ(image->entry, 0x4c004u);
    // Type 6 writes (0x4c004 - 0x4c000) / 4 = 1 into two bytes, and the slot's last two original
    // zero bytes stay as they are.
    EXPECT_EQ(image->bytes, bytes_of("10c00400"  // helper's section address
                                     "0730fdff"  // (0x4c018 + 4) / 4 into bits 0-17
                                     "00000100"  // the external
                                     "0100"      // (main - base) / 4
                                     "0000"
                                     "aaaaaaaa"
                                     "00000000"
                                     "0102030405060708"));
    // The padding before .data is image bytes but belongs to no segment.
    EXPECT_EQ(image->segments,
              (std::vector<LinkedSegment>{{0x4c000, 0, 0x14}, {0x4c018, 0x18, 8}}));
    // Only named symbols of placed sections appear, plus externals and global absolutes. The
    // section symbol .text.helper is not in the map.
    EXPECT_EQ(image->symbols, (Symbols{{"helper", 0x4c010},
                                       {"host_mailbox", 0x10000},
                                       {"limit", 0x1234},
                                       {"main", 0x4c004},
                                       {"table", 0x4c018}}));
}

// With unused and counter retained, .text.unused fills 0x4c014 (4 bytes), so .data stays at
// 0x4c018 with no padding. .bss follows at 0x4c020 for 8 bytes, giving 0x28. .bss therefore takes
// up image bytes too.
TEST(Link, RetainedSymbolsAreRootsToo) {
    LinkOptions options = tile_options();
    options.externals = {{"host_mailbox", 0}};
    options.retained_symbols = {"counter", "unused"};
    auto image = link(std::vector<std::string>{caller(), data_object()}, options);
    ASSERT_TRUE(image) << image.error().display();
    EXPECT_EQ(image->symbols.find("unused"), 0x4c014u);
    EXPECT_EQ(image->symbols.find("counter"), 0x4c020u);
    EXPECT_EQ(image->bytes.size(), 0x28u);
}

// .text.c lies between main and a in the object but is dropped, so main, a and b sit at 0x4c000,
// 0x4c004 and 0x4c008. In the cycle case, b's word holds a's address 0x4c004, and the link has to
// finish even though a and b reach each other.
TEST(Link, RetentionFollowsReferencesAnyNumberOfStepsAndThroughCycles) {
    // main -> a -> b, and in the second object also b -> a; c is referenced by nothing.
    struct Case {
        const char* what;
        const char* b_relocations;
        const char* b_content;
    };
    const Case cases[] = {
        {"chain", "", "00000000"},
        {"cycle",
         "  - { Name: .rela.text.b, Type: SHT_RELA, Link: .symtab, Info: .text.b, Relocations: "
         "[ { Offset: 0, Symbol: a, Type: 0x4 } ] }\n",
         "04c00400"},
    };
    for (const Case& c : cases) {
        // The optional .rela.text.b entry is spliced in between the sections and the Symbols key,
        // so it stays in the Sections list.
        std::string yaml = std::string(R"(
Sections:
  - { Name: .text.main, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], AddressAlign: 4, Content: "00000000" }
  - { Name: .text.c, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], AddressAlign: 4, Content: "cccccccc" }
  - { Name: .text.a, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], AddressAlign: 4, Content: "00000000" }
  - { Name: .text.b, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], AddressAlign: 4, Content: "00000000" }
  - { Name: .rela.text.main, Type: SHT_RELA, Link: .symtab, Info: .text.main, Relocations: [ { Offset: 0, Symbol: a, Type: 0x4 } ] }
  - { Name: .rela.text.a, Type: SHT_RELA, Link: .symtab, Info: .text.a, Relocations: [ { Offset: 0, Symbol: b, Type: 0x4 } ] }
)") + c.b_relocations + R"(Symbols:
  - { Name: main, Type: STT_FUNC, Section: .text.main, Binding: STB_GLOBAL }
  - { Name: c, Type: STT_FUNC, Section: .text.c, Binding: STB_GLOBAL }
  - { Name: a, Type: STT_FUNC, Section: .text.a, Binding: STB_GLOBAL }
  - { Name: b, Type: STT_FUNC, Section: .text.b, Binding: STB_GLOBAL }
)";
        auto image = link(std::vector<std::string>{meridian_object(yaml)}, tile_options());
        ASSERT_TRUE(image) << c.what << ": " << image.error().display();
        EXPECT_EQ(image->symbols, (Symbols{{"a", 0x4c004}, {"b", 0x4c008}, {"main", 0x4c000}}))
            << c.what;
        EXPECT_EQ(image->bytes, bytes_of(std::string("04c00400"
                                                     "08c00400") +
                                         c.b_content))
            << c.what;
    }
}

// main = 0x7777 changes main's map entry and the entry address. Retention still starts from the
// object's main, though, so .text.main is placed at 0x4c000 as usual. table: (0x5000 + 4) / 4 =
// 0x1401, which lands in bytes 4 and 5 as 01 14.
TEST(Link, ExternalsReplaceObjectSymbolsButNotTheirOwnRelocations) {
    LinkOptions options = tile_options();
    options.externals = {{"host_mailbox", 1}, {"main", 0x7777}, {"table", 0x5000}};
    auto image = link(std::vector<std::string>{caller(), data_object()}, options);
    ASSERT_TRUE(image) << image.error().display();
    EXPECT_EQ(image->symbols.find("main"), 0x7777u);
    EXPECT_EQ(image->entry, 0x7777u);
    // main's own relocation (type 6 at offset 12) still uses main's placement; table is an
    // undefined name in the caller, so it resolves through the table: (0x5000 + 4) / 4.
    EXPECT_EQ(image->bytes[12], std::byte{1});
    EXPECT_EQ(image->bytes[4], std::byte{0x01});
    EXPECT_EQ(image->bytes[5], std::byte{0x14});
}

TEST(Link, Failures) {
    // dup_main's weak main sits in a section nothing reaches. The duplicate_definition case shows
    // that duplicates are reported anyway.
    const std::string dup_main = meridian_object(R"(
Sections:
  - { Name: .text.other, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], Size: 4 }
Symbols:
  - { Name: main, Type: STT_FUNC, Section: .text.other, Binding: STB_WEAK }
)");
    const std::string local_main = meridian_object(R"(
Sections:
  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], Size: 4 }
Symbols:
  - { Name: main, Type: STT_FUNC, Section: .text }
)");
    // .info has no SHF_ALLOC flag, so main passes retention yet gets no address, which triggers
    // the final entry check.
    const std::string main_not_placed = meridian_object(R"(
Sections:
  - { Name: .info, Type: SHT_PROGBITS, Size: 4 }
Symbols:
  - { Name: main, Type: STT_FUNC, Section: .info, Binding: STB_GLOBAL }
)");
    const std::string local_twin = meridian_object(R"(
Sections:
  - { Name: .data, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], Size: 4 }
Symbols:
  - { Name: twin, Type: STT_OBJECT, Section: .data }
  - { Name: shared_data, Type: STT_OBJECT, Section: .data, Binding: STB_GLOBAL }
)");
    // Builds an object whose main section carries one relocation of `fields`, with extra
    // symbols and sections.
    auto with_relocation = [](std::string fields, std::string symbols = {},
                              std::string sections = {}) {
        // .empty has size 0, so a symbol inside it refers to a discarded section. shared is a
        // common symbol with no section, and abs_small has the absolute value 4 that the
        // arithmetic cases start from.
        return meridian_object(R"(
Sections:
  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], AddressAlign: 4, Size: 8 }
  - { Name: .empty, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], Size: 0 }
)" + sections + R"(
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - { )" + fields + R"( }
Symbols:
  - { Name: main, Type: STT_FUNC, Section: .text, Binding: STB_GLOBAL }
  - { Name: in_empty, Type: STT_OBJECT, Section: .empty, Binding: STB_GLOBAL }
  - { Name: weak_need, Binding: STB_WEAK }
  - { Name: shared, Type: STT_OBJECT, Index: SHN_COMMON, Binding: STB_GLOBAL, Size: 4 }
  - { Name: abs_small, Index: SHN_ABS, Binding: STB_GLOBAL, Value: 4 }
)" + symbols);
    };
    struct Case {
        const char* name;
        std::vector<std::string> inputs;
        std::string message;
    } cases[] = {
        {"no_inputs", {}, "link error: missing retained symbol main"},
        {"entry_only_local", {local_main}, "link error: missing retained symbol main"},
        {"duplicate_definition_even_unreachable",
         {caller(), data_object(), dup_main},
         "link error: duplicate symbol main"},
        {"entry_in_unplaced_section", {main_not_placed}, "link error: missing entry symbol main"},
        {"weak_undefined_without_definition",
         {with_relocation("Offset: 0, Symbol: weak_need, Type: 0x4")},
         "link error: undefined symbol weak_need"},
        {"common_symbol_target",
         {with_relocation("Offset: 0, Symbol: shared, Type: 0x4")},
         "link error: relocation symbol has no section"},
        {"empty_section_target",
         {with_relocation("Offset: 0, Symbol: in_empty, Type: 0x4")},
         "link error: symbol refers to discarded section"},
        {"no_symbol",
         {with_relocation("Offset: 0, Type: 0x4")},
         "link error: unsupported relocation target Absolute"},
        {"negative_value",
         {with_relocation("Offset: 0, Symbol: abs_small, Type: 0x4, Addend: -5")},
         "link error: negative relocation value"},
        {"past_the_image",
         {with_relocation("Offset: 6, Symbol: abs_small, Type: 0x4")},
         "link error: relocation outside section"},
        // The same failures for the targets and the type the relocation pass takes on its
        // short path: a symbol placed with its own object, an undefined name in the table.
        {"word_past_the_image_against_own_symbol",
         {with_relocation("Offset: 6, Symbol: main, Type: 0x4")},
         "link error: relocation outside section"},
        {"word_too_large_against_undefined_name",
         {with_relocation("Offset: 0, Symbol: far, Type: 0x4, Addend: 1",
                          "  - { Name: far, Binding: STB_GLOBAL }\n")},
         "link error: unrepresentable relocation type 4 value 0x100000000"},
        {"unknown_type",
         {with_relocation("Offset: 0, Symbol: abs_small, Type: 11")},
         "link error: unknown Meridian relocation 11"},
        {"unrepresentable",
         {with_relocation("Offset: 0, Symbol: abs_small, Type: 0x7, Addend: 2")},
         "link error: unrepresentable relocation type 7 value 0x6"},
        {"duplicate_local_in_placed_sections",
         {with_relocation("Offset: 0, Symbol: shared_data, Type: 0",
                          "  - { Name: twin, Type: STT_OBJECT, Section: .text }\n"
                          "  - { Name: shared_data, Binding: STB_GLOBAL }\n"),
          local_twin},
         "link error: duplicate symbol twin"},
    };
    LinkOptions options = tile_options();
    // Only the far case refers to this external; for every other case it is an unused name.
    options.externals = {{"far", 0xFFFFFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(link_error(c.inputs, options), c.message);
    }
}

// The only definition of start comes from externals, and those are never retention roots, so the
// link fails at retention even though an address is known.
TEST(Link, EntryKnownOnlyFromExternalsIsNotARoot) {
    LinkOptions options = tile_options("start");
    options.externals = {{"start", 0x4c000}};
    EXPECT_EQ(link_error({data_object()}, options), "link error: missing retained symbol start");
}

// Without retained_symbols, .text.unused and .bss are dropped, so their symbols are left out.
// local_limit is absent because it is local.
TEST(Link, SymbolInADiscardedSectionIsLeftOut) {
    auto image = link(std::vector<std::string>{caller(), data_object()}, [] {
        LinkOptions o = tile_options();
        o.externals = {{"host_mailbox", 0}};
        return o;
    }());
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->symbols.contains("unused"));
    EXPECT_FALSE(image->symbols.contains("counter"));
    EXPECT_FALSE(image->symbols.contains("local_limit"));
}

// Objects of the other class exercise the overflow checks no 32-bit object can reach.
std::string elf64_object(std::string_view body) {
    return testing::yaml_object(
        "--- !ELF\nFileHeader: { Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: "
        "0xF8 }\n" +
        std::string(body));
}

// absolute_symbol_too_big and symbol_address_too_big relocate against main, so they show that
// every symbol's value is checked during resolution, not only the relocation targets. far lands at
// 0x4c008 + 0xFFFFFFFF, past 32 bits. 0x7FFFFFFFFFFFFFFF + 1 overflows a signed 64-bit sum.
TEST(Link, SixtyFourBitOverflows) {
    auto object = [](std::string symbols, std::string relocation) {
        return elf64_object(R"(
Sections:
  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], AddressAlign: 16, Size: 16 }
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - { )" + relocation + R"( }
Symbols:
  - { Name: main, Type: STT_FUNC, Section: .text, Binding: STB_GLOBAL }
)" + symbols);
    };
    struct Case {
        const char* name;
        std::string input;
        std::string message;
    } cases[] = {
        {"absolute_symbol_too_big",
         object("  - { Name: big, Index: SHN_ABS, Binding: STB_GLOBAL, Value: 0x100000000 }\n",
                "Offset: 0, Symbol: main, Type: 0"),
         "link error: absolute symbol value overflow"},
        {"symbol_address_too_big",
         object("  - { Name: far, Section: .text, Binding: STB_GLOBAL, Value: 0xFFFFFFFF }\n",
                "Offset: 0, Symbol: main, Type: 0"),
         "link error: symbol address overflow"},
        {"value_overflows_signed",
         object("  - { Name: huge, Index: SHN_ABS, Value: 0x7FFFFFFFFFFFFFFF }\n",
                "Offset: 0, Symbol: huge, Type: 0x5, Addend: 1"),
         "link error: relocation value overflow"},
        {"offset_overflows",
         object("", "Offset: 0xFFFFFFFFFFFFFFFF, Symbol: main, Type: 0x4, Addend: 0"),
         "link error: relocation offset overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkOptions options = tile_options();
        options.regions = {{0x4c008, 0x80000}};  // .text lands at image offset 8
        EXPECT_EQ(link_error({c.input}, options), c.message);
    }
}

// Three malformed inputs: a symbol index out of range, bytes that are not an object at all, and an
// object cut off after 100 bytes. Each must fail as an Object error, never as a link error.
TEST(Link, MalformedInputsAreObjectErrors) {
    std::string bad_symbol = caller();
    // Symbol index of the first relocation of .rela.text.main far out of the table.
    const std::size_t rela = testing::section_header_offset(bad_symbol, 4);
    const std::size_t entry = testing::get_u32(bad_symbol, rela + 16);
    // The info word packs the symbol index above 8 bits of type. This keeps type 4 and points at
    // symbol 999, far past the table.
    testing::put_u32(bad_symbol, entry + 4, (999u << 8) | 4);
    LinkOptions options = tile_options();
    options.externals = {{"host_mailbox", 0}};
    for (const std::string& input : {bad_symbol, std::string("garbage"), caller().substr(0, 100)}) {
        auto image = link(std::vector<std::string>{input, data_object()}, options);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().kind(), ElfError::Kind::Object) << image.error().display();
    }
}

// Reports every level as enabled, so link takes all of its debug paths. Each call becomes one
// line: target, message, then name=value for each field, with numbers passed through
// std::to_string.
class Capture final : public log::Sink {
  public:
    bool enabled(std::string_view, log::Level) const override { return true; }
    void write(std::string_view target, log::Level level, std::string_view message,
               std::initializer_list<log::Field> fields) override {
        std::string line = std::string(target) + " " + std::string(message);
        for (const log::Field& f : fields) {
            line += ' ';  // piece by piece: see the same capture in the package tests
            line += f.name;
            line += '=';
            std::visit(
                [&](const auto& v) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
                        line += v;
                    } else {
                        line += std::to_string(v);
                    }
                },
                f.value);
        }
        // Every line link writes has to be at debug level.
        EXPECT_EQ(level, log::Level::Debug);
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

TEST(Link, LogsItsStages) {
    Capture capture;
    log::set_sink(&capture);
    LinkOptions options = tile_options();
    // A name with characters the debug form escapes.
    options.externals = {{"host_mailbox", 16}, {"say \"hi\"\t\\", 7}};
    auto image = link(std::vector<std::string>{caller(), data_object()}, options);
    // The sink is removed before the asserts, so a failing ASSERT_TRUE cannot leave the global
    // sink pointing at this local.
    log::set_sink(nullptr);
    ASSERT_TRUE(image);
    // 311296 and 524288 are 0x4c000 and 0x80000 in decimal, and 311300 is main at 0x4c004. Three
    // sections are retained (main, helper, .data). There are six symbols because the escaped
    // external joins the usual five, and the image is the 32 bytes of the first test.
    EXPECT_EQ(capture.lines, (std::vector<std::string>{
                                 "zor_elf linking tile image objects=2 relocation_base=0x4c000 "
                                 "regions=[(311296, 524288)] entry=main",
                                 "zor_elf retained reachable sections sections=3",
                                 "zor_elf resolved linked symbols symbols={\"helper\": 311312, "
                                 "\"host_mailbox\": 16, \"limit\": 4660, \"main\": 311300, "
                                 "\"say \\\"hi\\\"\\t\\\\\": 7, \"table\": 311320}",
                                 "zor_elf tile image linked bytes=32 symbols=6 entry=0x4c004"}));
}

}  // namespace
}  // namespace zor::elf
