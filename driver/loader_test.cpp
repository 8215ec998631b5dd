/*
 * Tests for the application loader, run against a simulated device. They cover reading the
 * bootloader from an ELF, programming the autoloader, cutting tile images into frames, filling
 * transport batches, and whole loads with their handshakes and their release on every way out.
 * Helpers build ELF files from YAML, applications from numbered tiles, and devices brought up as
 * the runtime does it. Each test then inspects three things: the register accesses an AccessLog
 * gathers, the requests, events and violations in devsim::record(), and the log lines a
 * CapturedLog captures. The usual order is ready_device, then loader_for, then the AccessLog, then
 * the call under test, so that only that call's accesses are gathered.
 */
#include "driver/loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/little_endian.h"
#include "driver/device_test_support.h"
#include "driver/exchange_block.h"
#include "tests/support/yaml_object.h"

namespace zor::driver {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using package::Application;
using package::Segment;
using package::TileImage;
using ::testing::ElementsAre;

// Shorter waits for the tests that run into a time-out (the messages do not depend on them).
// Long enough for a device on a busy machine to answer the waits that are meant to succeed.
constexpr LoaderTimeouts kQuick{.autoloader = 500ms, .mark = 500ms};

// Byte i is (i * 7 + seed * 13 + 1) mod 256, so pattern(3, 1) is {14, 21, 28}. Different seeds
// give different contents, which makes tiles or segments that were swapped or shifted show up in
// byte comparisons.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed = 0) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed * 13 + 1);
    return out;
}

// Turns the bytes into the hex text that the YAML Content field of a section expects.
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    return zor::testing::hex(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}

// A bootloader ELF: `sections` and `headers` are the YAML list items.
std::vector<std::uint8_t> bootloader_elf(const std::string& sections, const std::string& headers) {
    // The header is a 32-bit little-endian executable. The caller's `sections` and `headers` must
    // be indented YAML list items, each ending in a newline, because they are pasted in under
    // their keys.
    return bytes_of(zor::testing::yaml_object(
        "--- !ELF\n"
        "FileHeader: { Class: ELFCLASS32, Data: ELFDATA2LSB, Type: ET_EXEC, Machine: 0xF8 }\n"
        "Sections:\n" +
        sections + "ProgramHeaders:\n" + headers));
}

// The doubled braces are fmt escapes that come out as the braces of a YAML flow mapping. The
// section is allocatable and executable, so a load segment can cover it.
std::string section(const char* name, const char* address, const std::vector<std::uint8_t>& data) {
    return fmt::format(
        "  - {{ Name: {}, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], Address: {}, "
        "Content: \"{}\" }}\n",
        name, address, hex_of(data));
}

// A PT_LOAD header covering only the named section. The name is used for both FirstSec and
// LastSec, so the segment's file bytes are exactly that section's content.
std::string load_of(const char* name, const char* address) {
    return fmt::format(
        "  - {{ Type: PT_LOAD, Flags: [ PF_R, PF_X ], VAddr: {}, FirstSec: {}, "
        "LastSec: {} }}\n",
        address, name, name);
}

// A bootloader of `bytes` bytes at the load address, the usual case.
std::vector<std::uint8_t> plain_bootloader(std::size_t bytes) {
    // Section and segment both sit at 0x4C000, which is the address Loader::create looks for.
    return bootloader_elf(section(".boot", "0x4C000", pattern(bytes)), load_of(".boot", "0x4C000"));
}

// One tile: a code segment at the secondary-loader address and a data segment after a gap.
TileImage tile_of(std::uint32_t physical, std::size_t code_bytes, unsigned seed) {
    // The code segment's memory is 40 bytes longer than its data, so the image carries a zero
    // tail. The data segment keeps 0x100 data bytes in 0x180 bytes of memory. The image runs from
    // 0x4C010 to 0x60180, which is 82288 bytes and 83 frames of 992 whatever code_bytes is, as
    // long as the code ends below 0x60000.
    TileImage tile;
    tile.physical_tile = physical;
    tile.entry_point = kSecondaryLoaderAddress;
    tile.segments.push_back(Segment{.address = kSecondaryLoaderAddress,
                                    .memory_size = static_cast<std::uint32_t>(code_bytes + 40),
                                    .data = pattern(code_bytes, seed)});
    tile.segments.push_back(
        Segment{.address = 0x60000, .memory_size = 0x180, .data = pattern(0x100, seed + 1)});
    return tile;
}

// `count` tiles whose physical numbers run backwards, so slots and numbers differ.
Application app_of(std::uint32_t count, std::size_t code_bytes = 300) {
    Application app;
    for (std::uint32_t t = 0; t < count; ++t)
        app.tiles.push_back(tile_of(count - 1 - t + 100, code_bytes + t, t));
    return app;
}

