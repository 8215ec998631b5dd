/*
 * Tests the ELF reader against a small relocatable object described in YAML (kSample), checking
 * its sections, symbols, relocations, compressed data and program headers. answers() renders
 * everything a parsed file reports, including the error at one index past each table, as text, so
 * two readings of the same bytes can be compared with one string equality. The MalformedObject
 * suite damages header fields at fixed ELF32 offsets and expects parse to fail with an Object
 * error. The ReadInPlace suite checks that parse_in_place, at an aligned and an odd address,
 * answers exactly as parse does and reads directly only where a case says so.
 */
#include "elf/elf_reader.h"

#include <elf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/yaml_object.h"

namespace zor::elf {
namespace {

using testing::hex;
using testing::meridian_object;
using testing::put_u16;
using testing::put_u32;
using testing::section_header_offset;
using testing::zlib_compress;

// Section indices follow this order after the null section: 1 .text, 2 .data, 3 .rela.text, 4
// .rel.text, 5 .rel.other, then the generated 6 .symtab, 7 .strtab, 8 .shstrtab. The damage
// lambdas below rely on these indices, so reordering sections here breaks them.
constexpr std::string_view kSample = R"(
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 4
    Content: "0102030405060708"
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Content: "aabb"
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - { Offset: 4, Symbol: ext, Type: 0x4, Addend: -8 }
  - Name: .rel.text
    Type: SHT_REL
    Link: .symtab
    Info: .text
    Relocations:
      - { Offset: 0, Symbol: local_data, Type: 0x7 }
  - Name: .rel.other
    Type: SHT_REL
    Link: .strtab
    Info: .text
    Relocations:
      - { Offset: 0, Type: 0x9 }
Symbols:
  - { Name: f.c, Type: STT_FILE, Index: SHN_ABS }
  - { Name: local_data, Type: STT_OBJECT, Section: .data }
  - { Name: main, Type: STT_FUNC, Section: .text, Binding: STB_GLOBAL, Value: 4 }
  - { Name: ext, Binding: STB_WEAK }
  - { Name: limit, Index: SHN_ABS, Binding: STB_GLOBAL, Value: 0x1234 }
  - { Name: shared, Index: SHN_COMMON, Binding: STB_GLOBAL, Type: STT_OBJECT }
)";

const std::string& sample() {
    // Built once on first call and reused; callers that damage the bytes take a copy first, as
    // every test here does.
    static const std::string bytes = meridian_object(kSample);
    return bytes;
}

// The sample with another file header.
std::string sample_of_kind(std::string_view header) {
    // Gives the same sections and symbols with a chosen class and byte order, keeping Type and
    // Machine as the cached sample has them.
    return testing::yaml_object("--- !ELF\nFileHeader: { " + std::string(header) +
                                ", Type: ET_REL, Machine: 0xF8 }\n" + std::string(kSample));
}

std::string error_or(const ElfError& error) {
    return "error " + error.display() + "\n";
}

// Everything the reader answers about a file, as text: two readings of the same bytes agree
// when their texts do.
std::string answers(const ElfFile& file) {
    std::string out =
        fmt::format("64={} le={} machine={} sections={} symtab={} phdrs={}\n", file.is_64(),
                    file.little_endian(), file.machine(), file.section_count(),
                    file.symbol_table_index(), file.program_headers().size());
    // Runs to section_count inclusive, so the last pass asks for an index one past the table and
    // records the error text; two readings must fail there alike.
    for (std::size_t i = 0; i <= file.section_count(); ++i) {
        auto h = file.section(i);
        if (!h) {
            out += error_or(h.error());
            continue;
        }
        out += fmt::format(
            "section {} {} type={} flags={} addr={} off={} size={} link={} info={} "
            "align={} entsize={}\n",
            i, file.section_name(i).value_or("?"), h->type, h->flags, h->address, h->offset,
            h->size, h->link, h->info, h->addralign, h->entsize);
        if (auto data = file.section_data(i)) {
            out += "  data " +
                   testing::hex({reinterpret_cast<const char*>(data->data()), data->size()}) + "\n";
        } else {
            out += "  " + error_or(data.error());
        }
        // Relocations are appended to the caller's vector, so a fresh vector per section keeps one
        // section's entries out of the next line.
        std::vector<Relocation> relocations;
        if (auto ok = file.relocations(i, relocations); !ok) out += "  " + error_or(ok.error());
        for (const Relocation& r : relocations) {
            out += fmt::format("  reloc off={} type={} sym={} addend={}\n", r.offset, r.type,
                               r.symbol, r.addend);
        }
    }
    // Inclusive bound again: index symbols().size() is out of range and yields an error line
    // rather than a symbol.
    for (std::size_t i = 0; i <= file.symbols().size(); ++i) {
        auto s = file.symbol(i);
        if (!s) {
            out += error_or(s.error());
            continue;
        }
        auto name = file.read_symbol_name(*s);
        out += fmt::format(
            "symbol {} {} type={} bind={} shndx={} place={} section={} value={} "
            "size={}\n",
            i, name ? std::string(*name) : error_or(name.error()), s->type, s->binding,
            s->raw_shndx, static_cast<int>(s->place), s->section, s->value, s->size);
    }
    return out;
}

// Lets a failed parse be compared too: the text is then just the error, so two readings that fail
// the same way compare equal.
std::string answers(const std::expected<ElfFile, ElfError>& file) {
    return file ? answers(*file) : error_or(file.error());
}

// `bytes` at an odd address, so that no table in them is aligned for its entries.
class Unaligned {
  public:
    // One extra byte is allocated and the copy starts at offset 1, so the span's first byte sits
    // at an odd address relative to the allocation.
    explicit Unaligned(const std::string& bytes)
        : storage_(std::make_unique<std::byte[]>(bytes.size() + 1)), size_(bytes.size()) {
        std::memcpy(storage_.get() + 1, bytes.data(), bytes.size());
    }
    // The span points into storage_, so it is only usable while this object lives.
    std::span<const std::byte> bytes() const { return {storage_.get() + 1, size_}; }

