/*
 * Drives Device::initialize and Device::replay_configuration against the simulated device,
 * checking the exact request list, register accesses and log lines each one produces. The image
 * helper builds configuration images in the layout the replay parses. The cases vary the header,
 * the size and the records to show which failures stop before any write and which leave earlier
 * writes in place.
 */
#include <cerrno>
#include <cstring>

#include "driver/device_test_support.h"

namespace zor::driver {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// Opening the device issues the first two requests; initialize adds the last six, in this order.
const std::vector<std::string> kInitializeRequests = {
    "attach ZOR",       "set ZOR ID",        "stop monitoring", "MPX mailbox transaction",
    "start monitoring", "accumulate errors", "notify reset",    "set secondary ZOR ID"};

TEST(Initialize, IssuesTheResetSequenceInOrder) {
    Device device = open_simulated();
    CapturedLog log;
    ASSERT_TRUE(device.initialize());
    EXPECT_EQ(devsim::record().requests, kInitializeRequests);
    EXPECT_THAT(log.lines, ElementsAre("zor_driver initializing ZOR device",
                                       "zor_driver ZOR device initialized"));
    EXPECT_TRUE(devsim::record().violations.empty());
    // The secondary ID request is the last one and carries an ID of 0.
    EXPECT_NE(devsim::record().request_log.back().find("\"id\":0"), std::string::npos);
    // The reset request is the one word, the rest of the message zero.
    const auto mailbox = devsim::record().request_log.at(3);
    // Request 3 is the mailbox transaction, after attach, set ID and stop monitoring.
    EXPECT_NE(mailbox.find("\"sent\":[1081606670,0,0,0,0]"), std::string::npos) << mailbox;
}

TEST(Initialize, OnlyTheUpperHalfOfTheResetReplyCounts) {
    struct Case {
        const char* reply;
        bool ok;
    };
    // Replies whose upper 16 bits are 0x4078 pass whatever the lower half holds. A change in
    // either upper byte fails, and a failed run stops after the mailbox, four requests in.
    for (Case c : {Case{"0x4078020e", true}, Case{"0x4078ffff", true}, Case{"0x40780000", true},
                   Case{"0x4079020e", false}, Case{"0x0", false}, Case{"0xc078020e", false}}) {
        SCOPED_TRACE(c.reply);
        Device device = open_simulated(std::string("mpx-reply=") + c.reply);
        auto r = device.initialize();
        EXPECT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().display(), "invalid device data: unexpected MPX reset response");
            // Nothing after the failed handshake.
            EXPECT_EQ(devsim::record().requests,
                      std::vector<std::string>(kInitializeRequests.begin(),
                                               kInitializeRequests.begin() + 4));
        }
    }
}

TEST(Initialize, FirstFailingRequestEndsIt) {
    struct Case {
        const char* request;
        const char* text;
        std::size_t issued;  // requests up to the failing one
    };
    // issued counts the two open requests plus the steps up to and including the failing one, so a
    // failing mailbox leaves four.
    for (Case c : {Case{"stop-monitoring", "stop monitoring", 3},
                   Case{"mailbox", "MPX mailbox transaction", 4},
                   Case{"start-monitoring", "start monitoring", 5},
                   Case{"accumulate-errors", "accumulate errors", 6},
                   Case{"notify-reset", "notify reset", 7},
                   Case{"set-secondary-zor-id", "set secondary ZOR ID", 8}}) {
        SCOPED_TRACE(c.request);
        Device device = open_simulated(std::string("fail=") + c.request + ":EIO");
        auto r = device.initialize();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), std::string(c.text) + ": " + std::strerror(EIO));
        EXPECT_EQ(devsim::record().requests,
                  std::vector<std::string>(kInitializeRequests.begin(),
                                           kInitializeRequests.begin() + c.issued));
    }
}

// A configuration image from (offset, value) records, with the header's count.
std::vector<std::uint8_t> image(
    std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> records,
    std::optional<std::uint32_t> count = std::nullopt) {
    // 8 magic bytes, then the count, then an offset and a value for each record, every word
    // little-endian.
    std::vector<std::uint8_t> out = {'Z', 'O', 'R', 'C', 'F', 'G', '1', 0};
    auto put = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // An explicit count lets the header disagree with the records that follow.
    put(count.value_or(static_cast<std::uint32_t>(records.size())));
    for (auto [offset, value] : records) {
        put(offset);
        put(value);
    }
    return out;
}

