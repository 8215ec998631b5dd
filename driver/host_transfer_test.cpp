/*
 * Tests the host transfer helpers against a small two-page arena filled with a marker byte, so any
 * byte a helper touches outside its slices shows up. The cases write slices as {page, page offset,
 * file offset, size}, as the length and copy results bear out: {1, 8, 16, 4} ends at file byte 20
 * and lands at arena byte 8. They cover the length checks, the input and output copies, the poison
 * fill, storage-overlap detection, batch splitting, the cache-bypassing fill and the reusable
 * output buffer.
 */
#include "driver/host_transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <limits>
#include <numeric>

#include "common/input_file.h"

namespace zor::driver {
namespace {

using package::HostCall;
using package::HostSlice;
using ::testing::Each;
using ::testing::ElementsAre;

using Bytes = std::vector<std::uint8_t>;

// Two pages: index 1 at arena offset 0 (64 bytes), index 2 at offset 64 (32 bytes), the
// arena filled with 0xEE so untouched bytes show.
struct Arena {
    // 128 bytes hold page 1 (bytes 0..63), page 2 (bytes 64..95) and 32 more bytes that belong to
    // no page, so a write past page 2 would also show.
    Arena() : storage(std::move(*HostBuffer::create(128))) {
        fill_bytes(storage.bytes_mut(), 0xEE);
        pages[1] = {0, 64};
        pages[2] = {64, 32};
    }
    Bytes at(std::size_t offset, std::size_t size) const {
        return {storage.data() + offset, storage.data() + offset + size};
    }
    HostBuffer storage;
    HostPageMap pages;
};

// Bytes first, first + 1, and so on, wrapping at 256, so each byte's position can be read back
// from its value: with first = 100, input byte 18 holds 118.
Bytes iota_bytes(std::size_t n, std::uint8_t first = 0) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

// Every call is named step, which is why the length errors read "step expects N bytes".
HostCall call_with(std::vector<HostSlice> inputs, std::vector<HostSlice> outputs) {
    HostCall call;
    call.name = "step";
    call.inputs = std::move(inputs);
    call.outputs = std::move(outputs);
    return call;
}

Bytes output_of(const OutputBytes& out) {
    return {out.bytes().begin(), out.bytes().end()};
}

// Both lengths are the largest file_offset + size, not the sum of sizes or the last slice's end.
// {16, 4} and {0, 8} give 20 in either order, a zero-size slice at 9 still gives 9, and kMax - 1 +
// 4 saturates to kMax.
TEST(HostTransferLengths, LargestEndOfTheSlices) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::vector<HostSlice> slices;
        std::uint64_t length;
    };
    const Case cases[] = {
        {{}, 0},
        {{{1, 0, 0, 8}, {1, 8, 16, 4}}, 20},
        {{{1, 0, 16, 4}, {1, 8, 0, 8}}, 20},  // file offsets in any order
        {{{1, 0, 4, 4}}, 8},
        {{{1, 0, 9, 0}}, 9},
        {{{1, 0, kMax - 1, 4}}, kMax},  // wraps past the end: no input can match it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expected_input_length(call_with(c.slices, {})), c.length);
        EXPECT_EQ(output_length(call_with({}, c.slices)), c.length);
    }
}

TEST(CopyInput, InputLengthMustMatchExactly) {
    Arena arena;
    struct Case {
        std::vector<HostSlice> inputs;
        std::size_t input_bytes;
        const char* message;
    };
    // One byte too few and one too many both fail. With no slices the call expects 0 bytes, so a
    // single byte is refused. The saturated length prints as the largest 64-bit value, which a
    // 4-byte input cannot match.
    const Case cases[] = {
        {{}, 1, "invalid device data: step expects 0 bytes"},
        {{{1, 0, 0, 8}, {1, 8, 16, 4}}, 19, "invalid device data: step expects 20 bytes"},
        {{{1, 0, 0, 8}, {1, 8, 16, 4}}, 21, "invalid device data: step expects 20 bytes"},
        {{{1, 0, std::numeric_limits<std::uint64_t>::max(), 2}},
         4,
         "invalid device data: step expects 18446744073709551615 bytes"},
    };
    for (const auto& c : cases) {
        auto r = copy_input(arena.storage, arena.pages, call_with(c.inputs, {}),
                            iota_bytes(c.input_bytes));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.message);
        // An arena still all 0xEE shows that the length is checked before any slice is copied.
        EXPECT_THAT(arena.at(0, 128), Each(0xEE));
    }
}