// An opened device brought up the way the runtime does it.
Device ready_device(const std::string& faults = "") {
    // EXPECT rather than ASSERT, because this helper returns a value. A failed bring-up is
    // recorded and the test goes on with the device it got.
    Device device = open_simulated(faults);
    EXPECT_TRUE(device.initialize());
    const std::uint8_t empty_image[12] = {'Z', 'O', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
    EXPECT_TRUE(device.replay_configuration(empty_image));
    return device;
}

// ASSERT cannot be used in a function that returns a Loader, so a failed create is reported and
// the run aborted. The Loader can only be moved, hence the std::move. Passing {} keeps the
// protocol waits of two and ten seconds.
Loader loader_for(Device& device, std::size_t bootloader_bytes = 1500,
                  LoaderTimeouts timeouts = {}) {
    auto loader = Loader::create(device, plain_bootloader(bootloader_bytes));
    if (!loader) {
        ADD_FAILURE() << loader.error().display();
        std::abort();
    }
    loader->set_timeouts(timeouts);
    return std::move(*loader);
}

// The values written to one register offset, in the order written. Reads and other offsets are
// dropped.
std::vector<std::uint32_t> written(const std::vector<devsim::Access>& accesses,
                                   std::uint32_t offset) {
    std::vector<std::uint32_t> out;
    for (const auto& a : accesses)
        if (a.write && a.offset == offset) out.push_back(a.value);
    return out;
}

// The padded image framed the plain way: what the transport must hold for `tile`.
std::vector<std::uint8_t> expected_frames(const Application& app, const TileImage& tile) {
    // The reference path: the whole image reconstructed by the package, padded with zeros to
    // kMinTileImageBytes, then cut by frame_tile. write_tile_frames and every batch in the
    // transport must match these bytes exactly.
    auto image = app.tile_image(tile.physical_tile);
    EXPECT_TRUE(image);
    if (image->size() < kMinTileImageBytes) image->resize(kMinTileImageBytes, 0);
    auto framed = frame_tile(tile.physical_tile, *image);
    EXPECT_TRUE(framed);
    return *framed;
}

// ---- the bootloader ELF

TEST(LoaderCreate, TakesTheOneLoadSegmentAtTheBootloaderAddress) {
    // Each case pairs an ELF with the exact bootloader bytes the loader must keep, after rounding
    // up to whole 1024-byte blocks.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> elf;
        std::vector<std::uint8_t> bootloader;
    };
    // Pattern bytes followed by zeros up to `to`, the way create pads a short segment.
    auto padded = [](std::size_t bytes, std::size_t to) {
        auto p = pattern(bytes);
        p.resize(to, 0);
        return p;
    };
    const Case cases[] = {
        {"1500 bytes are padded to 2048", plain_bootloader(1500), padded(1500, 2048)},
        {"4096 bytes stay as they are", plain_bootloader(4096), pattern(4096)},
        {"1024 bytes need no padding", plain_bootloader(1024), pattern(1024)},
        {"an empty segment at the address is skipped",
         bootloader_elf(section(".boot", "0x4C000", pattern(100)),
                        "  - { Type: PT_LOAD, VAddr: 0x4C000 }\n" + load_of(".boot", "0x4C000") +
                            "  - { Type: PT_LOAD, VAddr: 0x4C000 }\n"),
         padded(100, 1024)},
        {"segments elsewhere and other segment types are skipped",
         bootloader_elf(
             section(".boot", "0x4C000", pattern(64)) + section(".data", "0x50000", pattern(8, 3)),
             load_of(".data", "0x50000") +
                 "  - { Type: PT_NOTE, VAddr: 0x4C000, FirstSec: .data, LastSec: .data "
                 "}\n" +
                 load_of(".boot", "0x4C000")),
         padded(64, 1024)},
    };
    // A freshly opened device is enough here, because create reads only the ELF and needs no
    // initialized device.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device device = open_simulated();
        auto loader = Loader::create(device, c.elf);
        ASSERT_TRUE(loader) << loader.error().display();
        EXPECT_EQ(loader->bootloader(), c.bootloader);
    }
}

TEST(LoaderCreate, RejectsBootloadersItCannotInstall) {
    // 1500 bytes at 0x4C000 would be accepted as they are; the header poke below is what makes
    // this one fail.
    auto outside = plain_bootloader(1500);
    // The first program header's p_offset (ELF32: table at 52, field at +4) past the file end.
    std::uint32_t far = 0xFFFF0;
    // Overwrites p_offset of the first program header, so the load segment's file data lies past
    // the end of the file and the ELF reader refuses it.
    std::memcpy(outside.data() + 52 + 4, &far, 4);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> elf;
        const char* message;
    };
    // 4097 bytes exceeds the 4096 allowed. A PT_LOAD with memory but no file bytes still counts as
    // a second segment. A segment at 0x4D000 is not the bootloader. Bytes that are not ELF fail in
    // the reader itself.
    const Case cases[] = {
        {"4097 bytes", plain_bootloader(4097),
         "invalid device data: bootloader exceeds descriptor area"},
        {"two non-empty segments",
         bootloader_elf(section(".boot", "0x4C000", pattern(64)) +
                            section(".boot2", "0x4C000", pattern(64, 1)),
                        load_of(".boot", "0x4C000") + load_of(".boot2", "0x4C000")),
         "invalid device data: multiple bootloader load segments"},
        {"memory without file bytes still counts as a segment",
         bootloader_elf(section(".boot", "0x4C000", pattern(64)),
                        load_of(".boot", "0x4C000") +
                            "  - { Type: PT_LOAD, VAddr: 0x4C000, MemSize: 0x100, FileSize: 0 }\n"),
         "invalid device data: multiple bootloader load segments"},
        {"nothing at the address",
         bootloader_elf(section(".boot", "0x4D000", pattern(64)), load_of(".boot", "0x4D000")),
         "invalid device data: missing bootloader segment"},
        {"not an ELF file", bytes_of("bootloader"), "ELF error: object error: not an ELF object"},
        {"segment bytes outside the file", outside,
         "ELF error: object error: load segment data is outside the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device device = open_simulated();
        AccessLog log;
        auto loader = Loader::create(device, c.elf);
        ASSERT_FALSE(loader);
        EXPECT_EQ(loader.error().display(), c.message);
        // A failed create leaves the device untouched: no register was read or written.
        EXPECT_TRUE(log.since().empty());
    }
}

TEST(LoaderCreate, AnElfErrorKeepsTheReaderErrorAsItsCause) {
    // The displayed message is "ELF error: " followed by the cause's own message, so the reader's
    // error is kept rather than flattened into text.
    Device device = open_simulated();
    auto loader = Loader::create(device, bytes_of("bootloader"));
    ASSERT_FALSE(loader);
    EXPECT_EQ(loader.error().kind(), DriverError::Kind::Elf);
    ASSERT_NE(loader.error().cause(), nullptr);
    EXPECT_EQ(loader.error().cause()->display(), "object error: not an ELF object");
}

// ---- the autoloader

