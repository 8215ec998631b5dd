/*
 * Tests of opening the device, configuration access, the mailbox, request errors, host-buffer
 * attachment, the simulator's own rule checks, signal blocking and read_u32, all run against the
 * simulated device linked into the binary. Each test first configures the simulator through
 * simulate, open_simulated or open_initialized, drives the Device, then inspects devsim::record():
 * its events, requests, request_log, accesses and violations. Configuring fails while an earlier
 * device is still open, so each test depends on its Device being dropped at the end of its scope.
 */
#include "driver/device.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "driver/device_test_support.h"

namespace zor::driver {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// Expected messages are built from the platform's own strerror text rather than fixed strings, so
// they match whatever the C library prints.
std::string os_text(int e) {
    return std::strerror(e);
}

// Takes the value after the 9-character key "event":" up to the next quote in each recorded JSON
// line, so a line holding "event":"open" yields "open".
std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& line : devsim::record().events) {
        auto start = line.find("\"event\":\"") + 9;
        names.push_back(line.substr(start, line.find('"', start) - start));
    }
    return names;
}

// The inner scope drops the Device, so the events show the mapping released before the descriptor
// closes, and the two requests show what a successful open sends.
TEST(DeviceOpen, AttachesAndReleasesMappingBeforeDescriptor) {
    {
        Device device = open_simulated();
        EXPECT_TRUE(devsim::node_open());
        EXPECT_THAT(devsim::record().requests, ElementsAre("attach ZOR", "set ZOR ID"));
    }
    EXPECT_FALSE(devsim::node_open());
    EXPECT_THAT(event_names(), ElementsAre("open", "map", "unmap", "close"));
    // This test thread never blocked its signals; the simulator notices.
    EXPECT_NE(devsim::record().events[0].find(
                  "\"read_write\":true,\"close_on_exec\":true,\"signals_blocked\":false"),
              std::string::npos);
    EXPECT_TRUE(devsim::record().violations.empty());
}

// Each fault stops opening at a different step; the events show only what had been acquired is
// released: a failed open leaves no events, a failed map closes without unmapping, and a failed
// request unmaps and then closes. The requests show how far the sequence got.
TEST(DeviceOpen, EveryFailureReleasesWhatWasOpened) {
    struct Case {
        std::string faults;
        std::string message;
        std::vector<std::string> events;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"open=ENOENT", "open ZOR device: " + os_text(ENOENT), {}, {}},
        {"open=EACCES", "open ZOR device: " + os_text(EACCES), {}, {}},
        {"mmap=ENOMEM", "map configuration BAR: " + os_text(ENOMEM), {"open", "map", "close"}, {}},
        {"fail=attach-zor:EIO",
         "attach ZOR: " + os_text(EIO),
         {"open", "map", "unmap", "close"},
         {"attach ZOR"}},
        {"fail=set-zor-id:ENODEV",
         "set ZOR ID: " + os_text(ENODEV),
         {"open", "map", "unmap", "close"},
         {"attach ZOR", "set ZOR ID"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        // Reconfiguring on every pass works only because the failed open left the node closed,
        // which the check below confirms.
        simulate(c.faults);
        auto device = Device::open(kNode);
        ASSERT_FALSE(device);
        EXPECT_EQ(device.error().kind(), DriverError::Kind::Io);
        EXPECT_EQ(device.error().display(), c.message);
        EXPECT_FALSE(devsim::node_open());
        EXPECT_EQ(event_names(), c.events);
        EXPECT_EQ(devsim::record().requests, c.requests);
        EXPECT_TRUE(devsim::record().violations.empty());
    }
}

// The cause chain ends in the OS error, whose display is the bare strerror text beneath the
// operation prefix.
TEST(DeviceOpen, MissingNodeIsTheSystemsError) {
    simulate();
    auto device = Device::open("/nonexistent/zor-node");
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().display(), "open ZOR device: " + os_text(ENOENT));
    ASSERT_NE(device.error().cause(), nullptr);
    EXPECT_EQ(device.error().cause()->display(), os_text(ENOENT));
}

// A path with an embedded NUL is refused before any system call, so the simulator records no event
// at all.
TEST(DeviceOpen, NulInPathOpensNothing) {
    simulate();
    auto device = Device::open(std::string(kNode) + std::string(1, '\0') + "x");
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().display(), "invalid device data: NUL in path");
    EXPECT_TRUE(devsim::record().events.empty());
}

