// The driver side of the device model: requests, their arguments, attachments and the record.

#include "devsim/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "devsim/host_test_support.h"

namespace zor::devsim {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every request that reads a host pointer answers EFAULT when the pointer, or memory it leads to,
// is unmapped. The node stays open after all of them.
TEST(Requests, BadArgumentPointersAreAnsweredWithEfault) {
    TestHost host;
    // An address no program maps: the kernel's copy from it fails.
    const unsigned long bad = 0x10;
    std::uint32_t message[5] = {0x4078020E, 0, 0, 0, 0};
    std::uint32_t reply[5] = {};
    // The mailbox argument holds two pointers, message then reply. The first array spoils the
    // message pointer and the second spoils the reply pointer, which is reached only after the
    // message has been read.
    const std::uint64_t bad_sent[2] = {bad, reinterpret_cast<std::uint64_t>(reply)};
    const std::uint64_t bad_received[2] = {reinterpret_cast<std::uint64_t>(message), bad};
    // Same 16-byte layout the attach request reads (index, size, address). The size is nonzero, so
    // the address alone makes it fail the usability test.
    struct {
        std::uint32_t index, size;
        std::uint64_t address;
    } unmapped_record{0, 4096, bad};
    struct Case {
        const char* name;
        unsigned long request, argument;
        int error;
    };
    // A zero argument to set secondary ZOR ID is an unreadable pointer too, so it is EFAULT rather
    // than EINVAL.
    const Case cases[] = {
        {"mailbox argument", kMailbox, bad, EFAULT},
        {"mailbox message", kMailbox, reinterpret_cast<unsigned long>(bad_sent), EFAULT},
        {"mailbox reply", kMailbox, reinterpret_cast<unsigned long>(bad_received), EFAULT},
        {"attach record", kAttachBuffer, bad, EFAULT},
        {"attached memory", kAttachBuffer, reinterpret_cast<unsigned long>(&unmapped_record),
         EFAULT},
        {"secondary id", kSetSecondaryId, bad, EFAULT},
        {"null secondary id", kSetSecondaryId, 0, EFAULT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host.request(c.request, c.argument), c.error);
    }
    EXPECT_TRUE(node_open());
}

TEST(Attachments, MemoryThatIsNotUsableCannotBeAttached) {
    TestHost host;
    const long page = sysconf(_SC_PAGESIZE);
    auto* area = static_cast<std::uint8_t*>(
        ::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    area[0] = 0x5A;
    ::munmap(area + page, page);  // a hole in the middle
    // Three pages starting at the area span the unmapped middle page, so the range is refused
    // before any index is taken.
    EXPECT_EQ(host.attach(1, area, static_cast<std::uint32_t>(3 * page)), EFAULT);
    EXPECT_EQ(host.attach(1, area + 2 * page, 1), 0);  // the last page alone is fine
    ::mprotect(area, page, PROT_READ);
    // A read-only page is refused because the device must be able to write it.
    EXPECT_EQ(host.attach(2, area, 16), EFAULT);  // the device writes host pages too
    EXPECT_EQ(area[0], 0x5A);                     // probing changed nothing
    // A size of 0 is refused with EINVAL before the memory is looked at.
    EXPECT_EQ(host.attach(3, area + 2 * page, 0), EINVAL);
    // Index 1 still holds the last page from the earlier successful attach, so the duplicate is
    // EBUSY.
    EXPECT_EQ(host.attach(1, area + 2 * page, 8), EBUSY);
    EXPECT_EQ(host.detach(1), 0);
    ::munmap(area, page);
    ::munmap(area + 2 * page, page);
    host.close();
    // Only the buffer at index 1 was ever attached, and it was detached before its page was
    // unmapped, so no unmap or mprotect here is reported.
    EXPECT_THAT(record().violations, IsEmpty());
}

// Unmapping attached memory is reported but not refused, and the later detach still succeeds.
TEST(Attachments, UnmappingAnAttachedBufferIsAViolation) {
    TestHost host;
    auto* area = static_cast<std::uint8_t*>(
        ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_EQ(host.attach(4, area, 8192), 0);
    ::munmap(area, 8192);
    EXPECT_EQ(host.detach(4), 0);
    host.close();
    EXPECT_THAT(record().violations, ElementsAre("host buffer 4 unmapped while attached"));
}

// The order of release shows in the sequence numbers: detach request, then the unmap.
TEST(Record, OneSequenceAcrossAccessesRequestsAndEvents) {
    // Bringup::ZorId opens, maps and issues attach ZOR and set ZOR ID but none of the six
    // initialization requests. This is why the first write and the attachment each add violations.
    TestHost host("", "", Bringup::ZorId);
    auto* area = static_cast<std::uint8_t*>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    host.write(0x100, 1);
    ASSERT_EQ(host.attach(0, area, 4096), 0);
    host.read(0x100);
    ASSERT_EQ(host.detach(0), 0);
    ::munmap(area, 4096);
    host.close();
    const Record r = record();
    std::vector<std::pair<std::uint64_t, std::string>> all;
    for (const auto& a : r.accesses) all.emplace_back(a.seq, a.write ? "write" : "read");
    for (const auto& line : r.request_log) {
        auto j = nlohmann::json::parse(line);
        all.emplace_back(j["seq"], j["name"]);
    }
    for (const auto& line : r.events) {
        auto j = nlohmann::json::parse(line);
        all.emplace_back(j["seq"], j["event"]);
    }
    // This host never initialized the device: the first access and the attachment say so.
    for (const auto& line : r.violation_log) {
        auto j = nlohmann::json::parse(line);
        all.emplace_back(j["seq"], j["rule"]);
    }
    // The pairs sort by seq first, and the numbers are unique, so the names never decide the
    // order.
    std::sort(all.begin(), all.end());
    std::vector<std::string> order;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Sequence numbers start at 1 per session and are shared by all four logs, so the sorted
        // list must read 1, 2, 3 and so on with no gaps.
        EXPECT_EQ(all[i].first, i + 1);  // no number used twice or skipped
        order.push_back(all[i].second);
    }
    EXPECT_THAT(order, ElementsAre("open", "map", "attach ZOR", "set ZOR ID", "write",
                                   "initialization-incomplete", "hsp-cleared-after-replay",
                                   "attach host buffer", "read", "detach host buffer",
                                   "unmap host buffer", "unmap", "close"));
}

// Raw open and mapping with no requests at all. Both the read and the write are flagged for the
// missing set ZOR ID. The incomplete initialization is named only once, for its first missing
// step, because that check runs once per session.
TEST(Record, AccessesBeforeSetZorIdAreViolations) {
    ASSERT_TRUE(configure(config_with("")));
    int fd = ::open(kNode, O_RDWR | O_CLOEXEC);
    void* space = ::mmap(nullptr, kConfigBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    auto* regs = static_cast<volatile std::uint32_t*>(space);
    (void)regs[0x100 / 4];
    regs[0x104 / 4] = 1;
    ::munmap(space, kConfigBytes);
    ::close(fd);
    EXPECT_THAT(record().violations,
                ElementsAre("configuration access before set ZOR ID",
                            "configuration access before stop monitoring of the initialization",
                            "configuration access before set ZOR ID"));
}

// Each case issues the initialization steps in the listed order and expects only the first skip to
// be reported. For 0, 1, 3 the MPX reset has already raised progress to 2, so accumulate errors
// (index 3) is flagged as coming before start monitoring.
TEST(Requests, InitializationIsCheckedInOrder) {
    Initialization init;
    struct Case {
        std::vector<int> order;  // indexes into init.steps
        std::vector<std::string> violations;
    };
    const Case cases[] = {
        {{0, 1, 2, 3, 4, 5}, {}},
        {{0, 1, 2, 4, 5}, {"notify reset before accumulate errors"}},
        {{0, 1, 2, 3, 5}, {"set secondary ZOR ID before notify reset"}},
        {{0, 1, 2, 5, 3, 4}, {"set secondary ZOR ID before accumulate errors"}},
        {{0, 1, 3, 2, 4, 5}, {"accumulate errors before start monitoring"}},
        {{0, 3, 1, 2, 4, 5}, {"accumulate errors before MPX reset"}},
    };
    for (const auto& c : cases) {
        TestHost host("", "", Bringup::ZorId);
        for (int i : c.order) ASSERT_EQ(host.request(init.steps[i].first, init.steps[i].second), 0);
        // No mpx_reply fault is configured, so the mailbox reply echoes the request word.
        EXPECT_EQ(init.reply[0], 0x4078020Eu);
        EXPECT_EQ(record().violations, c.violations);
    }
}

// Failures are keyed by request and by use number, counted per request from 1 in each session. An
// injected failure skips the request entirely, so nothing is attached or detached by it.
TEST(Faults, AFailureAtTheNthUseLeavesTheOthersAlone) {
    TestHost host("fail=attach-host-buffer:ENOSPC@2,fail=detach-host-buffer:EIO@1");
    const long page = sysconf(_SC_PAGESIZE);
    auto* bytes = static_cast<std::uint8_t*>(
        ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(bytes, MAP_FAILED);
    EXPECT_EQ(host.attach(0, bytes, 16), 0);
    EXPECT_EQ(host.attach(1, bytes + page, 16), ENOSPC);
    EXPECT_EQ(host.attach(1, bytes + page, 16), 0);  // the third use is healthy again
    // The first detach is use 1 of that request, so it gets EIO while the attachment stays.
    EXPECT_EQ(host.detach(0), EIO);
    EXPECT_EQ(host.detach(0), 0);  // the failed detach left the attachment in place
    EXPECT_EQ(host.detach(1), 0);
    ::munmap(bytes, 2 * page);
    host.close();
    EXPECT_THAT(record().violations, IsEmpty());
}

// Polls `offset` until its mark half is 0, for at most five seconds.
std::uint32_t poll_clear(TestHost& host, std::uint32_t offset) {
    // Up to 50000 reads 100 µs apart, which gives the five seconds.
    std::uint32_t seen = host.read(offset);
    for (int i = 0; i < 50000 && (seen & 0xFFFF) != 0; ++i) {
        usleep(100);
        seen = host.read(offset);
    }
    return seen;
}

TEST(Faults, DelayedDeviceFinishesWhenTheHostLooksAfterTheDelay) {
    TestHost host("delay=300ms");
    // The mark reads back unchanged because the 300 ms delay has not passed.
    EXPECT_EQ(host.mark(0x302C, 3), 3u);  // read back long before the device is done
    EXPECT_EQ(poll_clear(host, 0x302C), 0u);
}

// A slow device clears during the host's wait; the raise comes after the wait has seen it.
TEST(Faults, RaiseFollowsTheWaitThatSawTheClear) {
    TestHost host("delay=5ms,raise=0x302c:9@2");
    for (int mark = 1; mark <= 2; ++mark) {
        host.mark(0x302C, 1);
        EXPECT_EQ(poll_clear(host, 0x302C), 0u);
    }
    // The raise configured for the second mark shows only after the loop has seen that mark
    // cleared.
    EXPECT_EQ(host.read(0x302C), 9u);
    EXPECT_EQ(events_named("register raised").size(), 1u);
}

}  // namespace
}  // namespace zor::devsim