TEST(CopyInput, EachSliceLandsInItsPageAndUncoveredInputIsIgnored) {
    Arena arena;
    // Bytes 8..15 of the input belong to no slice; the third slice overlaps the first in the
    // page and, coming later, wins there.
    const auto call = call_with({{1, 4, 0, 8}, {2, 30, 16, 2}, {1, 10, 18, 2}}, {});
    // Input byte i holds 100 + i. Slice one puts bytes 0..7 at arena 4..11. Slice two puts bytes
    // 16..17 at arena 94..95, since page 2 starts at 64. Slice three then overwrites arena 10..11
    // with bytes 18..19, so that area ends 104, 105, 118, 119.
    const auto input = iota_bytes(20, 100);
    ASSERT_TRUE(copy_input(arena.storage, arena.pages, call, input));
    EXPECT_EQ(arena.at(0, 4), Bytes(4, 0xEE));
    EXPECT_EQ(arena.at(4, 8), Bytes({100, 101, 102, 103, 104, 105, 118, 119}));
    EXPECT_EQ(arena.at(12, 52), Bytes(52, 0xEE));
    EXPECT_EQ(arena.at(64 + 30, 2), Bytes({116, 117}));
    EXPECT_EQ(arena.at(64, 30), Bytes(30, 0xEE));
}

// An input file another program shortens after it was mapped: the copy stops the call with the
// "shortened" error instead of handing the device zeros for the lost pages as if they were the
// input. Bytes around the slice stay as they were, and nothing of the lost part arrives.
TEST(CopyInput, AnInputFileShortenedBeforeTheCopyIsRefused) {
    // The file spans three system pages, so truncating it to one page leaves two whole mapped
    // pages with no file behind them.
    const long page = ::sysconf(_SC_PAGESIZE);
    const auto size = static_cast<std::size_t>(3 * page);
    char path[] = "/tmp/zor-shortened-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const Bytes content(size, 0x3C);
    ASSERT_EQ(::write(fd, content.data(), size), static_cast<ssize_t>(size));
    ::close(fd);
    auto input = InputFile::open(path);
    ASSERT_TRUE(input);
    ASSERT_TRUE(input->map());
    ASSERT_TRUE(input->mapped());
    ASSERT_EQ(::truncate(path, page), 0);  // two of its three pages gone
    ::unlink(path);

    // The page is 256 bytes longer than the file, and the slice starts at page offset 100, so
    // untouched marker bytes lie on both sides of the slice's area.
    auto storage = std::move(*HostBuffer::create(size + 256));
    fill_bytes(storage.bytes_mut(), 0xEE);
    HostPageMap pages{{1, {0, size + 256}}};
    const HostSlice slice{1, 100, 0, size};
    const auto bytes = input->bytes();
    // The slice reads all three mapped pages of the input, and the file no longer backs two of
    // them.
    auto copied = copy_input_slice(storage, pages, slice,
                                   {reinterpret_cast<const std::uint8_t*>(bytes.data()), size});
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind(), DriverError::Kind::Invalid);
    EXPECT_EQ(copied.error().display(), "invalid device data: " + std::string(kShortenedWhileRead));
    const Bytes arena(storage.data(), storage.data() + storage.size());
    EXPECT_THAT(Bytes(arena.begin(), arena.begin() + 100), Each(0xEE));
    EXPECT_THAT(Bytes(arena.begin() + 100 + static_cast<std::ptrdiff_t>(size), arena.end()),
                Each(0xEE));
    // Nothing is required of the area's first page, whose bytes still exist in the file. The check
    // is only that no byte of the lost pages arrives.
    EXPECT_THAT(
        Bytes(arena.begin() + 100 + page, arena.begin() + 100 + static_cast<std::ptrdiff_t>(size)),
        ::testing::Not(::testing::Contains(0x3C)));
}