  private:
    std::unique_ptr<std::byte[]> storage_;
    std::size_t size_;
};

TEST(ElfFile, ReadsSectionsInHeaderOrder) {
    auto file = ElfFile::parse(sample());
    ASSERT_TRUE(file) << file.error().display();
    EXPECT_FALSE(file->is_64());
    EXPECT_EQ(file->machine(), 248);
    std::vector<std::string> names;
    // Starts at 1 to skip the null section and stops before section_count, so the eight names are
    // exactly the real sections.
    for (std::size_t i = 1; i < file->section_count(); ++i) {
        names.emplace_back(file->section_name(i).value_or("?"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{".text", ".data", ".rela.text", ".rel.text",
                                               ".rel.other", ".symtab", ".strtab", ".shstrtab"}));
    EXPECT_EQ(file->section(1)->type, SHT_PROGBITS);
    EXPECT_EQ(file->section(1)->addralign, 4u);
    // Index 99 is past the nine entries, and the test expects an Object error rather than an empty
    // header.
    EXPECT_FALSE(file->section(99).has_value());
    EXPECT_EQ(file->section(99).error().kind(), ElfError::Kind::Object);
}

TEST(ElfFile, ReadsSymbolsWithTheirPlaces) {
    auto file = ElfFile::parse(sample());
    ASSERT_TRUE(file);
    auto symbols = file->symbols();
    // Seven entries: the null symbol at index 0 plus the six listed in kSample, which is why
    // want[i] is checked against symbols[i + 1].
    ASSERT_EQ(symbols.size(), 7u);
    struct Want {
        const char* name;
        SymbolPlace place;
        bool definition;
    } want[] = {
        {"f.c", SymbolPlace::None, false},       {"local_data", SymbolPlace::Section, true},
        {"main", SymbolPlace::Section, true},    {"ext", SymbolPlace::Undefined, false},
        {"limit", SymbolPlace::Absolute, false}, {"shared", SymbolPlace::Common, false},
    };
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const Symbol& s = symbols[i + 1];
        auto name = file->symbol_name(s);
        ASSERT_TRUE(name);
        EXPECT_EQ(*name, want[i].name);
        EXPECT_EQ(s.place, want[i].place) << want[i].name;
        EXPECT_EQ(s.definition(*name), want[i].definition) << want[i].name;
    }
    // symbols[3] is main: it lives in section 1 (.text) at value 4, as kSample gives it.
    EXPECT_EQ(symbols[3].section, 1u);
    EXPECT_EQ(symbols[3].value, 4u);
    // symbols[4] is the weak ext; the test expects global() to be true for it, so weak binding
    // counts as global here.
    EXPECT_TRUE(symbols[4].undefined());
    EXPECT_TRUE(symbols[4].global());
    EXPECT_FALSE(symbols[2].global());
    // Index 7 is one past the last symbol.
    EXPECT_FALSE(file->symbol(7).has_value());
}

TEST(ElfFile, RelocationsComeFromSectionsLinkedToTheSymbolTable) {
    auto file = ElfFile::parse(sample());
    ASSERT_TRUE(file);
    std::vector<Relocation> relocations;
    ASSERT_TRUE(file->relocations(1, relocations));
    // .rela.text then .rel.text; .rel.other names the string table, not the symbol table.
    ASSERT_EQ(relocations.size(), 2u);
    EXPECT_EQ(relocations[0].type, 4u);
    EXPECT_EQ(relocations[0].offset, 4u);
    // Symbol 4 is ext and symbol 2 is local_data, as indices into the symbol table including its
    // null entry.
    EXPECT_EQ(relocations[0].symbol, 4u);
    EXPECT_EQ(relocations[0].addend, -8);
    EXPECT_EQ(relocations[1].type, 7u);
    EXPECT_EQ(relocations[1].symbol, 2u);
    EXPECT_EQ(relocations[1].addend, 0);
    relocations.clear();
    ASSERT_TRUE(file->relocations(2, relocations));
    // Section 2 is .data, which no relocation section targets, so the call succeeds with nothing
    // appended.
    EXPECT_TRUE(relocations.empty());
}

TEST(ElfFile, SectionDataAndTheCallersBytesStayApart) {
    std::string bytes = sample();
    const std::string original = bytes;
    auto file = ElfFile::parse(bytes);
    ASSERT_TRUE(file);
    // Zeroing the caller's string after parse shows the parsed file no longer reads from it: .text
    // still yields bytes 01 and 08.
    bytes.assign(bytes.size(), '\0');
    auto data = file->section_data(1);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), 8u);
    EXPECT_EQ(std::to_integer<int>((*data)[0]), 1);
    EXPECT_EQ(std::to_integer<int>((*data)[7]), 8);
}

