
/*
 * These tests run Device against a simulated device set up by a fault string. AccessLog gathers
 * the register reads and writes made after it is created, and each test compares them with an
 * exact expected list. Error checks cover both the message and the prefix that display() adds for
 * each error kind. Tests built with open_initialized also check the simulator's record of protocol
 * violations, and CapturedLog holds the formatted trace lines.
 */
#include "driver/device_test_support.h"

namespace zor::driver {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The traces show clearing stopping at the first register that stays set. Only its low 16 bits
// count, so 0x10000 passes and 0x2ffff reports 65535.
TEST(ClearHostSyncMarks, ARegisterThatKeepsItsMarkFails) {
    struct Case {
        const char* faults;
        const char* message;  // empty: succeeds
        std::vector<devsim::Access> accesses;
    };
    const Case cases[] = {
        {"stuck=0x302c:7",
         "HSP register 0x302c did not clear: observed 7",
         {W(0x302C, 0), R(0x302C, 7)}},
        {"stuck=0x3030",
         "HSP register 0x3030 did not clear: observed 1",
         {W(0x302C, 0), R(0x302C, 0), W(0x3030, 0), R(0x3030, 1)}},
        // Only the mark half of the register counts.
        {"stuck=0x302c:0x10000",
         "",
         {W(0x302C, 0), R(0x302C, 0x10000), W(0x3030, 0), R(0x3030, 0)}},
        {"stuck=0x302c:0x2ffff",
         "HSP register 0x302c did not clear: observed 65535",
         {W(0x302C, 0), R(0x302C, 0x2FFFF)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        Device device = open_simulated(c.faults);
        AccessLog log;
        auto r = device.clear_host_sync_marks();
        if (*c.message == '\0') {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), std::string("invalid device data: ") + c.message);
        }
        // This runs for failures too, so each failing case also shows that no register after the
        // stuck one was touched.
        EXPECT_EQ(log.since(), c.accesses);
    }
}

// The third case has both a bad register and a bad mark, and it reports the range error, so the
// range is checked first. The empty log shows that no case reached the device.
TEST(WriteSyncMark, ArgumentsAreCheckedBeforeAnyAccess) {
    Device device = open_simulated();
    AccessLog log;
    struct Case {
        std::uint32_t reg, mark;
        const char* message;
    };
    for (Case c : {Case{0x302C, 0x10000, "HSP mark out of range"},
                   Case{0x3034, 1, "0x3034 is not an HSP synchronization control register"},
                   Case{0x3034, 0x10000, "HSP mark out of range"},
                   Case{0x2068, 0, "0x2068 is not an HSP synchronization control register"}}) {
        auto r = device.write_sync_mark(c.reg, c.mark);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), std::string("invalid device data: ") + c.message);
    }
    EXPECT_TRUE(log.since().empty());
}

// Each write is followed at once by a read of the same register. set_mark goes to 0x302C.
TEST(WriteSyncMark, WritesThenReadsTheRegisterBack) {
    Device device = open_simulated("hold-mark=0x302c,hold-mark=0x3030");
    AccessLog log;
    ASSERT_TRUE(device.write_sync_mark(0x3030, 1));
    ASSERT_TRUE(device.set_mark(0xFFFF));
    EXPECT_THAT(log.since(),
                ElementsAre(W(0x3030, 1), R(0x3030, 1), W(0x302C, 0xFFFF), R(0x302C, 0xFFFF)));
}

// The first and last captured lines show the log fields. The 10 s timeout appears as
// timeout_ms=10000, and register offsets appear in lowercase hex.
TEST(WaitMark, DeviceClearsARaisedMark) {
    Device device = open_initialized();
    CapturedLog captured;
    ASSERT_TRUE(device.set_mark(1));
    ASSERT_TRUE(device.wait_mark(0x302C, 0, 10s));
    EXPECT_EQ(captured.lines.front(),
              "zor_driver waiting for HSP mark register=0x302c expected=0 timeout_ms=10000");
    EXPECT_EQ(captured.lines.back(), "zor_driver observed HSP mark register=0x302c observed=0");
    EXPECT_TRUE(devsim::record().violations.empty());
}

// The access log is started after set_mark, so only the polling reads are counted. More than one
// read shows the loop kept polling until the delayed clear.
TEST(WaitMark, SlowDeviceIsWaitedFor) {
    Device device = open_simulated("delay=20ms");
    ASSERT_TRUE(device.set_mark(3));
    AccessLog log;
    ASSERT_TRUE(device.wait_mark(0x302C, 0, 10s));
    const auto reads = log.since();
    EXPECT_GT(reads.size(), 1u);  // polled until the device answered
    EXPECT_EQ(reads.back(), R(0x302C, 0));
}

