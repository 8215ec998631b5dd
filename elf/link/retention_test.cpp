/*
 * Checks reachable_sections through whole links and on its own. A section index that an object
 * lacks is an error only once the walk reaches the symbol that names it: through a relocation to a
 * local, through the definition of a name another object needs, or as the entry root. The same bad
 * indexes in sections that are never reached still let the link succeed. A two-object case follows
 * the walk from main's .text, by name into a second object and on through a section symbol, and
 * checks exactly which sections are kept.
 */
#include "elf/link/retention.h"

#include <gtest/gtest.h>

#include "elf/link/linker.h"
#include "tests/support/yaml_object.h"

namespace zor::elf {
namespace {

using testing::meridian_object;

// main's section refers to `target` (a symbol of this object); `symbols` adds to main.
std::string caller(std::string_view target, std::string_view symbols) {
    // Section indexes follow the YAML list after the null section, so .text is index 1 of this
    // object. The whole-link test checks that index for main.
    return meridian_object(R"(
Sections:
  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], AddressAlign: 4, Size: 8 }
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - { Offset: 0, Symbol: )" +
                           std::string(target) + R"(, Type: 0x4 }
Symbols:
  - { Name: main, Type: STT_FUNC, Section: .text, Binding: STB_GLOBAL }
)" + std::string(symbols));
}

// An object defining `name` globally in section index 50, which it does not have.
std::string defined_nowhere(std::string_view name) {
    return meridian_object(R"(
Sections:
  - { Name: .data, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], Size: 4 }
Symbols:
  - { Name: )" + std::string(name) +
                           R"(, Type: STT_OBJECT, Index: 50, Binding: STB_GLOBAL }
)");
}

// The external far gives callers that refer to it a target that no object defines, which is how
// the never_reached case links.
std::string link_result(const std::vector<std::string>& inputs, std::string entry = "main") {
    LinkOptions options;
    options.image_base = 0x4c000;
    options.entry_symbol = std::move(entry);
    options.externals = {{"far", 0x100}};
    auto image = link(inputs, options);
    return image ? "linked" : image.error().display();
}

TEST(ReachableSections, ASectionIndexItsObjectLacksFailsOnlyWhenReached) {
    const std::string bad_local = "  - { Name: lost, Type: STT_OBJECT, Index: 50 }\n";
    struct Case {
        const char* name;
        std::vector<std::string> inputs;
        std::string entry;
        std::string result;
    } cases[] = {
        {"own_symbol",
         {caller("lost", bad_local)},
         "main",
         "object error: invalid section index 50"},
        {"definition_of_a_needed_name",
         {caller("table", "  - { Name: table, Binding: STB_GLOBAL }\n"), defined_nowhere("table")},
         "main",
         "object error: invalid section index 50"},
        {"root",
         {caller("far", "  - { Name: far, Binding: STB_GLOBAL }\n"), defined_nowhere("entry")},
         "entry",
         "object error: invalid section index 50"},
        {"never_reached",
         {caller("far", bad_local + "  - { Name: far, Binding: STB_GLOBAL }\n"),
          defined_nowhere("unused")},
         "main",
         "linked"},
    };
    // SCOPED_TRACE labels a failure with its case name, since every case shares one EXPECT.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(link_result(c.inputs, c.entry), c.result);
    }
}

TEST(ReachableSections, FollowsSectionsAndNamesAcrossObjects) {
    // main -> table (by name, in the second object) -> its .data's own relocation -> .rodata;
    // .unused is never reached.
    const std::string first = caller("table", "  - { Name: table, Binding: STB_GLOBAL }\n");
    const std::string second = meridian_object(R"(
Sections:
  - { Name: .unused, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], Size: 4 }
  - { Name: .data, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], Size: 4 }
  - { Name: .rodata, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], Size: 4 }
  - Name: .rela.data
    Type: SHT_RELA
    Link: .symtab
    Info: .data
    Relocations:
      - { Offset: 0, Symbol: .rodata, Type: 0x4 }
Symbols:
  - { Name: .rodata, Type: STT_SECTION, Section: .rodata }
  - { Name: table, Type: STT_OBJECT, Section: .data, Binding: STB_GLOBAL }
)");
    // Object 0 holds .text at index 1. Object 1 holds .unused, .data and .rodata at indexes 1, 2
    // and 3, the pairs that the contains checks below use.
    std::vector<ElfFile> objects;
    for (const std::string* bytes : {&first, &second}) objects.push_back(*ElfFile::parse(*bytes));
    const std::string roots[] = {"main"};
    auto retained = reachable_sections(objects, roots);
    ASSERT_TRUE(retained) << retained.error().display();
    // The three sections are .text from the root main, .data where table is defined, and .rodata
    // through the section symbol of .data's relocation; .unused stays out.
    EXPECT_EQ(retained->size(), 3u);
    EXPECT_TRUE(retained->contains(0, 1));   // .text
    EXPECT_TRUE(retained->contains(1, 2));   // .data
    EXPECT_TRUE(retained->contains(1, 3));   // .rodata
    EXPECT_FALSE(retained->contains(1, 1));  // .unused
}

}  // namespace
}  // namespace zor::elf