std::vector<devsim::Access> clear_marks() {
    // The accesses clearing the marks leaves in the log: 0x302C and 0x3030, the registers the
    // replay skips below, each written 0 and then read.
    return {W(0x302C, 0), R(0x302C, 0), W(0x3030, 0), R(0x3030, 0)};
}

TEST(ReplayConfiguration, BadHeadersWriteNothing) {
    Device device = open_simulated();
    std::vector<std::vector<std::uint8_t>> bad;
    const auto header = image({});
    // 11 bytes, one short of the header.
    bad.push_back(std::vector<std::uint8_t>(header.begin(), header.begin() + 11));
    for (std::size_t i = 0; i < 8; ++i) {
        auto altered = image({{0x100, 1}});
        // Flipping bit 0x20 alters one magic byte at a time, terminator included.
        altered[i] ^= 0x20;
        bad.push_back(altered);
    }
    bad.push_back({});
    for (const auto& b : bad) {
        AccessLog log;
        auto r = device.replay_configuration(b);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "invalid device data: bad configuration image");
        // No register access at all: the header is refused before any write or mark clearing.
        EXPECT_TRUE(log.since().empty());
    }
}

TEST(ReplayConfiguration, SizeMustMatchTheCountExactly) {
    Device device = open_simulated();
    auto short_one = image({{0x100, 1}, {0x104, 2}});
    short_one.pop_back();  // 27 bytes for a count of 2
    auto long_one = image({{0x100, 1}, {0x104, 2}});
    long_one.push_back(0);
    // A count of 0xFFFFFFFF with one record gives 20 bytes, against the 34359738372 that count
    // needs.
    auto huge_count = image({{0x100, 1}}, 0xFFFFFFFF);
    // The header's count is logged as it stands, before the size is found wrong.
    const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
        {short_one, "2"}, {long_one, "2"}, {huge_count, "4294967295"}};
    for (const auto& [b, count] : cases) {
        SCOPED_TRACE(b.size());
        CapturedLog captured;
        AccessLog log;
        auto r = device.replay_configuration(b);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "invalid device data: bad configuration image size");
        EXPECT_TRUE(log.since().empty());
        EXPECT_THAT(captured.lines,
                    ElementsAre(std::string("zor_driver replaying device configuration "
                                            "register_writes=") +
                                count));
    }
}

TEST(ReplayConfiguration, WritesInOrderSkippingHandshakeRegistersThenClearsMarks) {
    Device device = open_simulated();
    CapturedLog captured;
    AccessLog log;
    ASSERT_TRUE(device.replay_configuration(
        image({{0x100, 1}, {0x302C, 5}, {0x5404, 0xAB}, {0x3030, 1}, {0x100, 3}, {0x7FFFC, 9}})));
    std::vector<devsim::Access> expected = {W(0x100, 1), W(0x5404, 0xAB), W(0x100, 3),
                                            W(0x7FFFC, 9)};
    for (auto a : clear_marks()) expected.push_back(a);
    EXPECT_EQ(log.since(), expected);
    EXPECT_THAT(
        captured.lines,
        ElementsAre(
            "zor_driver replaying device configuration register_writes=6",
            "zor_driver discarded captured HSP protocol writes skipped_host_sync_writes=2"));
}

TEST(ReplayConfiguration, EmptyImageOnlyClearsMarks) {
    Device device = open_simulated();
    AccessLog log;
    ASSERT_TRUE(device.replay_configuration(image({})));
    // With zero records the size is exactly 12 bytes, and only the mark clearing happens.
    EXPECT_EQ(log.since(), clear_marks());
}

TEST(ReplayConfiguration, BadOffsetStopsWithEarlierWritesInPlace) {
    Device device = open_simulated();
    AccessLog log;
    auto r = device.replay_configuration(image({{0x100, 1}, {0x80000, 2}, {0x104, 3}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid device data: configuration offset 0x80000");
    // 0x7FFFC is accepted above, and 0x80000 is refused here. The write before it stays in place,
    // none after it happens, and the marks are not cleared.
    EXPECT_THAT(log.since(), ElementsAre(W(0x100, 1)));
}

}  // namespace
}  // namespace zor::driver