TEST(ElfFile, DecompressesCompressedSections) {
    const std::string plain = "compressed section contents, repeated repeated repeated";
    const std::string packed = zlib_compress(plain);
    // A 12-byte ELF32 compression header: type at 0, uncompressed size at 4 and alignment at 8,
    // followed by the zlib stream.
    std::string chdr(12, '\0');
    put_u32(chdr, 0, ELFCOMPRESS_ZLIB);
    put_u32(chdr, 4, static_cast<std::uint32_t>(plain.size()));
    put_u32(chdr, 8, 1);
    std::string body = R"(
Sections:
  - Name: .debug_zdata
    Type: SHT_PROGBITS
    Flags: [ SHF_COMPRESSED ]
    Content: ")" + hex(chdr + packed) +
                       "\"\n";
    auto file = ElfFile::parse(meridian_object(body));
    ASSERT_TRUE(file) << file.error().display();
    // Reports the uncompressed length, 55 bytes for this text, not the stored size.
    auto size = file->section_data_size(1);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, plain.size());
    auto data = file->section_data(1);
    ASSERT_TRUE(data) << data.error().display();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->data()), data->size()), plain);
    // The header as read stays as it was in the file.
    EXPECT_NE(file->section(1)->flags & SHF_COMPRESSED, 0u);
    // The raw header size stays at 12 plus the packed length, while section_data returns the
    // decompressed bytes.
    EXPECT_EQ(file->section(1)->size, chdr.size() + packed.size());
}