// An empty call with an empty input passes the length check (0 expected, 0 given) and writes
// nothing.
TEST(CopyInput, NoSlicesAndNoInputCopiesNothing) {
    Arena arena;
    ASSERT_TRUE(copy_input(arena.storage, arena.pages, call_with({}, {}), {}));
    EXPECT_THAT(arena.at(0, 128), Each(0xEE));
}

TEST(HostTransfer, MissingPagesAndSlicesOutsideTheirPageAreRefused) {
    struct Case {
        HostSlice slice;
        const char* input_message;
        const char* output_message;
    };
    // Page 3 is not in the map. Page 2 is 32 bytes, so offset 30 with 4 bytes ends at 34. An
    // offset of the largest value plus 2 bytes wraps past zero and must still be refused rather
    // than read as a small end.
    const Case cases[] = {
        {{3, 0, 0, 4}, "missing input page", "missing output page"},
        {{2, 30, 0, 4}, "host slice exceeds page bounds", "host slice exceeds page bounds"},
        {{2, std::numeric_limits<std::uint64_t>::max(), 0, 2},
         "host slice exceeds page bounds",
         "host slice exceeds page bounds"},
    };
    for (const auto& c : cases) {
        Arena arena;
        const auto in_call = call_with({c.slice}, {});
        // The input is sized to the expected length, so the length check passes and the page check
        // is what fails.
        auto in =
            copy_input(arena.storage, arena.pages, in_call, Bytes(expected_input_length(in_call)));
        ASSERT_FALSE(in);
        EXPECT_EQ(in.error().display(), std::string("invalid device data: ") + c.input_message);
        auto poison = poison_output(arena.storage, arena.pages, call_with({}, {c.slice}));
        ASSERT_FALSE(poison);
        EXPECT_EQ(poison.error().display(),
                  std::string("invalid device data: ") + c.output_message);
        OutputBytes out;
        auto copied = copy_output(arena.storage, arena.pages, call_with({}, {c.slice}), out);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().display(),
                  std::string("invalid device data: ") + c.output_message);
        // All three calls fail before writing anything: no 0xA5 appears, and each case's fresh
        // arena stays as it was built.
        EXPECT_THAT(arena.at(0, 128), Each(0xEE));
    }
}

TEST(PoisonOutput, FillsExactlyTheOutputAreas) {
    Arena arena;
    // The input slice covers all of page 1 but is not filled. Only the output areas get 0xA5:
    // arena 8..11 from the first output slice, and 64..65 from the second.
    ASSERT_TRUE(poison_output(arena.storage, arena.pages,
                              call_with({{1, 0, 0, 64}}, {{1, 8, 0, 4}, {2, 0, 4, 2}})));
    EXPECT_EQ(arena.at(0, 8), Bytes(8, 0xEE));
    EXPECT_EQ(arena.at(8, 4), Bytes(4, 0xA5));
    EXPECT_EQ(arena.at(12, 52), Bytes(52, 0xEE));
    EXPECT_EQ(arena.at(64, 2), Bytes(2, 0xA5));
    EXPECT_EQ(arena.at(66, 62), Bytes(62, 0xEE));
}

