/*
 * Tests inspect_object against objects built from YAML, some of them patched byte by byte
 * afterwards. Header defects must give a link error with a fixed message. A Meridian header over a
 * broken body must give an object error. The tests also pin which symbols land in which list, how
 * sorting and deduplication come out, and the JSON layout and escaping.
 */
#include "elf/object_summary.h"

#include <gtest/gtest.h>

#include "tests/support/yaml_object.h"

namespace zor::elf {
namespace {

using testing::meridian_object;
using testing::yaml_object;
using Names = std::vector<std::string>;

// Every header case shares one ET_REL body with a single .text section, so two cases differ only
// in the header fields passed in.
std::string object_with_header(std::string_view header_fields) {
    return yaml_object("--- !ELF\nFileHeader: {" + std::string(header_fields) +
                       ", Type: ET_REL}\n"
                       "Sections:\n"
                       "  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], Size: 4 }\n");
}

// One refusal case: a display name, a function building the input bytes, and the message expected
// after the "link error: " prefix.
struct Refusal {
    const char* name;
    std::string (*bytes)();
    const char* message;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

class InspectRefuses : public ::testing::TestWithParam<Refusal> {};

// A refusal must be a link error with the exact message and no underlying cause.
TEST_P(InspectRefuses, WithTheLinkMessage) {
    auto summary = inspect_object(GetParam().bytes());
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().kind(), ElfError::Kind::Link);
    EXPECT_EQ(summary.error().display(), std::string("link error: ") + GetParam().message);
    EXPECT_EQ(summary.error().cause(), nullptr);
}

constexpr const char* kNotElf32 = "kernel object is not little-endian ELF32";

INSTANTIATE_TEST_SUITE_P(
    Headers, InspectRefuses,
    ::testing::Values(
        Refusal{"elf64",
                [] {
                    // Byte 4 says ELFCLASS64, so the class test refuses the object before the
                    // machine is read.
                    return object_with_header(
                        "Class: ELFCLASS64, Data: ELFDATA2LSB, Machine: 0xF8");
                },
                kNotElf32},
        Refusal{"big_endian",
                [] {
                    // Byte 5 says big-endian, which fails the same test as a wrong class.
                    return object_with_header(
                        "Class: ELFCLASS32, Data: ELFDATA2MSB, Machine: 0xF8");
                },
                kNotElf32},
        Refusal{"nineteen_bytes",
                [] {
                    // A valid header cut to 19 bytes, one short of the 20 needed to reach
                    // e_machine, is refused by the size test alone.
                    return object_with_header("Class: ELFCLASS32, Data: ELFDATA2LSB, Machine: 0xF8")
                        .substr(0, 19);
                },
                kNotElf32},
        Refusal{"not_elf", [] { return std::string("#!/bin/sh\necho this is a script\n"); },
                kNotElf32},
        Refusal{"empty", [] { return std::string(); }, kNotElf32},
        Refusal{"x86_64_machine",
                [] {
                    // The machine number is formatted in lowercase hex without padding, so
                    // EM_X86_64 appears as 0x3e.
                    return object_with_header(
                        "Class: ELFCLASS32, Data: ELFDATA2LSB, Machine: EM_X86_64");
                },
                "ELF machine 0x3e is not Meridian"},
        Refusal{
            "machine_40",
            [] { return object_with_header("Class: ELFCLASS32, Data: ELFDATA2LSB, Machine: 40"); },
            "ELF machine 0x28 is not Meridian"},
        Refusal{
            "machine_255",
            [] { return object_with_header("Class: ELFCLASS32, Data: ELFDATA2LSB, Machine: 255"); },
            "ELF machine 0xff is not Meridian"},
        Refusal{"machine_zero_bytes_20_long",
                [] {
                    // The smallest buffer that passes the identification test: magic, class 1,
                    // data 1, then zeros up to 20 bytes. The machine therefore reads as zero and
                    // the message shows 0x0.
                    std::string b =
                        "\x7f"
                        "ELF\x01\x01";
                    b.resize(20, '\0');
                    return b;
                },
                "ELF machine 0x0 is not Meridian"}),
    [](const auto& info) { return std::string(info.param.name); });

// The header passes the Meridian check, but the zeroed rest cannot be parsed, so the error comes
// from the parser as an object error.
TEST(InspectObject, MalformedMeridianObjectIsAnObjectError) {
    std::string bytes =
        "\x7f"
        "ELF\x01\x01\x01";
    bytes.resize(20, '\0');
    // Writes 248, the Meridian machine number, into bytes 18 and 19 so the machine check passes.
    testing::put_u16(bytes, 18, 248);
    auto summary = inspect_object(bytes);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().kind(), ElfError::Kind::Object);
}

// The expected JSON pins the content and the two-space pretty-printed layout. Relocation types 7
// and 4 come out sorted as 4, 7, and memcpy, having no section, is the one undefined name.
TEST(InspectObject, SummarisesTheExampleObject) {
    auto summary = inspect_object(meridian_object(R"(
Sections:
  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], Size: 16 }
  - { Name: .data, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_WRITE ], Size: 8 }
  - { Name: .bss, Type: SHT_NOBITS, Flags: [ SHF_ALLOC, SHF_WRITE ], Size: 8 }
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - { Offset: 0, Symbol: memcpy, Type: 0x7 }
      - { Offset: 8, Symbol: main, Type: 0x4 }
Symbols:
  - { Name: main, Type: STT_FUNC, Section: .text, Binding: STB_GLOBAL }
  - { Name: memcpy, Binding: STB_GLOBAL }
)"));
    ASSERT_TRUE(summary) << summary.error().display();
    // The relocation section sits between .bss and .symtab in this object.
    EXPECT_EQ(summary_json(*summary), R"({
  "architecture": "Meridian",
  "sections": [
    ".text",
    ".data",
    ".bss",
    ".rela.text",
    ".symtab",
    ".strtab",
    ".shstrtab"
  ],
  "defined_symbols": [
    "main"
  ],
  "undefined_symbols": [
    "memcpy"
  ],
  "relocation_types": [
    4,
    7
  ]
})");
}