TEST(ElfFile, ReadsProgramHeaders) {
    auto file = ElfFile::parse(testing::yaml_object(R"(--- !ELF
FileHeader: { Class: ELFCLASS32, Data: ELFDATA2LSB, Type: ET_EXEC, Machine: 0xF8 }
Sections:
  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], Address: 0x1000, Content: "00112233" }
ProgramHeaders:
  - { Type: PT_LOAD, Flags: [ PF_R, PF_X ], VAddr: 0x1000, FirstSec: .text, LastSec: .text }
)"));
    ASSERT_TRUE(file) << file.error().display();
    ASSERT_EQ(file->program_headers().size(), 1u);
    EXPECT_EQ(file->program_headers()[0].type, PT_LOAD);
    EXPECT_EQ(file->program_headers()[0].vaddr, 0x1000u);
    // filesz 4 comes from the four content bytes of .text, the only section in the segment.
    EXPECT_EQ(file->program_headers()[0].filesz, 4u);
}

TEST(ElfFile, UnreadableNamesAreAbsentNotErrors) {
    std::string bytes = sample();
    // .data's name offset far outside the name table.
    put_u32(bytes, section_header_offset(bytes, 2), 0xFFFFFF);
    auto file = ElfFile::parse(bytes);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->section_name(2).has_value());
    EXPECT_EQ(file->section_name(1).value_or(""), ".text");
}

struct Malformed {
    const char* name;
    void (*damage)(std::string&);
};

void PrintTo(const Malformed& m, std::ostream* os) {
    *os << m.name;
}

class MalformedObject : public ::testing::TestWithParam<Malformed> {};