// 0x7FFFC is the last valid offset; 0x80000 is one past the mapping, 2 is misaligned, and
// 0xFFFFFFFC lies far outside it. Each is refused as Invalid for both read and write, and the
// access log holds only the one valid read.
TEST(DeviceConfig, OffsetsAreCheckedBeforeAnyAccess) {
    Device device = open_simulated();
    devsim::set_device_register(0x7FFFC, 0xCAFE);
    AccessLog log;
    auto last = device.read_config(0x7FFFC);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, 0xCAFEu);
    for (std::uint32_t bad : {0x80000u, 2u, 0xFFFFFFFCu}) {
        auto r = device.read_config(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), DriverError::Kind::Invalid);
        char expected[64];
        std::snprintf(expected, sizeof expected, "invalid device data: configuration offset 0x%x",
                      bad);
        EXPECT_EQ(r.error().display(), expected);
        EXPECT_FALSE(device.write_config(bad, 1));
    }
    EXPECT_THAT(log.since(), ElementsAre(R(0x7FFFC, 0xCAFE)));
}

// No access is merged or served from a cache: two identical writes appear twice, the read goes to
// the device, and the all-ones value reaches register 0 unchanged.
TEST(DeviceConfig, EachCallIsOneAccessInProgramOrder) {
    Device device = open_simulated();
    AccessLog log;
    ASSERT_TRUE(device.write_config(0x100, 7));
    ASSERT_TRUE(device.write_config(0x100, 7));  // repeated writes are not merged
    auto value = device.read_config(0x100);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 7u);
    ASSERT_TRUE(device.write_config(0, 0xFFFFFFFF));
    EXPECT_THAT(log.since(), ElementsAre(W(0x100, 7), W(0x100, 7), R(0x100, 7), W(0, 0xFFFFFFFF)));
    EXPECT_EQ(devsim::device_register(0), 0xFFFFFFFFu);
}

// The simulator is told what to reply; the request log shows the sent words in decimal, where
// 1081606670 is 0x4078020E.
TEST(DeviceMailbox, ReturnsTheReplyWords) {
    Device device = open_simulated("mpx-reply=0x40781234");
    MailboxMessage message;
    message.words = {0x4078020E, 1, 2, 3, 4};
    auto reply = device.mailbox(message);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->words[0], 0x40781234u);
    const auto log = devsim::record().request_log.back();
    EXPECT_NE(log.find("\"sent\":[1081606670,1,2,3,4]"), std::string::npos) << log;
}

TEST(DeviceMailbox, FailureNamesTheTransaction) {
    Device device = open_simulated("fail=mailbox:ETIMEDOUT");
    auto reply = device.mailbox(MailboxMessage{});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), "MPX mailbox transaction: " + os_text(ETIMEDOUT));
}

// An unknown request number fails with ENOTTY; the message uses the caller's name for it, and
// os_error keeps the raw errno.
TEST(DeviceRequests, UnknownRequestIsNotATerminal) {
    Device device = open_simulated();
    auto r = device.ioctl_value(0x0000ED99, 0, "mystery");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "mystery: " + os_text(ENOTTY));
    EXPECT_EQ(r.error().os_error(), ENOTTY);
}

// 1 << 32 bytes does not fit in 32 bits and zero bytes is empty; both are refused without a
// request, so only the two requests made while opening are recorded.
TEST(HostBuffers, SizeChecksComeBeforeTheRequest) {
    Device device = open_simulated();
    std::uint8_t byte = 0;
    auto too_large = device.attach_buffer(0, &byte, std::size_t{1} << 32);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().display(), "invalid device data: host buffer too large");
    auto empty = device.attach_buffer(0, &byte, 0);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "invalid device data: empty host buffer");
    EXPECT_THAT(devsim::record().requests, ElementsAre("attach ZOR", "set ZOR ID"));
}

// The buffer is declared before the attachment, so it is destroyed after it; the attachment's
// detach therefore runs while the memory is still valid. The logged size is the exact 12289 bytes,
// not rounded up to pages, and the detach line carries no errno because it succeeded.
TEST(HostBuffers, AttachmentDetachesItselfBeforeItsBufferGoes) {
    Device device = open_simulated();
    {
        auto buffer = HostBuffer::create(3 * 4096 + 1);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->data()) % 4096, 0u);
        for (auto b : buffer->bytes()) ASSERT_EQ(b, 0);
        auto attachment = BufferAttachment::create(device, 5, buffer->data(), buffer->size());
        ASSERT_TRUE(attachment);
        EXPECT_EQ(attachment->index(), 5u);
        const auto attach = devsim::record().request_log.back();
        EXPECT_NE(attach.find("\"index\":5,\"size\":12289"), std::string::npos) << attach;
    }
    EXPECT_THAT(devsim::record().requests, ElementsAre("attach ZOR", "set ZOR ID",
                                                       "attach host buffer", "detach host buffer"));
    EXPECT_EQ(devsim::record().request_log.back().find("errno"), std::string::npos);
}