// With no Symbols key the object has no .symtab, and each empty list is written as "[]" on the
// key's own line.
TEST(InspectObject, NoSymbolTableGivesEmptyArrays) {
    auto summary = inspect_object(meridian_object(R"(
Sections:
  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], Size: 4 }
)"));
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->sections, (Names{".text", ".strtab", ".shstrtab"}));
    EXPECT_TRUE(summary->defined_symbols.empty());
    EXPECT_TRUE(summary->undefined_symbols.empty());
    EXPECT_TRUE(summary->relocation_types.empty());
    EXPECT_NE(summary_json(*summary).find("\"defined_symbols\": [],"), std::string::npos);
}

// With the null entries counted, section 5 is .symtab, symbol 3 is local_fn and symbols 4 and 5
// are dup and dup2. The helpers below rely on these indices.
constexpr std::string_view kSymbolKinds = R"(
Sections:
  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], Size: 16 }
  - { Name: "", Type: SHT_PROGBITS, Size: 4 }
  - Name: .rel.text
    Type: SHT_REL
    Link: .symtab
    Info: .text
    Relocations:
      - { Offset: 0, Symbol: zeta, Type: 0x4 }
      - { Offset: 4, Symbol: Alpha, Type: 200 }
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - { Offset: 8, Symbol: zeta, Type: 0x4 }
      - { Offset: 8, Symbol: zeta, Type: 0x3 }
