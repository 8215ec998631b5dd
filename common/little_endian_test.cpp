/*
 * Checks le::load, le::store and le::append against one shared byte table at an odd offset: the
 * lowest address is read and written as the lowest byte.
 */
#include "common/little_endian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace zor::le {
namespace {

// Bytes at an odd offset, lowest first: the loads read them whatever the alignment.
constexpr std::array<unsigned char, 9> kBytes = {0xEE, 0x01, 0x02, 0x03, 0x04,
                                                 0x05, 0x06, 0x07, 0x88};

TEST(LittleEndian, LoadsTheLowestByteFirstAtAnyAlignment) {
    EXPECT_EQ(load<std::uint16_t>(kBytes.data() + 1), 0x0201u);
    EXPECT_EQ(load<std::uint32_t>(kBytes.data() + 1), 0x04030201u);
    // The top byte 0x88 shows the 64-bit load uses all eight bytes and keeps the high bit.
    EXPECT_EQ(load<std::uint64_t>(kBytes.data() + 1), 0x8807060504030201u);
}

TEST(LittleEndian, StoresAndAppendsWhatLoadsRead) {
    std::array<unsigned char, 9> bytes{};
    store(bytes.data() + 1, std::uint64_t{0x8807060504030201u});
    EXPECT_EQ(bytes[0], 0u) << "nothing written before the place";
    EXPECT_TRUE(std::equal(bytes.begin() + 1, bytes.end(), kBytes.begin() + 1));

    std::string out = "x";
    // append writes the four bytes after what the string already holds, lowest first.
    append(out, std::uint32_t{0x04030201u});
    EXPECT_EQ(out, std::string("x\x01\x02\x03\x04"));
}

}  // namespace
}  // namespace zor::le