// 0x50007 masks to 7, so even a zero timeout succeeds on the single read.
TEST(WaitMark, MarkAlreadyThereTakesOneRead) {
    Device device = open_simulated();
    devsim::set_device_register(0x3030, 0x50007);  // upper half is not part of the mark
    AccessLog log;
    ASSERT_TRUE(device.wait_mark(0x3030, 7, 0s));
    EXPECT_THAT(log.since(), ElementsAre(R(0x3030, 0x50007)));
}

// The held mark keeps reading 1, so the timeout message carries observed 1.
TEST(WaitMark, TimesOutWithWhatItLastSaw) {
    Device device = open_simulated("hold-mark=0x302c");
    ASSERT_TRUE(device.set_mark(1));
    auto r = device.wait_mark(0x302C, 0, 5ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DriverError::Kind::Timeout);
    EXPECT_EQ(r.error().display(), "device timeout: HSP register 0x302c: expected 0, observed 1");
}

// The first handshake completes, but the second mark stays and times out reporting 2. No violation
// is recorded, because mark 2 was written only after mark 1 cleared.
TEST(WaitMark, DeviceStopsAnsweringFromTheHeldMarkOn) {
    Device device = open_initialized("hold-mark=0x302c@2");
    ASSERT_TRUE(device.set_mark(1));
    ASSERT_TRUE(device.wait_mark(0x302C, 0, 10s));
    ASSERT_TRUE(device.set_mark(2));
    auto r = device.wait_mark(0x302C, 0, 5ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "device timeout: HSP register 0x302c: expected 0, observed 2");
    EXPECT_TRUE(devsim::record().violations.empty());
}

// The one read returns 0, which can never equal 65536 after masking. With a zero timeout the wait
// fails after that read.
TEST(WaitMark, ExpectedAboveSixteenBitsNeverMatches) {
    Device device = open_simulated();
    AccessLog log;
    auto r = device.wait_mark(0x302C, 0x10000, 0s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "device timeout: HSP register 0x302c: expected 65536, observed 0");
    EXPECT_THAT(log.since(), ElementsAre(R(0x302C, 0)));
}

// The read of 0x80000 fails, and that error is returned at once despite the 10 s timeout.
TEST(WaitMark, BadRegisterEndsTheWaitAtOnce) {
    Device device = open_simulated();
    auto r = device.wait_mark(0x80000, 0, 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid device data: configuration offset 0x80000");
}

// set_mark does not wait for the device, so writing a second mark while the first is held is left
// to the simulator to flag.
TEST(WaitMark, SimulatorFlagsAMarkRaisedBeforeTheLastWasCleared) {
    Device device = open_initialized("hold-mark=0x302c");
    ASSERT_TRUE(device.set_mark(1));
    ASSERT_TRUE(device.set_mark(2));
    EXPECT_THAT(devsim::record().violations,
                ElementsAre("HSP mark 2 written to 0x302c before mark 1 was cleared"));
}

// With the autoloader idle, a zero timeout needs only one status read.
TEST(WaitAutoloader, IdleAutoloaderTakesOneRead) {
    Device device = open_simulated();
    AccessLog log;
    ASSERT_TRUE(device.wait_autoloader(0s));
    EXPECT_THAT(log.since(), ElementsAre(R(0x2068, 0)));
}

// A direct configuration write starts a run, and afterwards the busy bit 0x100 must read clear.
TEST(WaitAutoloader, WaitsForARunToFinish) {
    Device device = open_simulated("delay=5ms");
    ASSERT_TRUE(device.write_config(0x2068, 0x100100 | 63));
    ASSERT_TRUE(device.wait_autoloader(2s));
    EXPECT_EQ(devsim::device_register(0x2068) & 0x100, 0u);
}

// With the busy fault set, the 1 ms deadline passes and a Timeout error is returned.
TEST(WaitAutoloader, BusyAutoloaderTimesOut) {
    Device device = open_simulated("autoloader-busy");
    auto r = device.wait_autoloader(1ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DriverError::Kind::Timeout);
    EXPECT_EQ(r.error().display(), "device timeout: hardware autoloader");
}

}  // namespace
}  // namespace zor::driver