// A failed attach yields no attachment object, so no detach request follows.
TEST(HostBuffers, FailedAttachLeavesNothingToDetach) {
    Device device = open_simulated("fail=attach-host-buffer:ENOMEM");
    std::uint8_t bytes[16] = {};
    auto attachment = BufferAttachment::create(device, 0, bytes, sizeof bytes);
    ASSERT_FALSE(attachment);
    EXPECT_EQ(attachment.error().display(), "attach host buffer: " + os_text(ENOMEM));
    EXPECT_THAT(devsim::record().requests,
                ElementsAre("attach ZOR", "set ZOR ID", "attach host buffer"));
}

// detach_all_buffers has already released index 2, so the attachment's destructor still sends its
// detach and gets EINVAL, which a destructor cannot return and does not report.
TEST(HostBuffers, FailedDetachOnDropIsSilent) {
    Device device = open_simulated();
    std::uint8_t bytes[16] = {};
    {
        auto attachment = BufferAttachment::create(device, 2, bytes, sizeof bytes);
        ASSERT_TRUE(attachment);
        ASSERT_TRUE(device.detach_all_buffers());
    }  // the driver no longer knows index 2 and refuses; nothing to report
    const auto last = devsim::record().request_log.back();
    EXPECT_NE(last.find("detach host buffer"), std::string::npos);
    EXPECT_NE(last.find("\"errno\":\"EINVAL\""), std::string::npos);
}

// The @2 suffix makes only the second detach-all fail, as the first call succeeding shows.
TEST(HostBuffers, DetachAllFailureNamesTheRequest) {
    Device device = open_simulated("fail=detach-all-host-buffers:EBUSY@2");
    EXPECT_TRUE(device.detach_all_buffers());
    auto second = device.detach_all_buffers();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "detach all host buffers: " + os_text(EBUSY));
}

// A zero-length mapping is refused with EINVAL, and the message names the allocation step.
TEST(HostBuffers, ZeroSizeIsRefusedByTheMapping) {
    auto buffer = HostBuffer::create(0);
    ASSERT_FALSE(buffer);
    EXPECT_EQ(buffer.error().display(), "allocate pinned host buffer: " + os_text(EINVAL));
}

// attach_buffer does not detach on its own, so closing with index 3 attached is flagged.
// open_initialized keeps the violation list free of initialization complaints, and the buffer
// outlives the device.
TEST(Simulator, FlagsAnAttachmentLeftAtClose) {
    auto buffer = HostBuffer::create(64);
    ASSERT_TRUE(buffer);
    {
        Device device = open_initialized();
        ASSERT_TRUE(device.attach_buffer(3, buffer->data(), buffer->size()));
    }
    EXPECT_THAT(devsim::record().violations, ElementsAre("host buffer 3 still attached at close"));
}

// The simulator records ordering violations but still lets each call succeed: notify reset and
// start monitoring without a preceding MPX reset, and an MPX reset sent while monitoring runs.
TEST(Simulator, FlagsRequestsOutOfOrder) {
    Device device = open_simulated();
    ASSERT_TRUE(device.ioctl_value(request::notify_reset, 0, "notify reset"));
    ASSERT_TRUE(device.ioctl_value(request::start_monitoring, 0, "start monitoring"));
    MailboxMessage reset;
    reset.words[0] = 0x4078020E;
    ASSERT_TRUE(device.mailbox(reset));  // monitoring was never stopped
    EXPECT_THAT(devsim::record().violations, ElementsAre("notify reset without an MPX reset",
                                                         "start monitoring without an MPX reset",
                                                         "MPX reset while monitoring is running"));
}

// Only a shared, read-write mapping of exactly kConfigBytes at offset 0 is accepted; each variant
// here differs in one property and gets EINVAL. errno is cleared first so a stale value cannot
// pass.
TEST(Simulator, DriverMapsOnlyTheWholeConfigurationSpace) {
    Device device = open_simulated();
    struct Case {
        std::size_t length;
        off_t offset;
        int flags;
    };
    for (Case c : {Case{4096, 0, MAP_SHARED}, Case{kConfigBytes, 4096, MAP_SHARED},
                   Case{kConfigBytes, 0, MAP_PRIVATE}, Case{kConfigBytes + 4096, 0, MAP_SHARED}}) {
        errno = 0;
        void* p = ::mmap(nullptr, c.length, PROT_READ | PROT_WRITE, c.flags, device.fd(), c.offset);
        EXPECT_EQ(p, MAP_FAILED);
        EXPECT_EQ(errno, EINVAL);
    }
    // The device's own mapping is already there: a second one is refused too.
    EXPECT_EQ(::mmap(nullptr, kConfigBytes, PROT_READ | PROT_WRITE, MAP_SHARED, device.fd(), 0),
              MAP_FAILED);
    EXPECT_EQ(errno, EBUSY);
}

