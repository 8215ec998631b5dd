/*
 * Tests that inputs are read straight from a read-only file mapping in all four class and
 * byte-order combinations, and that an object with compressed sections is read from a separate
 * buffer instead. Also tests that the first failing input decides the error, and that objects
 * without a section header table take no section ids and leave a full link's result unchanged.
 * Objects are built from YAML text; the link test checks the final image bytes and a symbol
 * address.
 */
#include "elf/link/objects.h"

#include <elf.h>
#include <gtest/gtest.h>

#include "common/input_file.h"
#include "elf/link/linker.h"
#include "tests/support/run_cli.h"
#include "tests/support/yaml_object.h"

namespace zor::elf {
namespace {

using testing::hex;
using testing::meridian_object;
using testing::put_u16;
using testing::put_u32;
using testing::zlib_compress;

// One 8-byte .text, a .rela.text whose two relocations apply to it, a global main defined at value
// 4 in .text and an undefined ext; the tests read the first relocation back as ext with addend -8.
constexpr std::string_view kSections = R"(
Sections:
  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], AddressAlign: 4, Content: "0102030405060708" }
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - { Offset: 4, Symbol: ext, Type: 0x4, Addend: -8 }
      - { Offset: 0, Symbol: main, Type: 0x7 }
Symbols:
  - { Name: main, Type: STT_FUNC, Section: .text, Binding: STB_GLOBAL, Value: 4 }
  - { Name: ext, Binding: STB_GLOBAL }
)";

// Only the class and byte order vary, so the same sections and relocations are checked in every
// combination.
std::string object_of_kind(std::string_view header) {
    return testing::yaml_object("--- !ELF\nFileHeader: { " + std::string(header) +
                                ", Type: ET_REL, Machine: 0xF8 }\n" + std::string(kSections));
}

// The bytes of a good object with its section header table taken away.
std::string without_sections() {
    // The three offsets are the fields' places in a 32-bit ELF header; zeroing all three makes
    // section_count 0, which the SectionIds tests assert.
    std::string bytes = meridian_object(kSections);
    put_u32(bytes, 0x20, 0);  // e_shoff
    put_u16(bytes, 0x30, 0);  // e_shnum
    put_u16(bytes, 0x32, 0);  // e_shstrndx
    return bytes;
}

// A read-only mapping of `bytes` written to a file, as object-link maps its inputs.
InputFile mapped(const std::string& bytes) {
    // Every call writes the same path, so each mapping must be made before the next call rewrites
    // the file. EXPECT rather than ASSERT is used because gtest's fatal assertions need a void
    // function.
    const std::string path = testing::temp_dir() + "/object.o";
    testing::write_file(path, bytes);
    auto input = InputFile::open(path);
    EXPECT_TRUE(input && input->map()) << (input ? "" : input.error().display());
    EXPECT_TRUE(input->mapped());
    return std::move(*input);
}

// Compares pointer ranges: true when every byte of part lies within whole, which tells a view into
// the mapping from a view into another buffer.
bool inside(std::span<const std::byte> part, std::span<const std::byte> whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

TEST(ParseObjects, ReadsEveryKindOfObjectFromAReadOnlyMapping) {
    // libelf is handed the mapping itself: a write to it would end the test with a fault.
    for (std::string_view header :
         {"Class: ELFCLASS32, Data: ELFDATA2LSB", "Class: ELFCLASS32, Data: ELFDATA2MSB",
          "Class: ELFCLASS64, Data: ELFDATA2LSB", "Class: ELFCLASS64, Data: ELFDATA2MSB"}) {
        SCOPED_TRACE(header);
        const std::string bytes = object_of_kind(header);
        const InputFile mapping = mapped(bytes);
        const std::span<const std::byte> inputs[] = {mapping.bytes()};
        auto objects = parse_objects(inputs);
        ASSERT_TRUE(objects) << objects.error().display();
        // A second parse from the std::string is the reference that the in-place relocations are
        // compared against field by field.
        auto copy = ElfFile::parse(bytes);
        ASSERT_TRUE(copy);
        const ElfFile& object = (*objects)[0];

        std::vector<Relocation> in_place, copied;
        ASSERT_TRUE(object.relocations(1, in_place));
        ASSERT_TRUE(copy->relocations(1, copied));
        ASSERT_EQ(in_place.size(), 2u);
        for (std::size_t i = 0; i < in_place.size(); ++i) {
            EXPECT_EQ(in_place[i].offset, copied[i].offset);
            EXPECT_EQ(in_place[i].type, copied[i].type);
            EXPECT_EQ(in_place[i].symbol, copied[i].symbol);
            EXPECT_EQ(in_place[i].addend, copied[i].addend);
        }
        // Relocations keep their listed order, so entry 0 is the one against ext, and -8 must come
        // back negative in both byte orders.
        EXPECT_EQ(in_place[0].addend, -8);
        EXPECT_EQ(*object.read_symbol_name(object.symbols()[in_place[0].symbol]), "ext");
        auto text = object.section_data(1);
        ASSERT_TRUE(text);
        EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(text->data()), text->size())),
                  "0102030405060708");
        // Not copied: the contents are the mapping's own bytes.
        EXPECT_TRUE(inside(*text, mapping.bytes()));
    }
}