TEST(InstallBootloader, ProgramsTheAutoloaderWordByWord) {
    // 1500 bytes padded to 2048 give 512 words, written one by one to 0x2070 after a 0 is written
    // to 0x2068.
    Device device = ready_device();
    Loader loader = loader_for(device, 1500);  // padded to 2048 bytes: 512 words, 2 KiB
    // Made before the install so its log line is caught.
    CapturedLog captured;
    AccessLog log;
    ASSERT_TRUE(loader.install_bootloader(128));
    const auto accesses = log.since();

    std::vector<devsim::Access> expected = {W(0x2068, 0)};
    const auto& boot = loader.bootloader();
    // A status read of 0x2068 follows every 32nd word (i % 32 == 31), which gives 16 reads for 512
    // words before the zone words are written.
    for (std::size_t i = 0; i < 512; ++i) {
        std::uint32_t word;
        std::memcpy(&word, boot.data() + 4 * i, 4);
        expected.push_back(W(0x2070, word));
        if (i % 32 == 31) expected.push_back(R(0x2068, 0));
    }
    expected.push_back(W(0x206C, (2u << 10) | 0x2000000));
    expected.push_back(W(0x2068, 63 | 0x100100));
    // Strictly greater: the idle polls, the second zone word and the start write must still follow
    // the fixed prefix.
    ASSERT_GT(accesses.size(), expected.size());
    EXPECT_EQ(std::vector<devsim::Access>(accesses.begin(), accesses.begin() + expected.size()),
              expected);
    // Then: polls until the autoloader is idle, the second zone word, the start over all
    // tiles, polls again. How many polls depends on the device; the last of each sees it idle.
    std::vector<devsim::Access> writes;
    std::vector<std::size_t> idle_polls;  // writes seen before each idle poll
    // Splits the rest into writes and reads. A read with bit 0x100 clear is an idle poll, and the
    // number of writes seen so far is recorded for it.
    for (auto it = accesses.begin() + expected.size(); it != accesses.end(); ++it) {
        if (it->write) {
            writes.push_back(*it);
        } else {
            EXPECT_EQ(it->offset, 0x2068u);
            if ((it->value & 0x100) == 0) idle_polls.push_back(writes.size());
        }
    }
    // The second zone word and the start over all 128 tiles, in that order. 127 is one less than
    // the tile_count passed.
    EXPECT_THAT(writes, ElementsAre(W(0x206C, 2 | 0x209C000), W(0x2068, (127u << 9) | 0x100 | 63)));
    // {0, 2}: the device is seen idle before the second zone word, and again after both writes.
    // The busy polls in between may vary in number.
    EXPECT_THAT(idle_polls, ElementsAre(0u, 2u));
    // The install ends on a poll, not a write, so it returns only after seeing the autoloader
    // idle.
    EXPECT_EQ(accesses.back().write, false);
    EXPECT_THAT(captured.lines, ::testing::Contains("zor_driver installing secondary bootloader "
                                                    "tile_count=128 bootloader_bytes=2048"));
}

TEST(InstallBootloader, BusyAutoloaderTimesOut) {
    // Going through load shows that load installs the bootloader itself before anything else, and
    // stops on the autoloader wait.
    Device device = ready_device("autoloader-busy");
    Loader loader = loader_for(device, 1500, kQuick);
    AccessLog log;
    auto r = loader.load(app_of(64), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "device timeout: hardware autoloader");
    // Nothing after the first wait: no second zone, no transport buffer.
    EXPECT_EQ(written(log.since(), 0x206C).size(), 1u);
    // The failure comes before the transport buffer is attached.
    EXPECT_THAT(devsim::record().requests,
                ::testing::Not(::testing::Contains("attach host buffer")));
}

// ---- frames

TEST(FrameTile, CutsTheImageInto992ByteFrames) {
    struct Case {
        std::size_t image_bytes;
        std::uint32_t frames;
    };
    // The frame count is ceil(bytes / 992). For example, 993 gives 2 and 16692 gives 17 (16 × 992
    // = 15872, 17 × 992 = 16864). frame_tile takes 644 frames without complaint; the 643 limit
    // belongs to plan_tile_frames.
    for (Case c : {Case{1, 1}, Case{992, 1}, Case{993, 2}, Case{16692, 17}, Case{643 * 992, 643},
                   Case{643 * 992 + 1, 644}}) {
        SCOPED_TRACE(c.image_bytes);
        const auto image = pattern(c.image_bytes, 5);
        auto framed = frame_tile(77, image);
        ASSERT_TRUE(framed);
        ASSERT_EQ(framed->size(), std::size_t{c.frames} * 1024);
        // Each frame has four little-endian header words: frame index, physical tile (77),
        // 0x08000000 on the last frame only, and zero. Then come up to 992 image bytes, zeros up
        // to byte 1008, and sixteen 0xFF bytes.
        for (std::uint32_t f = 0; f < c.frames; ++f) {
            const std::uint8_t* frame = framed->data() + std::size_t{f} * 1024;
            std::uint32_t header[4];
            std::memcpy(header, frame, 16);
            EXPECT_EQ(header[0], f);
            EXPECT_EQ(header[1], 77u);
            EXPECT_EQ(header[2], f + 1 == c.frames ? 0x08000000u : 0u);
            EXPECT_EQ(header[3], 0u);
            const std::size_t from = std::size_t{f} * 992;
            // Only the last frame can be short. With 993 bytes, frame 1 has from = 992 and n = 1,
            // and the other 991 payload bytes must be zero.
            const std::size_t n = std::min<std::size_t>(992, c.image_bytes - from);
            EXPECT_EQ(std::memcmp(frame + 16, image.data() + from, n), 0);
            EXPECT_TRUE(std::all_of(frame + 16 + n, frame + 1008, [](auto b) { return b == 0; }));
            EXPECT_TRUE(std::all_of(frame + 1008, frame + 1024, [](auto b) { return b == 0xFF; }));
        }
    }
}

TEST(FrameTile, EmptyImageIsAnError) {
    // An empty image is refused rather than framed as one header-only frame.
    auto framed = frame_tile(3, {});
    ASSERT_FALSE(framed);
    EXPECT_EQ(framed.error().display(), "invalid device data: cannot frame empty tile image");
}