Symbols:
  - { Name: k.c, Type: STT_FILE, Index: SHN_ABS }
  - { Type: STT_SECTION, Section: .text }
  - { Name: local_fn, Type: STT_FUNC, Section: .text }
  - { Name: dup, Type: STT_OBJECT, Section: .text }
  - { Name: dup2, Type: STT_OBJECT, Section: .text }
  - { Name: "$x", Section: .text }
  - { Name: local_label, Section: .text }
  - { Name: tls_thing, Type: STT_TLS, Section: .text }
  - { Name: zeta, Binding: STB_GLOBAL }
  - { Name: Alpha, Binding: STB_WEAK }
  - { Name: global_fn, Type: STT_FUNC, Section: .text, Binding: STB_GLOBAL }
  - { Name: "$global", Section: .text, Binding: STB_GLOBAL }
  - { Name: Zed, Type: STT_OBJECT, Section: .text, Binding: STB_GLOBAL }
  - { Name: abs_value, Index: SHN_ABS, Binding: STB_GLOBAL, Value: 5 }
  - { Name: common_buf, Type: STT_OBJECT, Index: SHN_COMMON, Binding: STB_GLOBAL, Size: 8 }
)";

// Symbol table entry `index` of the object's section 5 (its symbol table).
std::size_t symbol_entry(const std::string& bytes, std::size_t index) {
    // An ELF32 section header holds sh_type at offset 4, where 2 means SHT_SYMTAB, and sh_offset
    // at offset 16. Each Elf32_Sym is 16 bytes, so symbol 4 lies 64 bytes into the table.
    const std::size_t symtab = testing::section_header_offset(bytes, 5);
    EXPECT_EQ(testing::get_u32(bytes, symtab + 4), 2u) << "section 5 is the symbol table";
    return testing::get_u32(bytes, symtab + 16) + 16 * index;
}

// The YAML tool refuses two symbols of one name, so the second "dup" is renamed in place.
std::string symbol_kinds() {
    std::string bytes = meridian_object(kSymbolKinds);
    // st_name is the first word of a symbol entry, so copying dup's word into dup2's entry makes
    // both read "dup".
    testing::put_u32(bytes, symbol_entry(bytes, 5),
                     testing::get_u32(bytes, symbol_entry(bytes, 4)));
    return bytes;
}

TEST(InspectObject, ListsDefinitionsAndNeedsByTheirRules) {
    auto summary = inspect_object(symbol_kinds());
    ASSERT_TRUE(summary) << summary.error().display();
    // Upper case sorts before lower case; duplicates stay; "$x" (local untyped), file,
    // section, TLS, absolute and common symbols are in neither list.
    EXPECT_EQ(summary->defined_symbols,
              (Names{"$global", "Zed", "dup", "dup", "global_fn", "local_fn", "local_label"}));
    // A weak undefined symbol counts as undefined just as a global one does.
    EXPECT_EQ(summary->undefined_symbols, (Names{"Alpha", "zeta"}));
    // Two sections with type 4 list it once; 200 is listed although no linker takes it.
    EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{3, 4, 200}));
    // The unnamed section is kept as "".
    EXPECT_EQ(summary->sections,
              (Names{".text", "", ".rel.text", ".rela.text", ".symtab", ".strtab", ".shstrtab"}));
}

// A name offset far past its string table must drop only that name, not fail the inspection.
TEST(InspectObject, UnreadableNamesAreLeftOut) {
    std::string bytes = symbol_kinds();
    // Point the names of section 1 (.text) and symbol 3 (local_fn) past their tables.
    testing::put_u32(bytes, testing::section_header_offset(bytes, 1), 0x7FFFFFFF);
    testing::put_u32(bytes, symbol_entry(bytes, 3), 0x7FFFFFFF);
    auto summary = inspect_object(bytes);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->sections,
              (Names{"", ".rel.text", ".rela.text", ".symtab", ".strtab", ".shstrtab"}));
    // Only local_fn disappears; every other definition is unchanged.
    EXPECT_EQ(summary->defined_symbols,
              (Names{"$global", "Zed", "dup", "dup", "global_fn", "local_label"}));
}

TEST(InspectObject, JsonEscapesNames) {
    ObjectSummary summary{"Meridian", {"a\"b", "tab\there"}, {}, {"\x1f"}, {}};
    EXPECT_EQ(summary_json(summary), R"({
  "architecture": "Meridian",
  "sections": [
    "a\"b",
    "tab\there"
  ],
  "defined_symbols": [],
  "undefined_symbols": [
    "\u001f"
  ],
  "relocation_types": []
})");
}

}  // namespace
}  // namespace zor::elf
