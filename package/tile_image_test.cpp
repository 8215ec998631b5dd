// Tile images built from segments: placement, zero fill, the load base and the trace event.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "package/records.h"

namespace zor::package {
namespace {

// Tile 1 comes first and holds an 8-byte segment at 0x4C000 with the single data byte 0xEE, so a
// lookup of tile 4 has to pass over it. Passing 1 as `tile` gives two tiles with that number.
Application with_segments(std::vector<Segment> segments, std::uint32_t tile = 4) {
    Application app;
    app.tiles = {TileImage{1, 0, 0, 0, {Segment{0x4C000, 8, {0xEE}, 0}}},
                 TileImage{tile, 0, 0, 0, std::move(segments)}};
    return app;
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t value) {
    return std::vector<std::uint8_t>(n, value);
}

TEST(TileImage, PlacesEverySegmentAndZeroFillsTheRest) {
    // Segments (0x4C000, 0x100 bytes, 16 data bytes) and (0x4C200, 0x80 bytes, 0x80 data bytes).
    auto app = with_segments({Segment{0x4C000, 0x100, bytes(16, 0xA1), 0},
                              Segment{0x4C200, 0x80, bytes(0x80, 0xB2), 0}});
    auto image = app.tile_image(4);
    ASSERT_TRUE(image.has_value()) << image.error().display();
    // The base is 0x4C000 and the size is the furthest segment end past it, max(0x100, 0x200 +
    // 0x80) = 0x280, so bytes 0x10 to 0x1FF stay zero.
    std::vector<std::uint8_t> want(0x280, 0);
    std::fill(want.begin(), want.begin() + 0x10, 0xA1);
    std::fill(want.begin() + 0x200, want.end(), 0xB2);
    EXPECT_EQ(*image, want);
}

TEST(TileImage, ListOrderDoesNotMatter) {
    std::vector<Segment> sorted = {Segment{0x4C000, 0x10, bytes(4, 1), 0},
                                   Segment{0x4C100, 0x10, bytes(16, 2), 0},
                                   Segment{0x4D000, 0x1000, {}, 0}};
    std::vector<Segment> shuffled = {sorted[2], sorted[0], sorted[1]};
    // The base is a minimum and the size a maximum over the list, so any order of the same
    // segments gives the same image.
    auto a = with_segments(sorted).tile_image(4);
    auto b = with_segments(shuffled).tile_image(4);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(*a, *b);
    // The highest segment holds no data: its memory size still extends the image.
    EXPECT_EQ(a->size(), 0x2000u);
    EXPECT_EQ((*a)[0x1FFF], 0);
}

TEST(TileImage, BaseIsTheLowestSegmentNotTheWindowStart) {
    // The only segment starts at 0x4D000, so the image is 4 bytes and is not padded back to the
    // window start 0x4C000.
    auto image = with_segments({Segment{0x4D000, 4, {1, 2, 3, 4}, 0}}).tile_image(4);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(*image, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(TileImage, ZeroSizeSegmentsCountForTheBase) {
    // A tile whose only segment has size 0 succeeds with an empty image; only a tile with no
    // segments at all is an error.
    auto only_empty = with_segments({Segment{0x50000, 0, {}, 0}}).tile_image(4);
    ASSERT_TRUE(only_empty.has_value());
    EXPECT_TRUE(only_empty->empty());

    // The empty segment at 0x4C000 lowers the base, so the 4 data bytes land at offset 0x10 of a
    // 0x14-byte image.
    auto image = with_segments({Segment{0x4C010, 4, {9, 9, 9, 9}, 0}, Segment{0x4C000, 0, {}, 0}})
                     .tile_image(4);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(*image, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0, 0, 0, 9, 9, 9, 9}));
}

TEST(TileImage, SegmentWithoutDataIsZeros) {
    // With no data nothing is copied, and the 4096 bytes come from the vector's zero
    // initialisation.
    auto image = with_segments({Segment{0x4C000, 4096, {}, 0}}).tile_image(4);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(*image, bytes(4096, 0));
}

TEST(TileImage, FirstTileWithTheNumberIsUsed) {
    // Validation forbids two tiles with one number; the first one found is the one built.
    Application app = with_segments({Segment{0x4C000, 2, {5, 5}, 0}}, 1);
    auto image = app.tile_image(1);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(*image, (std::vector<std::uint8_t>{0xEE, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(TileImage, Failures) {
    // The tile lookup fails before any segment is looked at, so the empty data here plays no part.
    auto unknown = with_segments({Segment{0x4C000, 4, {}, 0}}).tile_image(99);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().display(), "invalid package: unknown tile 99");

    auto empty = with_segments({}).tile_image(4);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().display(), "invalid package: tile has no loadable segments");
}

TEST(TileImage, UnvalidatedDataPastTheImageIsRefused) {
    // More data than memory size: validation would have refused this record.
    auto image = with_segments({Segment{0x4C000, 2, {1, 2, 3}, 0}}).tile_image(4);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().display(), "invalid package: invalid segment on tile 4");
}

// Installs itself as the log sink for its lifetime and turns each event into one string: target,
// level as a number, message, then each field as name=value, with texts in single quotes.
class LineCapture final : public log::Sink {
  public:
    LineCapture() { log::set_sink(this); }
    ~LineCapture() override { log::set_sink(nullptr); }
    // Every target and level is enabled, so the trace event is written without any other log
    // setup.
    bool enabled(std::string_view, log::Level) const override { return true; }
    void write(std::string_view target, log::Level level, std::string_view message,
               std::initializer_list<log::Field> fields) override {
        std::string line =
            std::string(target) + " " + std::to_string(int(level)) + " " + std::string(message);
        for (const auto& f : fields) {
            // Appended piece by piece: GCC 12 at -O2 takes " " + a temporary string for an
            // overlapping copy (a -Wrestrict false positive).
            line += ' ';
            line += f.name;
            line += '=';
            std::visit(
                [&](const auto& v) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
                        line += '\'', line += v, line += '\'';
                    else
                        line += std::to_string(v);
                },
                f.value);
        }
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

TEST(TileImage, TraceEventNamesTileBaseAndSize) {
    auto app = with_segments({Segment{0x4D000, 0x30, {}, 0}});
    LineCapture capture;
    ASSERT_TRUE(app.tile_image(4).has_value());
    // Tile 5 does not exist; the lookup fails before the trace call, so it adds no line.
    ASSERT_FALSE(app.tile_image(5).has_value());
    // 0x30 is 48 bytes from the base 0x4D000, and the base is written as lowercase hex text.
    EXPECT_EQ(capture.lines,
              (std::vector<std::string>{"zor_package 0 reconstructing tile image physical_tile=4 "
                                        "load_base='0x4d000' image_bytes=48"}));
}

}  // namespace
}  // namespace zor::package