// With record_dir set, the simulator writes its JSON-lines files when the node closes, into a
// directory named with this process's id. Sequence numbers are shared across files: the write is
// 5, the violation 6 and the read 7, and 1026 is 0x402 in decimal. The four events are open, map,
// unmap and close.
TEST(Simulator, RecordsWhatItSawWhenTheNodeCloses) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("zor-devsim-record-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    devsim::Config config;
    config.node = kNode;
    config.record_dir = dir.string();
    ASSERT_TRUE(devsim::configure(config));
    {
        auto device = Device::open(kNode);
        ASSERT_TRUE(device);
        ASSERT_TRUE(device->write_config(0x2000, 0x402));
        ASSERT_TRUE(device->read_config(0x2000));
        EXPECT_FALSE(std::filesystem::exists(dir / "registers.jsonl"));  // written at close
    }
    auto lines = [&dir](const char* name) {
        std::ifstream in(dir / name);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    // The device was never initialized: its first access says so, in the sequence.
    EXPECT_THAT(lines("registers.jsonl"),
                ElementsAre(R"({"seq":5,"access":"write","offset":"0x2000","value":1026})",
                            R"({"seq":7,"access":"read","offset":"0x2000","value":1026})"));
    const auto requests = lines("requests.jsonl");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].find(R"("request":"0xc008ed0e","name":"set ZOR ID","argument":0)"),
              std::string::npos);
    EXPECT_EQ(lines("events.jsonl").size(), 4u);
    const auto violations = lines("violations.jsonl");
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_TRUE(violations[0].starts_with(R"({"seq":6,"rule":"initialization-incomplete")"))
        << violations[0];
    EXPECT_TRUE(std::filesystem::exists(dir / "violations.jsonl"));
    std::filesystem::remove_all(dir);
}

// The threadsafe style re-runs this body in a child process. The child makes a 16-bit store, which
// the simulator cannot emulate; it records the violation and ends the process. The empty pattern
// accepts any output, and the parent then reads the record the child left behind.
TEST(SimulatorDeathTest, AccessItCannotPerformIsRecordedBeforeTheProcessEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fixed name: the death test's child runs this body again, under a pid of its own.
    const auto dir = std::filesystem::temp_directory_path() / "zor-devsim-unemulable-access";
    std::filesystem::remove_all(dir);
    devsim::Config config;
    config.node = kNode;
    config.record_dir = dir.string();
    ASSERT_TRUE(devsim::configure(config));
    EXPECT_DEATH(
        {
            int fd = ::open(kNode, O_RDWR | O_CLOEXEC);
            void* space = ::mmap(nullptr, kConfigBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            // A 16-bit store: no register takes half a word.
            *reinterpret_cast<volatile std::uint16_t*>(static_cast<char*>(space) + 0x100) = 1;
        },
        "");
    std::ifstream in(dir / "violations.jsonl");
    std::string line;
    std::getline(in, line);
    EXPECT_NE(
        line.find("configuration access that is not one aligned 32-bit load or store at 0x100"),
        std::string::npos)
        << line;
    std::filesystem::remove_all(dir);
}

// pthread_sigmask with a null set only reads the current mask, so after captures what the call
// left blocked on that thread.
TEST(Signals, BlockedForTheCallingThread) {
    // On a thread of its own: the mask stays blocked for the rest of that thread's life.
    sigset_t after;
    bool ok = false;
    std::thread([&] {
        ok = block_device_interrupt_signals().has_value();
        pthread_sigmask(SIG_BLOCK, nullptr, &after);
    }).join();
    ASSERT_TRUE(ok);
    for (int s :
         {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM, SIGIO, SIGRTMIN, SIGRTMAX})
        EXPECT_TRUE(sigismember(&after, s)) << s;
}

// Bytes are assembled low byte first: offset 0 gives 0x12345678 and offset 1 gives 0xFF123456.
// Offsets 2, 5 and 6 run past the five bytes, and SIZE_MAX must be refused rather than wrap
// around, all as truncated data.
TEST(ReadU32, LittleEndianWithinBounds) {
    const std::uint8_t bytes[] = {0x78, 0x56, 0x34, 0x12, 0xFF};
    EXPECT_EQ(read_u32(bytes, 0).value(), 0x12345678u);
    EXPECT_EQ(read_u32(bytes, 1).value(), 0xFF123456u);
    for (std::size_t offset : {std::size_t{2}, std::size_t{5}, std::size_t{6}, SIZE_MAX}) {
        auto r = read_u32(bytes, offset);
        ASSERT_FALSE(r) << offset;
        EXPECT_EQ(r.error().display(), "invalid device data: truncated data");
    }
}

}  // namespace
}  // namespace zor::driver