TEST(TileFrames, CountsFramesOfThePaddedImage) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        std::uint32_t image_bytes;
        std::uint32_t frames;
    };
    // image_bytes runs from 0x4C010 to the furthest segment end and ignores padding, but frames
    // are counted on the padded image, so a 992-byte tile still needs 17 frames. The largest case
    // ends at 0x4D000 + 0x9ABB0 = 0xE7BB0, and 0xE7BB0 - 0x4C010 = 637856 = 643 × 992; the gap
    // below 0x4D000 counts too. The zero-size segment gives 0x13FF0 = 81904 bytes, or 83 frames.
    const Case cases[] = {
        {"a 992-byte image is padded first, never one frame",
         {{.address = 0x4C010, .memory_size = 992}},
         992,
         17},
        {"16692 bytes", {{.address = 0x4C010, .memory_size = 16692}}, 16692, 17},
        {"16693 bytes", {{.address = 0x4C010, .memory_size = 16693}}, 16693, 17},
        {"17 full frames and one byte",
         {{.address = 0x4C010, .memory_size = 17 * 992 + 1}},
         17 * 992 + 1,
         18},
        {"the largest image",
         {{.address = 0x4C010, .memory_size = 16}, {.address = 0x4D000, .memory_size = 0x9ABB0}},
         643 * 992,
         643},
        {"a zero-size segment at the end still extends the image",
         {{.address = 0x4C010, .memory_size = 4}, {.address = 0x60000, .memory_size = 0}},
         0x60000 - 0x4C010,
         (0x60000 - 0x4C010 + 991) / 992},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TileImage tile{.physical_tile = 9, .segments = c.segments};
        auto plan = plan_tile_frames(tile);
        ASSERT_TRUE(plan) << plan.error().display();
        EXPECT_EQ(plan->image_bytes, c.image_bytes);
        EXPECT_EQ(plan->frames, c.frames);
    }
}

TEST(TileFrames, RejectsTilesTheSecondaryLoaderCannotTake) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        const char* message;
    };
    // The lowest segment address is what is checked, not the first listed: the first case lists
    // 0x4D000 first, yet the message reports 311296, which is 0x4C000. 0xE7BB0 is 0x4C010 + 643 ×
    // 992, the end of the largest image.
    const Case cases[] = {
        {"starting at the tile memory base",
         {{.address = 0x4D000, .memory_size = 16}, {.address = 0x4C000, .memory_size = 16}},
         "invalid device data: tile 9 begins at Some(311296), not secondary-loader address "
         "0x4c010"},
        {"no segments",
         {},
         "invalid device data: tile 9 begins at None, not secondary-loader address 0x4c010"},
        {"one byte past the largest image",
         {{.address = 0x4C010, .memory_size = 643 * 992 + 1}},
         "invalid device data: tile 9 application image needs 644 frames, but the secondary "
         "loader accepts at most 643; image ends beyond 0xe7bb0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TileImage tile{.physical_tile = 9, .segments = c.segments};
        auto plan = plan_tile_frames(tile);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().display(), c.message);
    }
}

