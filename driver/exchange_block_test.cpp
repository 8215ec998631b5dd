#include "driver/exchange_block.h"

#include "driver/device_test_support.h"

namespace zor::driver {
namespace {

using namespace testing;

TEST(ExchangeBlocks, Addresses) {
    const std::pair<unsigned, std::uint32_t> cases[] = {{0, 0x5404},  {1, 0x5804},  {7, 0x7004},
                                                        {8, 0x1B804}, {9, 0x1BC04}, {15, 0x1D404}};
    for (auto [instance, offset] : cases) EXPECT_EQ(xb::address(instance), offset) << instance;
}

TEST(ExchangeBlocks, ControlWords) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 0x2},  {1, 0x20820A},  {63, 0x7FFFFFA},
        {64, 0x2}, {65, 0x20820A}, {0xFFFFFFFF, 0x7FFFFFA}};
    for (auto [id, word] : cases) EXPECT_EQ(xb::control(id), word) << id;
}

std::vector<devsim::Access> restore_writes(unsigned instances) {
    std::vector<devsim::Access> out;
    for (unsigned i = 0; i < instances; ++i) out.push_back(W(xb::address(i), xb::control(i >> 3)));
    return out;
}

TEST(ExchangeBufferGuard, ParksThenRestoresInOrder) {
    Device device = open_simulated();
    devsim::set_device_register(0x2000, 0xFFFFFFFF);
    AccessLog log;
    std::vector<devsim::Access> expected = {R(0x2000, 0xFFFFFFFF)};
    {
        auto guard = ExchangeBufferGuard::create(device);
        ASSERT_TRUE(guard);
        EXPECT_EQ(guard->saved_ccsr(), 0xFFFFFFFFu);
        for (unsigned i = 0; i < 16; ++i) {
            expected.push_back(W(xb::address(i), 0x7FFFFFA));
            EXPECT_EQ(guard->operational()[i], i < 8 ? 0x2u : 0x20820Au);
        }
        expected.push_back(W(0x2000, 0xFFFFFBFD));
        expected.push_back(R(0x2000, 0xFFFFFBFD));
        EXPECT_EQ(log.since(), expected);

        ASSERT_TRUE(guard->restore_primary());
        for (auto a : restore_writes(8)) expected.push_back(a);
        ASSERT_TRUE(guard->restore_all());
        for (auto a : restore_writes(16)) expected.push_back(a);
        expected.push_back(W(0x2000, 0xFFFFFFFF));
        expected.push_back(R(0x2000, 0xFFFFFFFF));
        EXPECT_EQ(log.since(), expected);
    }
    // Dropping restores once more, so every way out leaves the blocks operational.
    for (auto a : restore_writes(16)) expected.push_back(a);
    expected.push_back(W(0x2000, 0xFFFFFFFF));
    expected.push_back(R(0x2000, 0xFFFFFFFF));
    EXPECT_EQ(log.since(), expected);
    EXPECT_EQ(devsim::device_register(xb::address(15)), 0x20820Au);
}

TEST(ExchangeBufferGuard, MovedGuardRestoresOnce) {
    Device device = open_simulated();
    AccessLog log;
    {
        auto guard = ExchangeBufferGuard::create(device);
        ASSERT_TRUE(guard);
        ExchangeBufferGuard moved = std::move(*guard);
    }
    // 1 read, 16 parks, write and read of the CCSR; then one restore of 16 blocks and the CCSR.
    EXPECT_EQ(log.since().size(), 1u + 16 + 2 + 16 + 2);
    EXPECT_EQ(devsim::device_register(0x2000), 0xC06u);  // the power-on CCSR is back
}

}  // namespace
}  // namespace zor::driver
