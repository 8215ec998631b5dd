/*
 * Exercises section placement, segment building, image filling, alignment and placement lookup on
 * small relocatable objects built from YAML section lists. Each test string becomes one object
 * through parse_all, everything retains every non-null section, and place_sections lays the
 * retained sections out from kPlacementBase across the given address regions. The resulting
 * records (object index, section index, address, image offset, size) then feed build_segments and
 * fill_image. Most tests check the placement first and then the segments or image bytes derived
 * from it, and failures are checked by their displayed error text.
 */
#include "elf/link/placement.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/yaml_object.h"

namespace zor::elf {
namespace {

using testing::hex;
using testing::meridian_object;
using testing::zlib_compress;

constexpr std::uint32_t kPlacementBase = 0x4c000;
// One region from 0x4c000 to 0x80000, which is 0x34000 (212992) bytes. A 0x40000-byte section
// cannot fit in it, as the too_big_for_the_tile failure case shows.
const std::vector<Region> kTileRegion = {{0x4c000, 0x80000}};

// One YAML section entry; `extra` adds fields such as Content.
std::string section(std::string_view name, std::string_view type, std::string_view flags,
                    std::uint64_t size, std::uint64_t align, std::string_view extra = {}) {
    std::string fields =
        fmt::format("Name: {}, Type: {}, Flags: {}, AddressAlign: {}", name, type, flags, align);
    // When extra is given, Size is left out, so the size argument is ignored and a content-bearing
    // section takes its size from the content.
    if (extra.empty()) {
        fields += fmt::format(", Size: {}", size);
    } else {
        fields += fmt::format(", {}", extra);
    }
    return "  - { " + fields + " }\n";
}

std::string code(std::string_view name, std::uint64_t size, std::uint64_t align) {
    return section(name, "SHT_PROGBITS", "[ SHF_ALLOC, SHF_EXECINSTR ]", size, align);
}

std::vector<ElfFile> parse_all(const std::vector<std::string>& section_lists) {
    std::vector<ElfFile> objects;
    for (const std::string& sections : section_lists) {
        // Each string becomes one object, so object indices follow the order of section_lists. A
        // failed parse is reported and dropped, which shifts every later index down by one.
        auto file = ElfFile::parse(meridian_object("Sections:\n" + sections));
        EXPECT_TRUE(file) << file.error().display();
        if (file) objects.push_back(std::move(*file));
    }
    return objects;
}

RetainedSet everything(std::span<const ElfFile> objects) {
    RetainedSet set(objects);
    for (std::size_t o = 0; o < objects.size(); ++o) {
        // Starts at 1 because section index 0 is the ELF null section. Every other section is
        // retained, which leaves placement to decide which ones take space.
        for (std::size_t s = 1; s < objects[o].section_count(); ++s) set.insert(o, s);
    }
    return set;
}

Placement place_ok(const std::vector<ElfFile>& objects, const std::vector<Region>& regions) {
    auto placed = place_sections(objects, everything(objects), regions, kPlacementBase);
    EXPECT_TRUE(placed) << placed.error().display();
    // An empty Placement lets a failing test carry on to its remaining checks instead of
    // dereferencing an error.
    return placed ? *placed : Placement{};
}

std::string place_error(const std::vector<ElfFile>& objects, const std::vector<Region>& regions) {
    auto placed = place_sections(objects, everything(objects), regions, kPlacementBase);
    EXPECT_FALSE(placed);
    // Returns an empty string on an unexpected success, so the message comparison fails alongside
    // EXPECT_FALSE.
    return placed ? std::string() : placed.error().display();
}

// .text covers 0x4c000..0x4c100, and .data, aligned to 8, lands right after it at 0x4c100 because
// 0x100 is already a multiple of 8. Addresses and offsets both continue, so one segment covers all
// 0x110 bytes.
TEST(PlaceSections, ConsecutiveSectionsInTheTileRegion) {
    auto objects =
        parse_all({code(".text", 0x100, 4) +
                   section(".data", "SHT_PROGBITS", "[ SHF_ALLOC, SHF_WRITE ]", 0x10, 8)});
    Placement p = place_ok(objects, kTileRegion);
    EXPECT_EQ(p.sections, (std::vector<PlacedSection>{{0, 1, 0x4c000, 0, 0x100},
                                                      {0, 2, 0x4c100, 0x100, 0x10}}));
    EXPECT_EQ(p.image_length, 0x110u);
    EXPECT_EQ(build_segments(p.sections), (std::vector<LinkedSegment>{{0x4c000, 0, 0x110}}));
}

TEST(PlaceSections, AlignmentGapIsZeroPaddingAndSplitsSegments) {
    auto objects = parse_all(
        {section(".a", "SHT_PROGBITS", "[ SHF_ALLOC ]", 0, 1, "Content: \"111111111111\"") +
         section(".b", "SHT_PROGBITS", "[ SHF_ALLOC ]", 0, 16, "Content: \"2222\"")});
    Placement p = place_ok(objects, kTileRegion);
    EXPECT_EQ(p.sections,
              (std::vector<PlacedSection>{{0, 1, 0x4c000, 0, 6}, {0, 2, 0x4c010, 16, 2}}));
    EXPECT_EQ(build_segments(p.sections),
              (std::vector<LinkedSegment>{{0x4c000, 0, 6}, {0x4c010, 16, 2}}));
    auto image = fill_image(objects, p.sections, p.image_length);
    ASSERT_TRUE(image) << image.error().display();
    std::vector<std::byte> want(18);
    for (int i = 0; i < 6; ++i) want[i] = std::byte{0x11};
    want[16] = want[17] = std::byte{0x22};
    EXPECT_EQ(*image, want);
}

// Offsets count from the region start, not from the first section. The region begins at 0x4c004,
// and 16-byte alignment moves .text to 0x4c010, so its offset is 12 and the image is 12 + 4 = 16
// bytes, the first 12 of them padding.
TEST(PlaceSections, ImageStartsAtTheRegionStartNotTheFirstSection) {
    auto objects = parse_all({code(".text", 4, 16)});
    Placement p = place_ok(objects, {{0x4c004, 0x80000}});
    EXPECT_EQ(p.sections, (std::vector<PlacedSection>{{0, 1, 0x4c010, 12, 4}}));
    EXPECT_EQ(p.image_length, 16u);
}

// .a exactly fills the 0x10-byte first region, so .b starts the second region at 0x2000 with image
// offset 0x10. The address gap between the regions adds no image bytes, and the result is two
// segments.
TEST(PlaceSections, MovesOnToTheNextRegionWithoutPadding) {
    auto objects = parse_all({code(".a", 0x10, 1) + code(".b", 0x10, 1)});
    Placement p = place_ok(objects, {{0x1000, 0x1010}, {0x2000, 0x3000}});
    EXPECT_EQ(p.sections,
              (std::vector<PlacedSection>{{0, 1, 0x1000, 0, 0x10}, {0, 2, 0x2000, 0x10, 0x10}}));
    EXPECT_EQ(build_segments(p.sections),
              (std::vector<LinkedSegment>{{0x1000, 0, 0x10}, {0x2000, 0x10, 0x10}}));
}

TEST(PlaceSections, NeverGoesBackToAnEarlierRegion) {
    auto objects = parse_all({code(".big", 0x20, 1) + code(".small", 0x8, 1)});
    // Given unsorted: placement sorts the regions first.
    Placement p = place_ok(objects, {{0x2000, 0x3000}, {0x1000, 0x1010}});
    // After sorting, {0x1000, 0x1010} comes first. .big (0x20 bytes) does not fit there and moves
    // on to 0x2000. .small would fit the earlier region, yet it is placed after .big at 0x2020,
    // because placement only moves forward.
    EXPECT_EQ(p.sections,
              (std::vector<PlacedSection>{{0, 1, 0x2000, 0, 0x20}, {0, 2, 0x2020, 0x20, 0x8}}));
}

TEST(PlaceSections, AlignmentInALaterRegionIsNotImageBytes) {
    auto objects = parse_all({code(".a", 0x10, 1) + code(".b", 0x10, 0x100)});
    Placement p = place_ok(objects, {{0x1000, 0x1010}, {0x2004, 0x3000}});
    // .b needs 0x100 alignment in a region that starts at 0x2004, so it lands at 0x2100. The 0xFC
    // bytes skipped there are not part of the image, so its offset is 0x10 and the image is 0x20
    // bytes.
    EXPECT_EQ(p.sections[1], (PlacedSection{0, 2, 0x2100, 0x10, 0x10}));
    EXPECT_EQ(p.image_length, 0x20u);
}

TEST(PlaceSections, OnlyPlaceableNonEmptyRetainedSectionsTakeSpace) {
    auto objects = parse_all({
        code(".text", 4, 4) + section(".comment", "SHT_PROGBITS", "[ ]", 8, 1) +
            section(".tdata", "SHT_PROGBITS", "[ SHF_ALLOC, SHF_WRITE, SHF_TLS ]", 8, 1) +
            section(".tbss", "SHT_NOBITS", "[ SHF_ALLOC, SHF_WRITE, SHF_TLS ]", 8, 1) +
            section(".note", "SHT_NOTE", "[ SHF_ALLOC ]", 8, 1) +
            section(".empty", "SHT_PROGBITS", "[ SHF_ALLOC ]", 0, 1) +
            section(".bss", "SHT_NOBITS", "[ SHF_ALLOC, SHF_WRITE ]", 16, 4) +
            section(".noalloc_bss", "SHT_NOBITS", "[ ]", 4, 4) + code(".unretained", 4, 4),
    });
    RetainedSet retained(objects);
    // Sections 1 to 8 are retained, which leaves .unretained (9) out. Only sections 1, 7 and 8 are
    // expected to take space. Section 7 starts at offset 4, and section 8 at 4 + 16 = 20, giving
    // 24 bytes in all.
    for (std::size_t s = 1; s <= 8; ++s) retained.insert(0, s);
    auto p = place_sections(objects, retained, kTileRegion, kPlacementBase);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->sections,
              (std::vector<PlacedSection>{
                  {0, 1, 0x4c000, 0, 4}, {0, 7, 0x4c004, 4, 16}, {0, 8, 0x4c014, 20, 4}}));
    EXPECT_EQ(p->image_length, 24u);
    // Zero-initialised data has no contents to compare and stays zero.
    auto image = fill_image(objects, p->sections, p->image_length);
    ASSERT_TRUE(image) << image.error().display();
    EXPECT_EQ(*image, std::vector<std::byte>(24));
}

TEST(PlaceSections, ZeroAlignmentMeansOne) {
    auto objects = parse_all({code(".a", 3, 1) + code(".b", 4, 0)});
    Placement p = place_ok(objects, kTileRegion);
    // .b has alignment 0, which is read as 1, so it follows the 3-byte .a directly at 0x4c003. It
    // does not fail the way align(5, 0) does in the Align test.
    EXPECT_EQ(p.sections[1].address, 0x4c003u);
}

TEST(PlaceSections, EmptyRegionListMeansFromTheBaseUp) {
    auto objects = parse_all({code(".a", 4, 4)});
    // With no regions at all, the first section lands at kPlacementBase itself.
    Placement p = place_ok(objects, {});
    EXPECT_EQ(p.sections[0].address, kPlacementBase);
}

TEST(PlaceSections, Failures) {
    struct Case {
        const char* name;
        std::string sections;
        std::vector<Region> regions;
        std::string message;
    } cases[] = {
        {"alignment_three", code(".a", 4, 3), kTileRegion,
         "link error: non-power-of-two section alignment"},
        {"empty_region",
         code(".a", 4, 4),
         {{0x1000, 0x2000}, {0x3000, 0x3000}},
         "link error: invalid executable region"},
        {"reversed_region",
         code(".a", 4, 4),
         {{0x2000, 0x1000}},
         "link error: invalid executable region"},
        {"aligned_past_4g",
         code(".a", 4, 0x1000),
         {{0xFFFFFF00, 0xFFFFFFFF}},
         "link error: aligned address overflow"},
        {"too_big_for_the_tile", code(".text", 0x40000, 4), kTileRegion,
         "link error: retained section .text (262144 bytes, alignment 4) cannot fit executable "
         "regions [(311296, 524288)] (212992 bytes total, 0 image bytes already placed)"},
        {"exhausts_two_regions",
         code(".a", 0x10, 1) + code(".b", 0x2000, 8),
         {{0x1000, 0x1010}, {0x2000, 0x3000}},
         "link error: retained section .b (8192 bytes, alignment 8) cannot fit executable "
         "regions [(4096, 4112), (8192, 12288)] (4112 bytes total, 16 image bytes already placed)"},
    };
    // Worked numbers for the cases above. 0xFFFFFF00 rounded up to 0x1000 is 0x100000000, which is
    // past 32 bits. The tile region holds 212992 bytes, fewer than .text's 262144. In
    // exhausts_two_regions, .a fills the first region and places 16 bytes, then .b's 8192 bytes
    // exceed the second region's 4096. {0x3000, 0x3000} holds no bytes, and {0x2000, 0x1000} ends
    // before it starts.
    for (const Case& c : cases) {
        // Names the failing case in the gtest output.
        SCOPED_TRACE(c.name);
        auto objects = parse_all({c.sections});
        EXPECT_EQ(place_error(objects, c.regions), c.message);
    }
}

TEST(PlaceSections, SectionLargerThanTheAddressSpace) {
    // Built as a 64-bit object so that a section size of 0x100000000, which is 2^32, can be
    // written at all. No 32-bit address range can hold such a section, whatever the regions are.
    auto file = ElfFile::parse(testing::yaml_object(R"(--- !ELF
FileHeader: { Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: 0xF8 }
Sections:
  - { Name: .bss, Type: SHT_NOBITS, Flags: [ SHF_ALLOC ], Size: 0x100000000 }
)"));
    ASSERT_TRUE(file) << file.error().display();
    std::vector<ElfFile> objects;
    objects.push_back(std::move(*file));
    EXPECT_EQ(place_error(objects, kTileRegion), "link error: section size exceeds address space");
}

TEST(FillImage, CompressedSectionIsComparedByItsUncompressedSize) {
    // A placed section's size is its size in the file; a compressed one holds more once
    // inflated, which the image has no room for. Only a header that cannot be read at all is
    // an object error.
    std::string plain(100, '\0');
    // 100 zero bytes, compressed. The section declares no Size, so its size in the file is just
    // the length of its hex content.
    const std::string zlib_stream = hex(zlib_compress(plain));

    struct Case {
        const char* name;
        std::string content;  // compression header and stream, in hex
        std::string error;    // empty: an object error
    } cases[] = {
        {"inflates_past_its_size", "010000006400000001000000" + zlib_stream,
         "link error: section data size mismatch"},
        {"claims_a_size_it_lacks", "010000006400000001000000deadbeef",
         "link error: section data size mismatch"},
        {"header_cut_short", "01000000", ""},
        {"unknown_compression", "070000006400000001000000deadbeef", ""},
    };
    // Every case places without trouble, because placement uses the size in the file. Only
    // fill_image fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto objects = parse_all({section(".z", "SHT_PROGBITS", "[ SHF_ALLOC, SHF_COMPRESSED ]", 0,
                                          1, "Content: \"" + c.content + "\"")});
        Placement p = place_ok(objects, kTileRegion);
        ASSERT_EQ(p.sections.size(), 1u);
        auto image = fill_image(objects, p.sections, p.image_length);
        ASSERT_FALSE(image);
        // An empty expected text stands for an object error, whose exact wording is not checked.
        if (c.error.empty()) {
            EXPECT_EQ(image.error().kind(), ElfError::Kind::Object) << image.error().display();
        } else {
            EXPECT_EQ(image.error().display(), c.error);
        }
    }
}