// The 12-byte header holds three 32-bit fields (type, uncompressed size, alignment 1) put ahead of
// the zlib stream, forming the section's compressed contents.
TEST(ParseObjects, AnObjectWithCompressedSectionsIsReadFromACopy) {
    const std::string plain = "compressed section contents, repeated repeated repeated";
    std::string chdr(12, '\0');
    put_u32(chdr, 0, ELFCOMPRESS_ZLIB);
    put_u32(chdr, 4, static_cast<std::uint32_t>(plain.size()));
    put_u32(chdr, 8, 1);
    const std::string bytes = meridian_object(R"(
Sections:
  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], Content: "0102" }
  - Name: .zdata
    Type: SHT_PROGBITS
    Flags: [ SHF_COMPRESSED ]
    Content: ")" + hex(chdr + zlib_compress(plain)) +
                                              "\"\n");
    const InputFile mapping = mapped(bytes);
    const std::span<const std::byte> inputs[] = {mapping.bytes()};
    auto objects = parse_objects(inputs);
    ASSERT_TRUE(objects) << objects.error().display();
    // Decompressing rewrites the section's header in libelf's buffer, which must not be the
    // read-only mapping.
    auto data = (*objects)[0].section_data(2);
    ASSERT_TRUE(data) << data.error().display();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->data()), data->size()), plain);
    auto text = (*objects)[0].section_data(1);
    ASSERT_TRUE(text);
    // Even the uncompressed .text lies outside the mapping: the whole object, not only the
    // compressed section, is read from another buffer.
    EXPECT_FALSE(inside(*text, mapping.bytes()));
}

// The good object comes first and the unparseable text last, so matching the bad table's error
// shows the good input was accepted and parsing stopped at the second input.
TEST(ParseObjects, TheFirstUnreadableInputIsTheError) {
    const std::string good = meridian_object(kSections);
    const std::string bad_magic = "not an object at all, not even close to one";
    std::string bad_table = good;
    // A wrong section header entry size at 0x2e, the field's offset in a 32-bit header.
    put_u16(bad_table, 0x2e, 12);  // e_shentsize
    // The views borrow the strings, which outlive the parsed objects as parse_objects requires.
    const auto view = [](const std::string& s) {
        return std::as_bytes(std::span(s.data(), s.size()));
    };
    const std::span<const std::byte> inputs[] = {view(good), view(bad_table), view(bad_magic)};
    auto objects = parse_objects(inputs);
    ASSERT_FALSE(objects);
    EXPECT_EQ(objects.error(), ElfFile::parse(bad_table).error());
    EXPECT_EQ(objects.error().display(), "object error: invalid section header entry size");
}

// Objects with, none, none, with: ids run 0..count-1 for object 0 and count..2*count-1 for object
// 3, with nothing in between.
TEST(SectionIds, NumberEverySectionOnceAcrossObjectsWithAndWithoutSections) {
    const std::string with = meridian_object(kSections);
    const std::string none = without_sections();
    std::vector<ElfFile> objects;
    for (const std::string* bytes : {&with, &none, &none, &with}) {
        auto object = ElfFile::parse(*bytes);
        ASSERT_TRUE(object) << object.error().display();
        objects.push_back(std::move(*object));
    }
    const std::size_t count = objects[0].section_count();
    ASSERT_GT(count, 2u);
    ASSERT_EQ(objects[1].section_count(), 0u);

    const SectionIds ids(objects);
    EXPECT_EQ(ids.size(), 2 * count);
    for (std::size_t o = 0; o < objects.size(); ++o) {
        for (std::size_t s = 0; s < objects[o].section_count(); ++s) {
            auto id = ids.find(o, s);
            ASSERT_TRUE(id);
            EXPECT_EQ(*id, ids.id(o, s));
            EXPECT_EQ(ids.object_of(*id), o) << "section " << s;
            EXPECT_EQ(ids.section_of(*id), s);
        }
    }
    // Objects 1 and 2 add no ids, so object 3's section 0 follows straight after object 0's last
    // section.
    EXPECT_EQ(ids.id(3, 0), count);
    // Out of range: one past object 0's last section, any section of the sectionless objects 1 and
    // 2, and object 4 past the end.
    for (auto [o, s] : {std::pair<std::size_t, std::size_t>{0, count}, {1, 0}, {2, 0}, {4, 0}}) {
        EXPECT_FALSE(ids.find(o, s)) << o << "," << s;
    }
}

// Two sectionless objects sit between the caller and the callee, so the caller's relocation
// against value must still reach the callee's .data.
TEST(SectionIds, ObjectsWithoutSectionsDoNotShiftALink) {
    const std::string caller = meridian_object(R"(
Sections:
  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], AddressAlign: 4, Content: "00000000" }
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - { Offset: 0, Symbol: value, Type: 0x4 }
Symbols:
  - { Name: main, Type: STT_FUNC, Section: .text, Binding: STB_GLOBAL }
  - { Name: value, Binding: STB_GLOBAL }
)");
    const std::string callee = meridian_object(R"(
Sections:
  - { Name: .pad, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], AddressAlign: 4, Content: "eeeeeeee" }
  - { Name: .data, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], AddressAlign: 4, Content: "11223344" }
Symbols:
  - { Name: value, Type: STT_OBJECT, Section: .data, Binding: STB_GLOBAL }
)");
    LinkOptions options;
    options.image_base = 0x4c000;
    options.entry_symbol = "main";
    const std::vector<std::string> inputs = {caller, without_sections(), without_sections(),
                                             callee};
    // .text holds four zero bytes at 0x4c000 and .data follows at 0x4c004; .pad is unreferenced
    // and left out.
    auto image = link(inputs, options);
    ASSERT_TRUE(image) << image.error().display();
    // main at 0x4c000, then only .data of the last object (its .pad is not reached).
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(image->bytes.data()),
                                   image->bytes.size())),
              "04c0040011223344");
    EXPECT_EQ(image->symbols.find("value"), 0x4c004u);
}

}  // namespace
}  // namespace zor::elf