// Frames written from the segments are byte for byte those of the reconstructed image.
TEST(TileFrames, DirectFramesEqualFramingTheReconstructedImage) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
    };
    // The cases cover segments out of address order, gaps, memory longer than data, segments with
    // no data, odd offsets that cross frame boundaries, and data ending exactly on a frame edge.
    const Case cases[] = {
        {"one small segment", {{.address = 0x4C010, .memory_size = 40, .data = pattern(30)}}},
        {"out of address order, with gaps and zero tails",
         {{.address = 0x52345, .memory_size = 5000, .data = pattern(4000, 1)},
          {.address = 0x4C010, .memory_size = 2000, .data = pattern(1985, 2)},
          {.address = 0x4E000, .memory_size = 0x20, .data = {}},
          {.address = 0x50000, .memory_size = 0, .data = {}}}},
        {"a segment crossing many frame boundaries at an odd offset",
         {{.address = 0x4C010, .memory_size = 1, .data = {0xAB}},
          {.address = 0x4C011, .memory_size = 99999, .data = pattern(99999, 3)}}},
        {"in address order around a segment without data",
         {{.address = 0x4C010, .memory_size = 10, .data = pattern(10, 7)},
          {.address = 0x4C100, .memory_size = 0x20, .data = {}},
          {.address = 0x4C020, .memory_size = 5, .data = pattern(5, 8)},
          {.address = 0x4C3F0, .memory_size = 0x1000, .data = pattern(0x1000, 9)}}},
        {"data ending exactly on a frame boundary",
         {{.address = 0x4C010, .memory_size = 992 * 20, .data = pattern(992 * 20, 4)}}},
        {"the largest image",
         {{.address = 0x4C010, .memory_size = 643 * 992, .data = pattern(643 * 992, 6)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Application app;
        app.tiles.push_back(TileImage{.physical_tile = 1234, .segments = c.segments});
        // write_tile_frames is compared only on validated tiles. The case that skips validation is
        // tested on its own below.
        ASSERT_TRUE(app.validate()) << app.validate().error().display();
        auto plan = plan_tile_frames(app.tiles[0]);
        ASSERT_TRUE(plan);
        // Written into a region that is larger than needed: nothing past the frames changes.
        std::vector<std::uint8_t> out(std::size_t{plan->frames} * 1024 + 64, 0);
        ASSERT_TRUE(write_tile_frames(app.tiles[0], *plan, out));
        auto expected = expected_frames(app, app.tiles[0]);
        expected.resize(out.size(), 0);
        EXPECT_TRUE(out == expected);
    }
}

TEST(TileFrames, SegmentDataPastItsMemoryIsRefusedNotWritten) {
    // A record that skipped validation: the data runs past the image's end.
    TileImage tile{.physical_tile = 4,
                   .segments = {{.address = 0x4C010, .memory_size = 20000, .data = pattern(10)},
                                {.address = 0x51000, .memory_size = 0, .data = pattern(1000)}}};
    // The plan looks only at addresses and memory sizes, so it succeeds even though the second
    // segment's 1000 data bytes exceed its zero-size memory.
    auto plan = plan_tile_frames(tile);
    ASSERT_TRUE(plan);
    std::vector<std::uint8_t> out(std::size_t{plan->frames} * 1024, 0);
    auto r = write_tile_frames(tile, *plan, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "package error: invalid package: invalid segment on tile 4");
    // After the refusal the output is still all zero: no part of the tile is left in it.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0; }));
}

// ---- whole loads

// The transport buffer's address, from the attach request the device saw.
const std::uint8_t* transport_address() {
    // Takes the address from the first attach request that has no errno. The pointer is the host
    // buffer itself, so it is read only inside the progress callback, while the load still holds
    // the buffer.
    for (const auto& line : devsim::record().request_log) {
        auto entry = nlohmann::json::parse(line);
        if (entry["name"] == "attach host buffer" && !entry.contains("errno"))
            return reinterpret_cast<const std::uint8_t*>(
                std::stoull(entry["address"].get<std::string>(), nullptr, 16));
    }
    return nullptr;
}

// Whether every byte of [from, to) is `value`.
bool all_bytes(const std::uint8_t* from, const std::uint8_t* to, std::uint8_t value) {
    // Compares in 64 KiB chunks against a block filled with `value`. The last chunk is shortened
    // by the min. The block is static, so it is allocated once and refilled on each call.
    static std::vector<std::uint8_t> block;
    block.assign(1 << 16, value);
    for (; from < to; from += block.size())
        if (std::memcmp(from, block.data(), std::min<std::size_t>(block.size(), to - from)) != 0)
            return false;
    return true;
}

// Descriptor words are little-endian, whatever the host.
std::uint32_t u32_at(const std::uint8_t* at) {
    return le::load<std::uint32_t>(at);
}

// Checks, while the device holds batch `batch`, that the transport is laid out as the device
// reads it: descriptors, zeros, frames back to back, zeros.
void check_batch(const Application& app, std::uint32_t batch, const std::uint8_t* transport) {
    // Slot s has an 8-byte entry at 8 × s: the frame offset, then the frame count. For unmodified
    // app_of tiles, slot 0 reads (4096, 83) and slot 1 reads (4096 + 83 × 1024 = 89088, 83). Bytes
    // 512 to 4096 and everything after the last frame must be zero.
    SCOPED_TRACE(fmt::format("batch {}", batch));
    std::size_t cursor = 4096;
    for (std::uint32_t slot = 0; slot < 64; ++slot) {
        const auto framed = expected_frames(app, app.tiles[64 * batch + slot]);
        const std::uint8_t* entry = transport + 8 * slot;
        ASSERT_EQ(u32_at(entry), cursor) << "slot " << slot;
        ASSERT_EQ(u32_at(entry + 4), framed.size() / 1024) << "slot " << slot;
        ASSERT_EQ(std::memcmp(transport + cursor, framed.data(), framed.size()), 0)
            << "slot " << slot;
        cursor += framed.size();
    }
    EXPECT_TRUE(all_bytes(transport + 512, transport + 4096, 0));
    EXPECT_TRUE(all_bytes(transport + cursor, transport + kTransportBytes, 0));
}

// The batch fill clears the buffer a stretch at a time: whatever an earlier batch or anything
// else left anywhere in it, the batch reads exactly as one written into a cleared buffer.
TEST(FillTransportBatch, LeavesNothingOfWhatTheBufferHeldBefore) {
    // Tile 3 takes 643 frames, so batch 0 is far longer than batch 1. Filling with 0x77 before
    // each batch shows that stale bytes anywhere are cleared.
    Application app = app_of(128);
    app.tiles[3].segments = {
        {.address = 0x4C010, .memory_size = 643 * 992, .data = pattern(643 * 992 - 7, 9)}};
    std::vector<std::uint8_t> transport(kTransportBytes);
    for (std::uint32_t batch : {0u, 1u}) {  // batch 1 is much shorter than batch 0
        std::fill(transport.begin(), transport.end(), 0x77);
        auto used = fill_transport_batch(app, 64 * batch, transport);
        ASSERT_TRUE(used) << used.error().display();
        check_batch(app, batch, transport.data());
        // The used size is the descriptor area plus all frames. For batch 1, that is 4096 + 64 ×
        // 83 × 1024 = 5443584.
        std::size_t frames = 4096;
        for (std::uint32_t slot = 0; slot < 64; ++slot)
            frames += expected_frames(app, app.tiles[64 * batch + slot]).size();
        EXPECT_EQ(*used, frames);
    }
    // Not a whole batch of tiles from `first`, or a buffer without room for the descriptors.
    for (std::size_t first : {65u, 128u, 1000u}) {
        auto r = fill_transport_batch(app, first, transport);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "invalid device data: tile batch exceeds transport");
    }
    // 100 bytes cannot hold the 512 bytes of descriptor entries. Only the failure is checked, not
    // the message.
    auto small = fill_transport_batch(app, 0, std::span(transport).first(100));
    ASSERT_FALSE(small);
    // Room for the descriptors but not the frames: refused before a frame goes past the end.
    std::vector<std::uint8_t> short_buffer(4096 + 1024 * 17 * 3, 0x77);
    auto partial = fill_transport_batch(app, 0, short_buffer);
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().display(), "invalid device data: tile batch exceeds transport");
}

TEST(Load, StreamsEveryBatchThroughTheTransportBuffer) {
    Device device = ready_device();
    Loader loader = loader_for(device);
    // Tiles of very different sizes, the largest the secondary loader takes among them.
    Application app = app_of(128);
    // Tile 5 is the largest image the secondary loader takes. Tile 70's image ends at 0x80004,
    // which is 212980 bytes or 215 frames, mostly zeros beyond its ten data bytes.
    app.tiles[5].segments = {
        {.address = 0x4C010, .memory_size = 643 * 992, .data = pattern(643 * 992 - 7, 9)}};
    app.tiles[70].segments = {{.address = 0x4C010, .memory_size = 200000, .data = pattern(10, 1)},
                              {.address = 0x80000, .memory_size = 4, .data = pattern(4, 2)}};
    std::vector<LoadProgress> seen;
    bool all_ff = false;
    // Reports come in four: one before any batch, one after each of the two batches (while the
    // device holds it, so its layout can be checked in place), and one with done set, by which
    // time the buffer holds the all-0xFF execute sentinel.
    auto r = loader.load(app, 0, [&](const LoadProgress& p) {
        seen.push_back(p);
        const std::uint8_t* transport = transport_address();
        ASSERT_NE(transport, nullptr);
        if (p.done)
            all_ff = all_bytes(transport, transport + kTransportBytes, 0xFF);
        else if (p.batches_sent > 0)
            check_batch(app, p.batches_sent - 1, transport);
    });
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(all_ff) << "the execute sentinel is a buffer of 0xFF";
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].batches_sent, 0u);
    EXPECT_EQ(seen[1].tiles_sent, 64u);
    EXPECT_EQ(seen[2].batches_sent, 2u);
    EXPECT_EQ(seen[2].tiles_sent, 128u);
    EXPECT_TRUE(seen[3].done);
    for (const auto& p : seen) {
        EXPECT_EQ(p.batches_total, 2u);
        EXPECT_EQ(p.tiles_total, 128u);
    }
    EXPECT_GT(seen[2].bytes_sent, seen[1].bytes_sent);
    EXPECT_TRUE(devsim::record().violations.empty()) << devsim::record().violations.front();
}