TEST(CopyOutput, UncoveredBytesAreZeroAndLaterSlicesWin) {
    Arena arena;
    // Each arena byte holds its own offset, so an output byte shows which arena byte it came from.
    for (std::size_t i = 0; i < 128; ++i) arena.storage.data()[i] = static_cast<std::uint8_t>(i);
    struct Case {
        std::vector<HostSlice> outputs;
        Bytes output;
    };
    // {1, 20, 4, 4} gives an 8-byte output whose first 4 bytes no slice covers, so they are zero.
    // In the overlap cases the last listed slice owns output bytes 2..3. The zero-size slice at
    // file offset 6 copies nothing but still makes the output 6 bytes long.
    const Case cases[] = {
        {{}, {}},
        {{{1, 20, 4, 4}}, {0, 0, 0, 0, 20, 21, 22, 23}},
        // Overlapping data ranges: the second slice is copied last.
        {{{1, 0, 0, 4}, {2, 0, 2, 4}}, {0, 1, 64, 65, 66, 67}},
        {{{2, 0, 2, 4}, {1, 0, 0, 4}}, {0, 1, 2, 3, 66, 67}},
        {{{1, 5, 6, 0}, {1, 1, 1, 1}}, {0, 1, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // A buffer reused from a larger call holds stale bytes that must not show.
        OutputBytes out;
        ASSERT_TRUE(out.resize(64));
        fill_bytes(out.bytes(), 0x77);
        ASSERT_TRUE(copy_output(arena.storage, arena.pages, call_with({}, c.outputs), out));
        EXPECT_EQ(output_of(out), c.output);
    }
}

TEST(CaptureOutputSlice, CopiesIntoItsDataRangeAndCounts) {
    Arena arena;
    for (std::size_t i = 0; i < 128; ++i) arena.storage.data()[i] = static_cast<std::uint8_t>(i);
    // The output length is 6. Slice one fills bytes 0..1 from arena 10..11, and slice two fills
    // bytes 4..5 from arena 65..66, page 2's offset 1. Neither slice covers bytes 2..3.
    const auto call = call_with({}, {{1, 10, 0, 2}, {2, 1, 4, 2}});
    OutputBytes out;
    ASSERT_TRUE(out.resize(6));
    fill_bytes(out.bytes(), 0x77);
    // start_output zeroes bytes 2..3 over the 0x77 fill. The slices are then captured out of list
    // order, the second one first.
    ASSERT_TRUE(start_output(call, out));
    std::size_t captured = 0;
    ASSERT_TRUE(capture_output_slice(arena.storage, arena.pages, call.outputs[1], out, captured));
    EXPECT_EQ(captured, 1u);
    ASSERT_TRUE(capture_output_slice(arena.storage, arena.pages, call.outputs[0], out, captured));
    EXPECT_EQ(captured, 2u);
    // The bytes between the slices were cleared when the output started.
    EXPECT_EQ(output_of(out), Bytes({10, 11, 0, 0, 65, 66}));
    // The failed capture leaves the counter at 2, so captured counts only slices that were
    // actually copied.
    auto missing = capture_output_slice(arena.storage, arena.pages, {9, 0, 0, 1}, out, captured);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "invalid device data: missing output page");
    EXPECT_EQ(captured, 2u);
}

TEST(HostCallReusesStorage, OverlapInOnePageOnly) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* what;
        std::vector<HostSlice> inputs;
        std::vector<HostSlice> outputs;
        bool reuses;
    };
    // Touching ranges such as [8,16) and [0,8) do not count, whatever their list order. A
    // zero-size slice counts only when it lies strictly inside another. An end that overflows is
    // taken as the largest value, so [kMax-2, kMax) still covers [kMax-1, kMax).
    const Case cases[] = {
        {"input over output", {{1, 0, 0, 16}}, {{1, 8, 0, 8}}, true},
        {"output after input", {{1, 0, 0, 16}}, {{1, 16, 0, 8}}, false},
        {"output on another page", {{1, 0, 0, 16}}, {{2, 0, 0, 16}}, false},
        {"two inputs", {{1, 0, 0, 4}, {1, 3, 4, 4}}, {}, true},
        {"two outputs", {}, {{1, 10, 0, 4}, {1, 0, 4, 11}}, true},
        {"same start", {{1, 4, 0, 1}}, {{1, 4, 0, 9}}, true},
        {"touching, listed backwards", {{1, 8, 0, 8}, {1, 0, 8, 8}}, {}, false},
        {"empty slice inside another", {{1, 0, 0, 16}}, {{1, 5, 0, 0}}, true},
        {"empty slice at a start", {{1, 0, 0, 16}}, {{1, 0, 0, 0}}, false},
        {"empty slice at an end", {{1, 0, 0, 16}}, {{1, 16, 0, 0}}, false},
        {"two empty slices at one place", {{1, 5, 0, 0}}, {{1, 5, 0, 0}}, false},
        {"empty then a slice from the same place", {{1, 5, 0, 0}, {1, 5, 0, 3}}, {}, false},
        {"long slice reaching past later ones", {{1, 0, 0, 100}, {1, 10, 0, 2}}, {}, true},
        {"an end that wraps saturates", {{1, kMax - 2, 0, 8}}, {{1, kMax - 1, 0, 1}}, true},
        {"no slices", {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(host_call_reuses_storage(call_with(c.inputs, c.outputs)), c.reuses);
        // Swapping inputs and outputs must give the same answer, since the check treats both lists
        // as one set of slices.
        auto swapped = call_with(c.outputs, c.inputs);
        EXPECT_EQ(host_call_reuses_storage(swapped), c.reuses);
    }
}

TEST(HostBatchRanges, ConsecutiveRangesUpToEachBoundary) {
    // Each boundary is an exclusive end, and the next batch starts where the previous one ended;
    // an empty list gives no batches.
    EXPECT_THAT(host_batch_ranges({2, 5}), ElementsAre(BatchRange{0, 2}, BatchRange{2, 5}));
    EXPECT_THAT(host_batch_ranges({1}), ElementsAre(BatchRange{0, 1}));
    EXPECT_TRUE(host_batch_ranges({}).empty());
}

TEST(FillBytes, LargeUnalignedAreasAreFilledExactly) {
    // Past the size where the fill bypasses the cache, starting and ending off alignment.
    constexpr std::size_t kBytes = (3 << 20) + 77;
    Bytes area(kBytes + 40, 0x11);
    fill_bytes(std::span(area).subspan(13, kBytes), 0xA5);
    const auto first_poison = std::find(area.begin(), area.end(), 0xA5) - area.begin();
    const auto after_poison =
        std::find(area.begin() + first_poison, area.end(), 0x11) - area.begin();
    EXPECT_EQ(first_poison, 13);
    EXPECT_EQ(after_poison, static_cast<std::ptrdiff_t>(13 + kBytes));
    // The 13 bytes before the area and the 27 after it keep 0x11, 40 in all, so the fill wrote
    // neither short of its span nor past it.
    EXPECT_EQ(std::count(area.begin(), area.end(), 0x11), 40);
}

TEST(OutputBytes, MoreThanTheMachineHoldsIsAnError) {
    OutputBytes out;
    // Half the address space is expected to fail, and resize reports it as an Io error with the
    // allocate operation.
    auto r = out.resize(std::numeric_limits<std::size_t>::max() / 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DriverError::Kind::Io);
    EXPECT_EQ(std::string(r.error().operation()), "allocate host call output");
    // Still usable afterwards.
    ASSERT_TRUE(out.resize(3));
    EXPECT_EQ(out.bytes().size(), 3u);
}

TEST(OutputBytes, ReservedMemoryIsKeptAndPageAligned) {
    OutputBytes out;
    // A reserve gives a capacity of at least 1 MiB while the length stays 0.
    ASSERT_TRUE(out.reserve(1 << 20));
    EXPECT_EQ(out.bytes().size(), 0u);
    EXPECT_GE(out.capacity(), std::size_t{1} << 20);
    const std::size_t capacity = out.capacity();
    ASSERT_TRUE(out.resize(1000));
    const auto* data = out.bytes().data();
    // The start is checked against 4096-byte alignment, the page-aligned mapping the class
    // describes.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 4096, 0u);
    ASSERT_TRUE(out.resize(1 << 20));
    EXPECT_EQ(out.bytes().data(), data);  // no new memory up to the reserve
    EXPECT_EQ(out.capacity(), capacity);
    ASSERT_TRUE(out.reserve(10));  // a smaller reserve changes nothing
    EXPECT_EQ(out.bytes().size(), std::size_t{1} << 20);
    EXPECT_EQ(out.bytes().data(), data);
    std::fill(out.bytes().begin(), out.bytes().end(), 0x5A);  // all of it writable
    EXPECT_EQ(out.bytes().back(), 0x5A);
}

TEST(OutputBytes, ReservingMoreThanTheMachineHoldsIsAnError) {
    OutputBytes out;
    auto r = out.reserve(std::numeric_limits<std::size_t>::max() / 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(std::string(r.error().operation()), "allocate host call output");
    // A failed reserve leaves no memory behind, so the capacity stays 0.
    EXPECT_EQ(out.capacity(), 0u);
}

}  // namespace
}  // namespace zor::driver