TEST(Align, RoundsUpToPowersOfTwo) {
    // align rejects an alignment of 0, while placement reads 0 as 1.
    EXPECT_EQ(align(5, 4).value(), 8u);
    EXPECT_EQ(align(8, 8).value(), 8u);
    EXPECT_EQ(align(0, 1).value(), 0u);
    EXPECT_EQ(align(5, 0).error().text(), "non-power-of-two section alignment");
    EXPECT_EQ(align(5, 12).error().text(), "non-power-of-two section alignment");
    // SIZE_MAX rounded up to 2 would exceed size_t.
    EXPECT_EQ(align(SIZE_MAX, 2).error().text(), "alignment overflow");
    // align_address works in 32 bits. 0xFFFFFFF0 is already aligned, but 0xFFFFFFF1 would round up
    // to 0x100000000, which it reports as overflow.
    EXPECT_EQ(align_address(0xFFFFFFF0, 16).value(), 0xFFFFFFF0u);
    EXPECT_EQ(align_address(0xFFFFFFF1, 16).error().text(), "aligned address overflow");
}

TEST(BuildSegments, MergesOnlyWhenAddressAndOffsetBothContinue) {
    std::vector<PlacedSection> placed = {
        {0, 1, 0x100, 0, 8},
        {0, 2, 0x108, 8, 8},   // continues both: merged
        {0, 3, 0x110, 20, 4},  // address continues, offset jumps: new segment
        {1, 1, 0x200, 24, 4},  // offset continues, address jumps: new segment
    };
    // Record 3 follows record 2's address 0x110, but its offset of 20 skips past 16. Record 4
    // follows offset 24 but jumps to address 0x200. So only the first two merge, into 16 bytes.
    EXPECT_EQ(build_segments(placed),
              (std::vector<LinkedSegment>{{0x100, 0, 16}, {0x110, 20, 4}, {0x200, 24, 4}}));
    // An empty record list yields no segments.
    EXPECT_TRUE(build_segments({}).empty());
}

TEST(Placement, FindsTheFirstRecordOrReportsADiscardedSection) {
    auto objects = parse_all({code(".a", 4, 4) + code(".b", 4, 4), code(".c", 4, 4)});
    std::vector<PlacedSection> placed = {
        {1, 1, 0x300, 0, 4}, {0, 2, 0x100, 4, 4}, {0, 2, 0x200, 8, 4}};
    PlacementIndex index(objects, placed);
    // placed lists (0, 2) twice, and the lookup returns the first record, &placed[1], not
    // &placed[2].
    EXPECT_EQ(placement(index, 0, 2).value(), &placed[1]);
    EXPECT_EQ(placement(index, 1, 1).value(), &placed[0]);
    // Section 1 of object 0 is never placed, while section 99 and object 5 don't exist. All three
    // report the same discarded-section error.
    for (auto [o, s] : {std::pair<std::size_t, std::size_t>{0, 1}, {0, 99}, {5, 1}}) {
        auto missing = placement(index, o, s);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().display(), "link error: symbol refers to discarded section");
    }
}

}  // namespace
}  // namespace zor::elf