TEST(Load, AttachesOneBufferAndLeavesNothingAttached) {
    // Exactly two requests are checked: one attach of index 0 at the size shown, and one detach of
    // the same index that did not fail.
    Device device = ready_device();
    Loader loader = loader_for(device);
    const auto before = devsim::record().request_log.size();
    ASSERT_TRUE(loader.load(app_of(64), 0));
    std::vector<nlohmann::json> requests;
    for (auto i = before; i < devsim::record().request_log.size(); ++i)
        requests.push_back(nlohmann::json::parse(devsim::record().request_log[i]));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["name"], "attach host buffer");
    EXPECT_EQ(requests[0]["index"], 0);
    EXPECT_EQ(requests[0]["size"], 0x2842000);
    EXPECT_EQ(requests[1]["name"], "detach host buffer");
    EXPECT_EQ(requests[1]["index"], 0);
    EXPECT_FALSE(requests[1].contains("errno"));
}

TEST(Load, RaisesTheFinalMarkAfterTheSentinel) {
    struct Case {
        std::uint32_t tiles;
        std::uint32_t final_mark;
        std::vector<std::uint32_t> marks;  // written to 0x302C, in order
    };
    // One mark of 1 is written per batch, then a 1 for the execute sentinel, then the final mark.
    // A final_mark of 0 becomes the batch count, so 128 tiles end with 2. For example, 192 tiles
    // give 3 + 2 = 5 writes.
    const Case cases[] = {
        {64, 0, {1, 1, 1}},        {128, 0, {1, 1, 1, 2}},       {128, 7, {1, 1, 1, 7}},
        {192, 1, {1, 1, 1, 1, 1}}, {64, 0xFFFF, {1, 1, 0xFFFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} tiles, final mark {}", c.tiles, c.final_mark));
        Device device = ready_device();
        Loader loader = loader_for(device);
        AccessLog log;
        ASSERT_TRUE(loader.load(app_of(c.tiles), c.final_mark));
        const auto accesses = log.since();
        EXPECT_EQ(written(accesses, 0x302C), c.marks);
        // 0x3044 is written once per load with 2048.
        EXPECT_EQ(written(accesses, 0x3044), std::vector<std::uint32_t>{2048});
        // After the load the device has cleared the final mark.
        EXPECT_EQ(devsim::device_register(0x302C), 0u);
    }
}

TEST(Load, ParksTheExchangeBlocksAndRestoresThemAfterwards) {
    Device device = ready_device();
    Loader loader = loader_for(device);
    // The CCSR value before the load, which must come back at the end.
    const std::uint32_t ccsr = *device.read_config(0x2000);
    AccessLog log;
    ASSERT_TRUE(loader.load(app_of(64), 0));
    const auto accesses = log.since();
    // Parked while the batch is sent, the primary blocks back in service before it.
    for (unsigned i = 0; i < 16; ++i) {
        const auto values = written(accesses, xb::address(i));
        const std::uint32_t operational = xb::control(i >> 3);
        if (i < 8)
            EXPECT_THAT(values, ElementsAre(xb::control(63), operational, operational, operational))
                << i;
        else
            EXPECT_THAT(values, ElementsAre(xb::control(63), operational, operational)) << i;
    }
    // Bits 0x402 are cleared for the load, then the value is written back twice, and the register
    // ends as it began.
    EXPECT_THAT(written(accesses, 0x2000), ElementsAre(ccsr & ~0x402u, ccsr, ccsr));
    EXPECT_EQ(devsim::device_register(0x2000), ccsr);
}

TEST(Load, LogsItsSteps) {
    Device device = ready_device();
    // Default waits here, so the mark-wait line reports the ten-second bound.
    Loader loader = Loader::create(device, plain_bootloader(1500)).value();  // default waits
    CapturedLog captured;
    Application app = app_of(128);
    ASSERT_TRUE(loader.load(app, 0));
    std::vector<std::string> steps;
    // The per-wait lines depend on how often the device is polled, so only the fixed steps are
    // compared.
    for (const auto& line : captured.lines)
        if (line.find("waiting for HSP mark") == std::string::npos &&
            line.find("observed HSP mark") == std::string::npos)
            steps.push_back(line);
    // Transport bytes: the descriptor area plus every tile's frames.
    std::size_t bytes[2] = {4096, 4096};
    // Each batch's transport bytes are 4096 plus its tiles' frames, matching
    // fill_transport_batch's return.
    for (std::size_t t = 0; t < 128; ++t)
        bytes[t / 64] += expected_frames(app, app.tiles[t]).size();
    std::vector<std::string> expected = {
        "zor_driver loading application tile_count=128 final_mark=0",
        "zor_driver installing secondary bootloader tile_count=128 bootloader_bytes=2048"};
    for (int b = 0; b < 2; ++b) {
        for (int s = 0; s < 64; ++s) {
            const auto& tile = app.tiles[64 * b + s];
            std::uint32_t end = 0;
            // The image size in the log is the furthest segment end past 0x4C010, before any
            // padding.
            for (const auto& seg : tile.segments)
                end = std::max(end, seg.address - 0x4C010 + seg.memory_size);
            expected.push_back(fmt::format(
                "zor_package reconstructing tile image physical_tile={} load_base=0x4c010 "
                "image_bytes={}",
                tile.physical_tile, end));
        }
        expected.push_back(
            fmt::format("zor_driver submitting application tile batch batch={} first_tile={} "
                        "transport_bytes={}",
                        b, 64 * b, bytes[b]));
    }
    expected.push_back(
        "zor_driver application loaded and initial synchronization completed tile_count=128");
    EXPECT_EQ(steps, expected);
    // Every mark wait is bounded by ten seconds.
    EXPECT_THAT(captured.lines,
                ::testing::Contains(
                    "zor_driver waiting for HSP mark register=0x302c expected=0 timeout_ms=10000"));
}

// Each tile's image event is logged before its frames are counted, so the event shows for the
// tile that is too large, last before the failure, with the image size that is refused.
TEST(Load, TooLargeTileIsLoggedWithItsImageSizeBeforeItsFramesAreRefused) {
    Device device = ready_device();
    Loader loader = loader_for(device);
    Application app = app_of(64);
    // The image ends at 0xE7BB1, which is 637857 bytes or 644 frames, one past the limit.
    app.tiles[5].segments = {{.address = 0x4C010, .memory_size = 8},
                             {.address = 0xE7BB0, .memory_size = 1}};
    CapturedLog captured;
    auto r = loader.load(app, 0);
    ASSERT_FALSE(r);
    std::vector<std::string> images;
    for (const auto& line : captured.lines)
        if (line.find("reconstructing tile image") != std::string::npos) images.push_back(line);
    // Tiles 0 to 5 are reconstructed in slot order, and the load stops at the first refused tile,
    // so its line is the sixth and last.
    ASSERT_EQ(images.size(), 6u);
    EXPECT_EQ(images.back(), fmt::format("zor_package reconstructing tile image physical_tile={} "
                                         "load_base=0x4c010 image_bytes={}",
                                         app.tiles[5].physical_tile, 0xE7BB0 + 1 - 0x4C010));
}

TEST(Load, TileCountMustBeWholeBatchesBeforeTheDeviceIsTouched) {
    struct Case {
        std::uint32_t tiles;
        const char* message;
    };
    // 96 is not a multiple of 64. 2112 is 33 whole batches of 64, yet gets the same refusal.
    const Case cases[] = {
        {0, "package error: invalid package: application has no tiles"},
        {96, "invalid device data: tile count is not complete loader batches"},
        {2112, "invalid device data: tile count is not complete loader batches"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tiles);
        Device device = ready_device();
        Loader loader = loader_for(device);
        AccessLog log;
        // Sixteen code bytes keep the images small; they do not decide the outcome.
        auto r = loader.load(app_of(c.tiles, 16), 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.message);
        // Both checks come before the first register access.
        EXPECT_TRUE(log.since().empty());
    }
}

TEST(Load, InvalidApplicationStopsBeforeTheDevice) {
    Device device = ready_device();
    Loader loader = loader_for(device);
    Application app = app_of(64);
    // Two slots now share a physical tile, which the package validation refuses as a Package
    // error.
    app.tiles[3].physical_tile = app.tiles[2].physical_tile;
    AccessLog log;
    auto r = loader.load(app, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DriverError::Kind::Package);
    EXPECT_EQ(r.error().display(), fmt::format("package error: invalid package: duplicate "
                                               "physical tile {}",
                                               app.tiles[2].physical_tile));
    EXPECT_TRUE(log.since().empty());
}

// Failures once the transport buffer is attached: the batch that fails is never announced,
// and the guard, the attachment and the buffer are all released.
TEST(Load, FailingTileEndsTheLoadAndReleasesEverything) {
    struct Case {
        const char* name;
        std::size_t tile;
        std::vector<Segment> segments;
        std::vector<std::uint32_t> marks;
        const char* message;
    };
    // A failure in batch 0 leaves no mark written. A failure in batch 1 leaves the one mark batch
    // 0 raised. The message carries the tile's physical number, filled in below.
    const Case cases[] = {
        {"a tile of the first batch begins too low",
         3,
         {{.address = 0x4C000, .memory_size = 64}},
         {},
         "invalid device data: tile {} begins at Some(311296), not secondary-loader address "
         "0x4c010"},
        {"a tile of the second batch has no segments",
         64 + 63,
         {},
         {1},
         "invalid device data: tile {} begins at None, not secondary-loader address 0x4c010"},
        {"a tile of the second batch is too large",
         100,
         {{.address = 0x4C010, .memory_size = 8}, {.address = 0xE7BB0, .memory_size = 1}},
         {1},
         "invalid device data: tile {} application image needs 644 frames, but the secondary "
         "loader accepts at most 643; image ends beyond 0xe7bb0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device device = ready_device();
        Loader loader = loader_for(device);
        Application app = app_of(128);
        app.tiles[c.tile].segments = c.segments;
        const std::uint32_t ccsr = *device.read_config(0x2000);
        AccessLog log;
        auto r = loader.load(app, 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  fmt::format(fmt::runtime(c.message), app.tiles[c.tile].physical_tile));
        const auto accesses = log.since();
        EXPECT_EQ(written(accesses, 0x302C), c.marks);
        // restore_all closes the register log.
        std::vector<devsim::Access> tail(accesses.end() - 18, accesses.end());
        std::vector<devsim::Access> restore;
        for (unsigned i = 0; i < 16; ++i) restore.push_back(W(xb::address(i), xb::control(i >> 3)));
        restore.push_back(W(0x2000, ccsr));
        restore.push_back(R(0x2000, ccsr));
        EXPECT_EQ(tail, restore);
        // The transport buffer is detached even on this path.
        EXPECT_EQ(devsim::record().requests.back(), "detach host buffer");
    }
}

TEST(Load, HandshakeTimeOutsNameTheirStepAroundTheWaitsOwnMessage) {
    struct Case {
        std::uint32_t tiles;
        std::uint32_t final_mark;
        const char* faults;
        const char* message;
    };
    // By these cases, hold-mark=0x302c@N keeps the Nth value written to 0x302C from clearing,
    // counting from 1. With 128 tiles, writes 1 and 2 are the batches, 3 is the sentinel and 4 the
    // final mark. The outer message names the step; the inner one is the wait's own message, with
    // the value it saw.
    const Case cases[] = {
        {128, 0, "hold-mark=0x302c@1",
         "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, "
         "observed 1"},
        {192, 0, "hold-mark=0x302c@3",
         "device timeout: bootloader batch 2: device timeout: HSP register 0x302c: expected 0, "
         "observed 1"},
        {128, 0, "hold-mark=0x302c@3",
         "device timeout: execute sentinel: device timeout: HSP register 0x302c: expected 0, "
         "observed 1"},
        {128, 0, "hold-mark=0x302c@4",
         "device timeout: application initial sync: device timeout: HSP register 0x302c: "
         "expected 0, observed 2"},
        {64, 7, "hold-mark=0x302c@3",
         "device timeout: application initial sync: device timeout: HSP register 0x302c: "
         "expected 0, observed 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        Device device = ready_device(c.faults);
        Loader loader = loader_for(device, 1500, kQuick);
        auto r = loader.load(app_of(c.tiles, 16), c.final_mark);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), DriverError::Kind::Timeout);
        EXPECT_EQ(r.error().display(), c.message);
        EXPECT_EQ(devsim::record().requests.back(), "detach host buffer");
    }
}

TEST(Load, DeviceRaisingTheMarkOnItsOwnStopsBeforeTheSentinel) {
    // The device raises 0x302C again once it has cleared the only batch's mark.
    Device device = ready_device("raise=0x302c:1@1");
    Loader loader = loader_for(device, 1500, kQuick);
    AccessLog log;
    auto r = loader.load(app_of(64, 16), 0);
    ASSERT_FALSE(r);
    // Before writing the sentinel, the loader waits for the mark to be clear, and times out here.
    EXPECT_EQ(r.error().display(),
              "device timeout: before execute sentinel: device timeout: HSP register 0x302c: "
              "expected 0, observed 1");
    // Only the batch mark was written: the sentinel never went out.
    EXPECT_EQ(written(log.since(), 0x302C), std::vector<std::uint32_t>{1});
}

// The sequence number of the first record line whose JSON has `key` equal to `value`.
std::optional<std::uint64_t> seq_of(const std::vector<std::string>& lines, const char* key,
                                    const char* value) {
    // nlohmann::json::parse throws on a line that is not JSON, so every line in the record must be
    // JSON.
    for (const auto& line : lines) {
        auto entry = nlohmann::json::parse(line);
        if (entry.contains(key) && entry[key] == value) return entry["seq"].get<std::uint64_t>();
    }
    return std::nullopt;
}

// On every way out: the exchange blocks and the CCSR restored, then the transport buffer
// detached, then unmapped; nothing stays attached.
TEST(Load, ReleasesGuardThenAttachmentThenBuffer) {
    struct Case {
        const char* name;
        const char* faults;
        std::size_t bad_tile;  // a tile without segments, or none
        // What the device records about a load that stops short; nothing about the release.
        std::vector<std::string> violations;
    };
    // Violations are what the simulator holds against a load that ended early. A final mark that
    // never clears leaves none, because the sentinel had already been sent.
    const Case cases[] = {
        {"a load that succeeds", "", SIZE_MAX, {}},
        {"a tile that cannot be framed", "", 70, {"load ended before batch 1"}},
        {"a batch the device never takes",
         "hold=batch:1",
         SIZE_MAX,
         {"load ended before the execute sentinel"}},
        {"a final mark the device never takes", "hold=final", SIZE_MAX, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Device device = ready_device(c.faults);
            Loader loader = loader_for(device, 1500, kQuick);
            Application app = app_of(128, 16);
            if (c.bad_tile != SIZE_MAX) app.tiles[c.bad_tile].segments.clear();
            const std::uint32_t ccsr = *device.read_config(0x2000);
            auto r = loader.load(app, 0);
            // Only the case with neither a bad tile nor a fault may succeed.
            EXPECT_EQ(r.has_value(), c.bad_tile == SIZE_MAX && *c.faults == '\0');
            const auto record = devsim::record();
            // The last access of the load is the read-back of the restored CCSR.
            ASSERT_FALSE(record.accesses.empty());
            const auto& last = record.accesses.back();
            EXPECT_EQ(last, R(0x2000, ccsr));
            const auto detach = seq_of(record.request_log, "name", "detach host buffer");
            const auto unmap = seq_of(record.events, "event", "unmap host buffer");
            ASSERT_TRUE(detach && unmap);
            // Accesses, request-log lines and events share one sequence, so these two comparisons
            // fix the order: registers restored, then detach, then unmap.
            EXPECT_LT(last.seq, *detach);
            EXPECT_LT(*detach, *unmap);
        }
        EXPECT_EQ(devsim::record().violations, c.violations);
    }
}

TEST(Load, MarkWriteErrorsAreNotTimeOuts) {
    Device device = ready_device();
    Loader loader = loader_for(device);
    AccessLog log;
    // 0x10000 is refused when the final mark is written, as invalid data rather than a time-out.
    auto r = loader.load(app_of(64, 16), 0x10000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid device data: HSP mark out of range");
    // The batch mark and the sentinel went out; the rejected final mark was never written.
    EXPECT_EQ(written(log.since(), 0x302C), (std::vector<std::uint32_t>{1, 1}));
}

TEST(Load, FailedAttachmentLeavesTheExchangeBlocksAlone) {
    // The simulator fails the attach request with ENOMEM; the error text is the request name
    // followed by strerror of that code.
    Device device = ready_device("fail=attach-host-buffer:ENOMEM");
    Loader loader = loader_for(device);
    AccessLog log;
    auto r = loader.load(app_of(64, 16), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), std::string("attach host buffer: ") + std::strerror(ENOMEM));
    const auto accesses = log.since();
    // The 0x3044 write comes before the attach, so it happens even when the attach fails.
    EXPECT_EQ(written(accesses, 0x3044), std::vector<std::uint32_t>{2048});
    EXPECT_TRUE(written(accesses, xb::address(0)).empty());
    EXPECT_TRUE(written(accesses, 0x302C).empty());
    // Nothing was attached, so nothing is detached.
    EXPECT_NE(devsim::record().requests.back(), "detach host buffer");
}

}  // namespace
}  // namespace zor::driver