// Each damage must produce an Object error with a display prefix and a recorded cause, not a crash
// or a partial file.
TEST_P(MalformedObject, IsAnObjectErrorNotACrash) {
    std::string bytes = sample();
    GetParam().damage(bytes);
    auto file = ElfFile::parse(bytes);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind(), ElfError::Kind::Object);
    EXPECT_TRUE(file.error().display().starts_with("object error: ")) << file.error().display();
    ASSERT_NE(file.error().cause(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, MalformedObject,
    ::testing::Values(
        Malformed{"not_elf", [](std::string& b) { b = "not an object at all"; }},
        Malformed{"truncated_header", [](std::string& b) { b.resize(30); }},
        Malformed{"section_table_cut_off", [](std::string& b) { b.resize(b.size() - 20); }},
        Malformed{"section_table_offset_past_end",
                  [](std::string& b) { put_u32(b, 0x20, 0xFFFFFF00); }},
        Malformed{"section_count_past_end", [](std::string& b) { put_u16(b, 0x30, 0x7FFF); }},
        // No count in the header sends the reader to the table's first entry for it.
        Malformed{"zero_sections_with_table_offset_past_end",
                  [](std::string& b) {
                      // A zero e_shnum makes the reader look for the count in the first table
                      // entry, which here starts 64 bytes past the end.
                      put_u16(b, 0x30, 0);
                      put_u32(b, 0x20, static_cast<std::uint32_t>(b.size()) + 64);
                  }},
        // Far enough past the end that reading the entry without the bounds check faults.
        Malformed{"zero_sections_with_table_offset_far_past_end",
                  [](std::string& b) {
                      put_u16(b, 0x30, 0);
                      put_u32(b, 0x20, 0xFFFFFF00);
                  }},
        Malformed{"wrong_section_entry_size", [](std::string& b) { put_u16(b, 0x2E, 20); }},
        Malformed{"name_table_index_out_of_range", [](std::string& b) { put_u16(b, 0x32, 200); }},
        Malformed{"name_table_outside_file",
                  [](std::string& b) { put_u32(b, section_header_offset(b, 8) + 16, 0xFFFFFFF0); }},
        Malformed{"symbol_names_outside_file",
                  [](std::string& b) { put_u32(b, section_header_offset(b, 7) + 20, 0x7FFFFFFF); }},
        Malformed{"symbol_table_outside_file",
                  [](std::string& b) { put_u32(b, section_header_offset(b, 6) + 16, 0x7FFFFFF0); }},
        Malformed{"symbol_table_without_string_table",
                  [](std::string& b) { put_u32(b, section_header_offset(b, 6) + 24, 0); }},
        // One past the last section: accepted, every name would be outside the string table.
        Malformed{"symbol_table_string_table_one_past_the_last",
                  [](std::string& b) {
                      // Masking the 32-bit read at 0x30 keeps only e_shnum, 9, so the link names
                      // index 9, one past section 8.
                      put_u32(b, section_header_offset(b, 6) + 24,
                              testing::get_u32(b, 0x30) & 0xFFFF);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ElfFile, RelocationSectionOutsideTheFileFailsWhenRead) {
    std::string bytes = sample();
    // Moves .rela.text's data far past the end; parse still succeeds, and reading section 1's
    // relocations reaches it.
    put_u32(bytes, section_header_offset(bytes, 3) + 16, 0x7FFFFFF0);
    auto file = ElfFile::parse(bytes);
    ASSERT_TRUE(file);
    std::vector<Relocation> relocations;
    auto result = file->relocations(1, relocations);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ElfError::Kind::Object);
}

TEST_P(MalformedObject, ReadInPlaceFailsWithTheSameError) {
    std::string bytes = sample();
    GetParam().damage(bytes);
    const Unaligned in_place(bytes);
    // Runs the same damage through both entry points, reading in place from an odd address, and
    // requires identical text, error included.
    EXPECT_EQ(answers(ElfFile::parse_in_place(in_place.bytes())), answers(ElfFile::parse(bytes)));
}

struct Reading {
    const char* name;
    std::string (*bytes)();
    // Which path parse_in_place is expected to take for this case; checked only when the in-place
    // parse succeeds.
    bool direct;  // read without libelf
};

void PrintTo(const Reading& r, std::ostream* os) {
    *os << r.name;
}

class ReadInPlace : public ::testing::TestWithParam<Reading> {};

// parse() always goes through libelf; parse_in_place() reads plain objects itself. Both must
// answer the same for every object, whichever way it is read.
TEST_P(ReadInPlace, AnswersAsLibelfDoes) {
    const std::string bytes = GetParam().bytes();
    const auto through_libelf = ElfFile::parse(bytes);
    // Shift 0 keeps the copy at the allocation's start, and shift 1 puts it one byte later so that
    // no table in it is aligned for its entries.
    for (std::size_t shift : {0, 1}) {
        SCOPED_TRACE(shift ? "unaligned" : "aligned");
        auto storage = std::make_unique<std::byte[]>(bytes.size() + 1);
        std::memcpy(storage.get() + shift, bytes.data(), bytes.size());
        const auto in_place = ElfFile::parse_in_place(
            std::span<const std::byte>(storage.get() + shift, bytes.size()));
        EXPECT_EQ(answers(in_place), answers(through_libelf));
        if (in_place) {
            EXPECT_EQ(in_place->read_directly(), GetParam().direct);
        }
    }
}

// Copies the cached sample and applies one damage, for cases that must still parse.
std::string with_damage(void (*damage)(std::string&)) {
    std::string bytes = sample();
    damage(bytes);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Objects, ReadInPlace,
    ::testing::Values(
        Reading{"elf32_little", [] { return sample(); }, true},
        Reading{"elf64_little",
                [] { return sample_of_kind("Class: ELFCLASS64, Data: ELFDATA2LSB"); }, true},
        Reading{"elf32_big", [] { return sample_of_kind("Class: ELFCLASS32, Data: ELFDATA2MSB"); },
                false},
        Reading{"elf64_big", [] { return sample_of_kind("Class: ELFCLASS64, Data: ELFDATA2MSB"); },
                false},
        Reading{"no_symbol_table",
                [] {
                    return meridian_object(R"(
Sections:
  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], Content: "01020304" }
  - { Name: .bss, Type: SHT_NOBITS, Flags: [ SHF_ALLOC, SHF_WRITE ], Size: 16 }
  - { Name: .empty, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ] }
)");
                },
                true},
        Reading{"program_headers",
                [] {
                    return testing::yaml_object(R"(--- !ELF
FileHeader: { Class: ELFCLASS32, Data: ELFDATA2LSB, Type: ET_EXEC, Machine: 0xF8 }
Sections:
  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], Address: 0x1000, Content: "00112233" }
ProgramHeaders:
  - { Type: PT_LOAD, Flags: [ PF_R, PF_X ], VAddr: 0x1000, FirstSec: .text, LastSec: .text }
)");
                },
                false},
        Reading{"extended_symbol_indexes",
                [] {
                    return meridian_object(R"(
Sections:
  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], Content: "01020304" }
  - Name: .symtab_shndx
    Type: SHT_SYMTAB_SHNDX
    Link: .symtab
    Entries: [ 0, 1 ]
Symbols:
  - { Name: big, Index: SHN_XINDEX, Binding: STB_GLOBAL }
  - { Name: beyond, Index: SHN_XINDEX, Binding: STB_GLOBAL }
)");
                },
                false},
        // The section count in the null section's header, not in the file header.
        Reading{"section_count_in_null_section",
                [] {
                    return with_damage([](std::string& b) {
                        // Moves e_shnum, 9, into the null section header's sh_size at offset 20
                        // and then zeroes e_shnum, the extended-count form.
                        const std::uint32_t count = testing::get_u32(b, 0x30) & 0xFFFF;
                        put_u32(b, section_header_offset(b, 0) + 20, count);
                        put_u16(b, 0x30, 0);
                    });
                },
                false},
        Reading{"symbol_table_of_partial_entries",
                [] {
                    return with_damage([](std::string& b) {
                        // .symtab's sh_size minus 3 is no longer a multiple of the 16-byte ELF32
                        // symbol entry.
                        const std::size_t size = section_header_offset(b, 6) + 20;
                        put_u32(b, size, testing::get_u32(b, size) - 3);
                    });
                },
                false},
        // Parses; its relocations fail when read.
        Reading{"relocation_section_outside_file",
                [] {
                    return with_damage([](std::string& b) {
                        put_u32(b, section_header_offset(b, 3) + 16, 0x7FFFFFF0);
                    });
                },
                false},
        Reading{"relocation_section_of_partial_entries",
                [] {
                    return with_damage([](std::string& b) {
                        // .rel.text's sh_size minus 1 leaves a trailing partial 8-byte entry.
                        const std::size_t size = section_header_offset(b, 4) + 20;
                        put_u32(b, size, testing::get_u32(b, size) - 1);
                    });
                },
                false},
        Reading{"symbol_index_past_the_table",
                [] {
                    return with_damage([](std::string& b) {
                        // The .rel.text entry's r_info: symbol 200, type 7.
                        put_u32(b, testing::get_u32(b, section_header_offset(b, 4) + 16) + 4,
                                (200u << 8) | 7u);
                    });
                },
                true},
        Reading{"unreadable_names",
                [] {
                    return with_damage([](std::string& b) {
                        // The first write spoils .data's section name; the second, at .symtab's
                        // data offset plus 16, replaces symbol 1's st_name, since ELF32 symbols
                        // are 16 bytes.
                        put_u32(b, section_header_offset(b, 2), 0xFFFFFF);
                        put_u32(b, testing::get_u32(b, section_header_offset(b, 6) + 16) + 16,
                                0xFFFFFF);
                    });
                },
                true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zor::elf
