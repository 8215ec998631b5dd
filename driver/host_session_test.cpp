#include "driver/host_session.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "driver/device_test_support.h"

namespace zor::driver {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using package::HostCall;
using package::HostExchange;
using ::testing::Each;
using ::testing::ElementsAre;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kAck = 0x3030;
// Bound of the waits in tests that run into a time-out: short, yet long enough that the
// waits meant to succeed do so on a busy machine.
constexpr auto kShortWait = 500ms;

// Page 0 holds the command word at offset 8; pages 1 and 2 carry the data.
//   plain:  two phases; inputs in page 1, outputs in page 2 (24 output bytes, two gaps)
//   stream: inputs and outputs share page 1, two batches each, enough phases for all
//   none:   no slices, no phases
HostExchange exchange() {
    HostExchange x;
    x.startup_mark = 0x5a;
    x.command_page = 0;
    x.command_offset = 8;
    x.pages = {{0, 64}, {1, 8192}, {2, 4096}};
    x.attach_order = {0, 1, 2};
    HostCall plain;
    plain.name = "plain";
    plain.command = 0x01020304;
    plain.phases = 2;
    plain.inputs = {{1, 0, 0, 16}, {1, 100, 16, 8}};
    plain.outputs = {{2, 0, 4, 8}, {2, 64, 20, 4}};
    plain.input_batch_ends = {2};
    plain.output_batch_ends = {2};
    HostCall stream;
    stream.name = "stream";
    stream.command = 7;
    stream.phases = 9;
    stream.inputs = {{1, 0, 0, 8}, {1, 0, 8, 8}};
    stream.outputs = {{1, 0, 0, 8}, {1, 8, 8, 8}};
    stream.input_batch_ends = {1, 2};
    stream.output_batch_ends = {1, 2};
    HostCall none;
    none.name = "none";
    none.command = 9;
    x.calls = {plain, stream, none};
    return x;
}

Bytes counting_bytes(std::size_t n, std::uint8_t first) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

Bytes to_bytes(std::span<const std::uint8_t> s) {
    return {s.begin(), s.end()};
}

// The bytes of page `index` from `offset` on, as the device sees them.
Bytes page_bytes(const HostSession& session, std::uint32_t index, std::size_t offset,
                 std::size_t size) {
    const auto& range = session.pages().at(index);
    const std::uint8_t* p = session.storage().data() + range.offset + offset;
    return {p, p + size};
}

void write_page(HostSession& session, std::uint32_t index, std::size_t offset, const Bytes& b) {
    const auto& range = session.pages().at(index);
    std::memcpy(session.storage().data() + range.offset + offset, b.data(), b.size());
}

HostSession create(Device& device, HostExchange x = exchange()) {
    auto session = HostSession::create(device, std::move(x));
    if (!session) {
        ADD_FAILURE() << session.error().display();
        std::abort();
    }
    return std::move(*session);
}

std::vector<nlohmann::json> requests_named(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& line : devsim::record().request_log) {
        auto entry = nlohmann::json::parse(line);
        if (entry["name"] == name) out.push_back(entry);
    }
    return out;
}

std::string hex_address(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    return buf;
}

// Plays the device's side of the acknowledge register in place of the model's firmware, which
// the fault "hold-mark=0x3030@1" keeps from clearing any acknowledgement itself. Each time
// the host raises 0x3030, `on_ack` runs with the acknowledgement's number (0 for the start
// handshake's, then one per phase), and the register is cleared after it returns.
class ScriptedDevice {
  public:
    explicit ScriptedDevice(std::function<void(unsigned)> on_ack)
        : on_ack_(std::move(on_ack)), thread_([this] { run(); }) {}
    ~ScriptedDevice() {
        stop_ = true;
        thread_.join();
    }
    static constexpr const char* kFaults = "hold-mark=0x3030@1";

  private:
    void run() {
        unsigned acks = 0;
        while (!stop_) {
            if ((devsim::device_register(kAck) & 0xFFFF) != 0) {
                on_ack_(acks++);
                devsim::set_device_register(kAck, 0);
            } else {
                std::this_thread::sleep_for(20us);
            }
        }
    }
    std::function<void(unsigned)> on_ack_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(HostSessionCreate, PagesStartAtPageMultiplesInTableOrder) {
    if (::sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "laid out for 4 KiB pages";
    Device device = open_simulated();
    HostExchange x;
    x.pages = {{7, 100}, {3, 5000}, {9, 4096}};
    HostSession session = create(device, x);
    EXPECT_EQ(session.pages().at(7).offset, 0u);
    EXPECT_EQ(session.pages().at(3).offset, 4096u);
    EXPECT_EQ(session.pages().at(9).offset, 12288u);
    EXPECT_EQ(session.pages().at(3).size, 5000u);
    EXPECT_EQ(session.storage().size(), 16384u);
    EXPECT_THAT(session.storage().bytes(), Each(0));
    EXPECT_TRUE(session.attached_pages().empty());
    EXPECT_THAT(devsim::record().requests, ElementsAre("attach ZOR", "set ZOR ID"));
}

TEST(HostSessionCreate, ARepeatedIndexTakesTheLaterPageAndNoPagesStillGetOneByte) {
    if (::sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "laid out for 4 KiB pages";
    Device device = open_simulated();
    HostExchange repeated;
    repeated.pages = {{1, 10}, {1, 20}};
    HostSession twice = create(device, repeated);
    EXPECT_EQ(twice.pages().size(), 1u);
    EXPECT_EQ(twice.pages().at(1).offset, 4096u);
    EXPECT_EQ(twice.pages().at(1).size, 20u);
    EXPECT_EQ(twice.storage().size(), 4116u);
    HostSession empty = create(device, HostExchange{});
    EXPECT_EQ(empty.storage().size(), 1u);
}

TEST(HostSessionCreate, AnArenaPastTheAddressSpaceIsRefused) {
    Device device = open_simulated();
    HostExchange x;
    x.pages = {{0, 1}, {1, std::numeric_limits<std::uint64_t>::max() - 10}};
    auto session = HostSession::create(device, x);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().display(), "invalid device data: host page arena is too large");
}

TEST(HostSessionStart, HandshakeAttachesEveryPageInAttachOrder) {
    Device device = open_simulated();
    HostExchange x = exchange();
    x.attach_order = {2, 0, 1};
    HostSession session = create(device, x);
    CapturedLog log;
    AccessLog accesses;
    ASSERT_TRUE(session.start());
    EXPECT_THAT(session.attached_pages(), ElementsAre(2, 0, 1));
    EXPECT_THAT(devsim::record().requests,
                ElementsAre("attach ZOR", "set ZOR ID", "detach all host buffers",
                            "attach host buffer", "attach host buffer", "attach host buffer"));
    const auto attached = requests_named("attach host buffer");
    for (std::size_t i = 0; i < 3; ++i) {
        const std::uint32_t index = x.attach_order[i];
        const auto& range = session.pages().at(index);
        EXPECT_EQ(attached[i]["index"], index);
        EXPECT_EQ(attached[i]["size"], range.size);
        EXPECT_EQ(attached[i]["address"], hex_address(session.storage().data() + range.offset));
    }
    // 0x3044 before the mark and before each attachment; the mark, then the acknowledgement.
    std::vector<devsim::Access> writes;
    for (const auto& a : accesses.since())
        if (a.write) writes.push_back(a);
    EXPECT_THAT(writes, ElementsAre(W(0x3044, 2048), W(0x302C, 1), W(0x3044, 2048), W(0x3044, 2048),
                                    W(0x3044, 2048), W(kAck, 1)));
    std::vector<std::string> events;
    for (const auto& line : log.lines)
        if (line.find("HSP mark") == std::string::npos) events.push_back(line);
    EXPECT_THAT(events, ElementsAre("zor_driver starting host exchange session startup_mark=90",
                                    "zor_driver attaching host exchange pages pages=3",
                                    "zor_driver host exchange session started"));
}

TEST(HostSessionStart, WithoutPagesItStillWaitsTwice) {
    Device device = open_simulated();
    HostSession session = create(device, HostExchange{});
    CapturedLog log;
    ASSERT_TRUE(session.start());
    EXPECT_THAT(devsim::record().requests,
                ElementsAre("attach ZOR", "set ZOR ID", "detach all host buffers"));
    std::size_t waits = 0;
    for (const auto& line : log.lines)
        waits += line ==
                 "zor_driver waiting for HSP mark register=0x3030 expected=0 "
                 "timeout_ms=10000";
    EXPECT_EQ(waits, 2u);
}

TEST(HostSessionStart, AMissingPageStopsAttachingThere) {
    Device device = open_simulated();
    HostExchange x = exchange();
    x.attach_order = {0, 5, 1};
    {
        HostSession session = create(device, x);
        auto r = session.start();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "invalid device data: missing host page 5");
        // The page before stays attached until the session goes.
        EXPECT_THAT(session.attached_pages(), ElementsAre(0));
        EXPECT_EQ(requests_named("attach host buffer").size(), 1u);
        auto call = session.invoke("plain", Bytes(24));
        ASSERT_FALSE(call);
        EXPECT_EQ(call.error().display(), "invalid device data: host session not attached");
    }
    const auto detached = requests_named("detach host buffer");
    ASSERT_EQ(detached.size(), 1u);
    EXPECT_EQ(detached[0]["index"], 0);
}

TEST(HostSessionStart, AFailedAttachmentDetachesTheOnesBeforeIt) {
    Device device = open_simulated("fail=attach-host-buffer:EIO@3");
    HostSession session = create(device);
    auto r = session.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), std::string("attach host buffer: ") + std::strerror(EIO));
    EXPECT_TRUE(session.attached_pages().empty());
    EXPECT_THAT(devsim::record().requests,
                ElementsAre("attach ZOR", "set ZOR ID", "detach all host buffers",
                            "attach host buffer", "attach host buffer", "attach host buffer",
                            "detach host buffer", "detach host buffer"));
    const auto detached = requests_named("detach host buffer");
    EXPECT_EQ(detached[0]["index"], 1);
    EXPECT_EQ(detached[1]["index"], 0);
    EXPECT_FALSE(detached[0].contains("errno"));
    EXPECT_FALSE(detached[1].contains("errno"));
}

TEST(HostSessionStart, StartingAgainAttachesAfresh) {
    Device device = open_simulated();
    HostSession session = create(device);
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(session.start());
    EXPECT_THAT(session.attached_pages(), ElementsAre(0, 1, 2));
    ASSERT_TRUE(session.invoke("none", {}));
}

TEST(HostSessionStart, EachTimeOutGivesTheWaitMessageAndLeavesNothingAttached) {
    struct Case {
        const char* what;
        std::string faults;
        bool raised_before;  // the device holds 0x3030 up before the host starts
        std::size_t attached;
    };
    const Case cases[] = {
        {"first wait", "", true, 0},
        {"second wait", "hold-mark=0x3030@1", false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Device device = open_simulated(c.faults);
        {
            HostSession session = create(device);
            session.set_mark_timeout(kShortWait);
            if (c.raised_before) devsim::set_device_register(kAck, 1);
            auto r = session.start();
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), DriverError::Kind::Timeout);
            EXPECT_EQ(r.error().display(),
                      "device timeout: HSP register 0x3030: expected 0, observed 1");
            EXPECT_EQ(session.attached_pages().size(), c.attached);
        }
        EXPECT_EQ(requests_named("attach host buffer").size(),
                  requests_named("detach host buffer").size());
    }
}

TEST(HostSessionInvoke, BeforeStartAndUnknownNames) {
    Device device = open_simulated();
    HostSession session = create(device);
    auto early = session.invoke("plain", Bytes(24));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().display(), "invalid device data: host session not attached");
    ASSERT_TRUE(session.start());
    AccessLog accesses;
    auto unknown = session.invoke("nope", {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "invalid device data: unknown host call nope");
    auto streaming_unknown = session.invoke_streaming_deferred("nope", {});
    ASSERT_FALSE(streaming_unknown);
    EXPECT_EQ(streaming_unknown.error().display(), "invalid device data: unknown host call nope");
    // A name from the command line cannot colour the terminal or start a line of its own.
    auto hostile = session.invoke("\x1b[31mx\nfake=1", {});
    ASSERT_FALSE(hostile);
    EXPECT_EQ(hostile.error().display(),
              "invalid device data: unknown host call \\u{1b}[31mx\\nfake=1");
    EXPECT_TRUE(accesses.since().empty());
}

TEST(HostSessionInvoke, OutputMemoryReservedAheadServesTheCallsNamed) {
    Device device = open_initialized(ScriptedDevice::kFaults);
    HostSession session = create(device);
    AccessLog accesses;
    // Unknown names and calls without output add nothing; the device is not touched.
    const std::vector<std::string> none = {"nope", "none"};
    session.reserve_output(none);
    EXPECT_EQ(session.reserved_output_bytes(), 0u);
    // The largest output of the named calls: plain's 24 bytes over stream's 16.
    const std::vector<std::string> named = {"stream", "nope", "plain"};
    session.reserve_output(named);
    EXPECT_EQ(session.reserved_output_bytes(), 24u);
    EXPECT_TRUE(accesses.since().empty());
    ScriptedDevice scripted([&](unsigned ack) {
        if (ack == 2) write_page(session, 2, 0, counting_bytes(8, 200));
    });
    ASSERT_TRUE(session.start());
    auto output = session.invoke("plain", Bytes(24));
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_EQ(to_bytes(*output), Bytes({0, 0, 0, 0, 200, 201, 202, 203, 204,  205,  206,  207,
                                        0, 0, 0, 0, 0,   0,   0,   0,   0xA5, 0xA5, 0xA5, 0xA5}));
    EXPECT_EQ(session.reserved_output_bytes(), 24u);
    EXPECT_TRUE(devsim::record().violations.empty());
}

TEST(HostSessionInvoke, WithoutPagesNoStartIsNeededToPassTheAttachmentTest) {
    Device device = open_simulated();
    HostExchange x;
    HostCall call;
    call.name = "c";
    x.calls = {call};
    HostSession session = create(device, x);
    auto r = session.invoke("c", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid device data: missing command page");
}

TEST(HostSessionInvoke, PlainCallFillsPoisonsCommandsAndCollects) {
    Device device = open_initialized(ScriptedDevice::kFaults);
    HostSession session = create(device);
    const Bytes input = counting_bytes(24, 1);
    std::vector<std::string> seen;
    ScriptedDevice scripted([&](unsigned ack) {
        if (ack == 1) {  // phase 0: everything is in place before the device is let go
            EXPECT_EQ(page_bytes(session, 0, 8, 4), Bytes({4, 3, 2, 1}));
            EXPECT_EQ(page_bytes(session, 1, 0, 16), Bytes(input.begin(), input.begin() + 16));
            EXPECT_EQ(page_bytes(session, 1, 100, 8), Bytes(input.begin() + 16, input.end()));
            EXPECT_EQ(page_bytes(session, 2, 0, 8), Bytes(8, 0xA5));
            EXPECT_EQ(page_bytes(session, 2, 64, 4), Bytes(4, 0xA5));
            EXPECT_EQ(page_bytes(session, 2, 8, 56), Bytes(56, 0));
        }
        if (ack == 2) write_page(session, 2, 0, counting_bytes(8, 200));  // the second slice: never
    });
    ASSERT_TRUE(session.start());
    CapturedLog log;
    auto output = session.invoke("plain", input);
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_EQ(to_bytes(*output), Bytes({0, 0, 0, 0, 200, 201, 202, 203, 204,  205,  206,  207,
                                        0, 0, 0, 0, 0,   0,   0,   0,   0xA5, 0xA5, 0xA5, 0xA5}));
    std::vector<std::string> events;
    std::size_t waits = 0;
    for (const auto& line : log.lines) {
        if (line.starts_with("zor_driver waiting for HSP mark register=0x3030")) ++waits;
        if (line.find("HSP mark") == std::string::npos) events.push_back(line);
    }
    EXPECT_THAT(events,
                ElementsAre("zor_driver invoking host exchange call call=plain command=16909060 "
                            "phases=2",
                            "zor_driver host exchange call completed call=plain output_bytes=24"));
    // Each phase: wait for the device, acknowledge, wait for it to clear.
    EXPECT_EQ(waits, 4u);
    EXPECT_TRUE(devsim::record().violations.empty());
}

TEST(HostSessionInvoke, ARepeatedCallPoisonsItsOutputAgain) {
    Device device = open_simulated(ScriptedDevice::kFaults);
    HostSession session = create(device);
    std::vector<Bytes> at_phase0;
    ScriptedDevice scripted([&](unsigned ack) {
        if (ack == 1 || ack == 3) at_phase0.push_back(page_bytes(session, 2, 0, 8));
        if (ack == 2) write_page(session, 2, 0, Bytes(8, 0x33));
    });
    ASSERT_TRUE(session.start());
    auto first = session.invoke("plain", Bytes(24));
    ASSERT_TRUE(first);
    EXPECT_EQ(to_bytes(first->subspan(4, 8)), Bytes(8, 0x33));
    auto second = session.invoke("plain", Bytes(24));
    ASSERT_TRUE(second);
    // The device wrote nothing the second time: the stale bytes of the first call stay away.
    EXPECT_EQ(to_bytes(second->subspan(4, 8)), Bytes(8, 0xA5));
    EXPECT_THAT(at_phase0, ElementsAre(Bytes(8, 0xA5), Bytes(8, 0xA5)));
}

TEST(HostSessionInvoke, ACallWithoutPhasesNeverHandsOver) {
    Device device = open_simulated();
    HostExchange x = exchange();
    x.calls[0].phases = 0;
    HostSession session = create(device, x);
    ASSERT_TRUE(session.start());
    AccessLog accesses;
    auto output = session.invoke("plain", Bytes(24));
    ASSERT_TRUE(output);
    EXPECT_TRUE(accesses.since().empty());
    EXPECT_EQ(to_bytes(output->subspan(4, 8)), Bytes(8, 0xA5));
    auto none = session.invoke("none", {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(HostSessionInvoke, TimeOutsInAPhase) {
    struct Case {
        const char* what;
        std::string faults;
        bool raised_before;
        const char* message;
    };
    const Case cases[] = {
        // Start's acknowledgement is the first, phase 0's the second.
        {"device never clears phase 1", "hold-mark=0x3030@3", false,
         "device timeout: host call plain phase 1/2: device timeout: HSP register 0x3030: "
         "expected 0, observed 1"},
        {"device never ready", "", true,
         "device timeout: HSP register 0x3030: expected 0, observed 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Device device = open_simulated(c.faults);
        HostSession session = create(device);
        session.set_mark_timeout(kShortWait);
        ASSERT_TRUE(session.start());
        if (c.raised_before) devsim::set_device_register(kAck, 1);
        auto r = session.invoke("plain", Bytes(24));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), DriverError::Kind::Timeout);
        EXPECT_EQ(r.error().display(), c.message);
        // A failed call leaves the pages attached; the session's end detaches them.
        EXPECT_EQ(session.attached_pages().size(), 3u);
    }
}

// The phase message names the call as every other message does: a name from the package
// cannot colour the terminal or start a line of its own, in either form.
TEST(HostSessionInvoke, PhaseTimeOutEscapesTheCallName) {
    const char* const hostile = "\x1b[31mx\nfake=1";
    struct Case {
        const char* form;
        std::size_t call;
        std::size_t input;
        const char* message;
    };
    const Case cases[] = {
        {"plain", 0, 24,
         "device timeout: host call \\u{1b}[31mx\\nfake=1 phase 1/2: device timeout: HSP "
         "register 0x3030: expected 0, observed 1"},
        {"streaming", 1, 16,
         "device timeout: host call \\u{1b}[31mx\\nfake=1 phase 1/9: device timeout: HSP "
         "register 0x3030: expected 0, observed 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        Device device = open_simulated("hold-mark=0x3030@3");
        HostExchange x = exchange();
        x.calls[c.call].name = hostile;
        HostSession session = create(device, x);
        session.set_mark_timeout(kShortWait);
        ASSERT_TRUE(session.start());
        auto r = session.invoke(hostile, Bytes(c.input));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.message);
    }
}

TEST(HostSessionDrop, DetachesLastAttachedFirst) {
    Device device = open_simulated();
    HostExchange x = exchange();
    x.attach_order = {1, 2, 0};
    {
        HostSession session = create(device, x);
        ASSERT_TRUE(session.start());
        HostSession moved = std::move(session);  // only the new owner detaches
    }
    const auto detached = requests_named("detach host buffer");
    ASSERT_EQ(detached.size(), 3u);
    EXPECT_EQ(detached[0]["index"], 0);
    EXPECT_EQ(detached[1]["index"], 2);
    EXPECT_EQ(detached[2]["index"], 1);
}

// The streaming call of the fixture: input batch k goes into page 1 at phase 2k, output batch
// j is written by the device in phase 2(I + j) + 1 and taken out at phase 2(I + j + 1), where
// I = 2. The device checks what it finds and writes its outputs as the schedule expects.
struct StreamingScript {
    explicit StreamingScript(HostSession& s, std::uint32_t phases) : session(s), last(phases) {}
    void operator()(unsigned ack) {
        if (ack == 0) return;  // start
        const unsigned phase = ack - 1;
        seen.push_back(page_bytes(session, 1, 0, 16));
        if (phase == 5) write_page(session, 1, 0, Bytes(8, 0x50));
        if (phase == 7) write_page(session, 1, 8, Bytes(8, 0x70));
        if (phase == 6 && last == 7) write_page(session, 1, 8, Bytes(8, 0x70));
        // Past the taking out of batch 0 the device scribbles over it; a host that took it
        // later would return the scribble.
        if (phase == 7 || phase == 9) write_page(session, 1, 0, Bytes(8, 0xEE));
    }
    HostSession& session;
    std::uint32_t last;
    std::vector<Bytes> seen;
};

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(HostSessionStreaming, BatchesMoveInTheirEvenPhases) {
    struct Case {
        std::uint32_t phases;
        Bytes output;
    };
    const Case cases[] = {
        {9, concat(Bytes(8, 0x50), Bytes(8, 0x70))},
        // Batch 1 has no phase to leave in: collect takes it after the last one.
        {7, concat(Bytes(8, 0x50), Bytes(8, 0x70))},
        // Even phases past the last output batch move nothing.
        {12, concat(Bytes(8, 0x50), Bytes(8, 0x70))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phases);
        Device device = open_simulated(ScriptedDevice::kFaults);
        HostExchange x = exchange();
        x.calls[1].phases = c.phases;
        HostSession session = create(device, x);
        StreamingScript script(session, c.phases);
        ScriptedDevice scripted([&](unsigned ack) { script(ack); });
        ASSERT_TRUE(session.start());
        CapturedLog log;
        const Bytes input = concat(Bytes(8, 0x0A), Bytes(8, 0x0B));
        auto output = session.invoke("stream", input);
        ASSERT_TRUE(output) << output.error().display();
        EXPECT_EQ(to_bytes(*output), c.output);
        ASSERT_EQ(script.seen.size(), c.phases);
        // Phase 0 sees batch 0 only, phase 2 batch 1 over it.
        EXPECT_EQ(script.seen[0], concat(Bytes(8, 0x0A), Bytes(8, 0)));
        EXPECT_EQ(script.seen[2], concat(Bytes(8, 0x0B), Bytes(8, 0)));
        std::vector<std::string> events;
        for (const auto& line : log.lines)
            if (line.find("HSP mark") == std::string::npos) events.push_back(line);
        EXPECT_THAT(events, ElementsAre("zor_driver invoking streaming host exchange call "
                                        "call=stream command=7 phases=" +
                                        std::to_string(c.phases)));
    }
}

TEST(HostSessionStreaming, CallsTheSchedulesCannotServeAreRefusedBeforeTheCommandWord) {
    struct Case {
        const char* what;
        std::function<void(HostCall&)> change;
        const char* message;
    };
    const Case cases[] = {
        {"three input batches in four phases",
         [](HostCall& c) {
             c.inputs.push_back({1, 0, 16, 8});
             c.input_batch_ends = {1, 2, 3};
             c.phases = 4;
         },
         "invalid device data: streaming host call stream has 4 phases, too few to bring in "
         "its 3 input batches"},
        {"two input batches in no phases", [](HostCall& c) { c.phases = 0; },
         "invalid device data: streaming host call stream has 0 phases, too few to bring in "
         "its 2 input batches"},
        {"two outputs left to collect in one place",
         [](HostCall& c) {
             c.outputs[1].page_offset = 4;
             c.phases = 5;
         },
         "invalid device data: streaming host call stream leaves overlapping output slices to "
         "collect after its 5 phases"},
        {"batch boundaries past the slices",
         [](HostCall& c) {
             c.output_batch_ends = {1, 3};
         },
         "package error: invalid package: host call stream has invalid output batch boundary "
         "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Device device = open_simulated();
        HostExchange x = exchange();
        c.change(x.calls[1]);
        HostSession session = create(device, x);
        ASSERT_TRUE(session.start());
        AccessLog accesses;
        const std::size_t input_length = expected_input_length(x.calls[1]);
        auto r = session.invoke("stream", Bytes(input_length, 1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.message);
        EXPECT_EQ(page_bytes(session, 0, 8, 4), Bytes(4, 0));
        EXPECT_EQ(page_bytes(session, 1, 0, 32), Bytes(32, 0));
        EXPECT_TRUE(accesses.since().empty());
    }
}

TEST(HostSessionStreaming, OverlappingOutputsTakenOutInTheirPhasesAreFine) {
    // The same overlap as above, but every batch leaves in a phase of its own.
    Device device = open_simulated(ScriptedDevice::kFaults);
    HostExchange x = exchange();
    x.calls[1].outputs[1].page_offset = 4;
    HostSession session = create(device, x);
    ScriptedDevice scripted([&](unsigned ack) {
        if (ack == 6) write_page(session, 1, 0, Bytes(8, 0x50));
        if (ack == 8) write_page(session, 1, 4, Bytes(8, 0x70));
    });
    ASSERT_TRUE(session.start());
    auto output = session.invoke("stream", Bytes(16, 1));
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_EQ(to_bytes(*output), concat(Bytes(8, 0x50), Bytes(8, 0x70)));
}

// Slices of one batch that share page bytes are copied in order from one state of the page,
// whether a phase takes the batch or collect does: the same layout gives the same output.
TEST(HostSessionStreaming, OutputsOverlappingWithinOneBatchAreCopiedInOrderEitherWay) {
    struct Case {
        std::uint32_t phases;
        unsigned written_at;  // the acknowledgement after which the batch is in the page
    };
    // Acknowledgement 0 is the start's, k + 1 phase k's; the one batch leaves at phase 6.
    for (const Case c : {Case{5, 5}, Case{7, 6}, Case{9, 6}}) {
        SCOPED_TRACE(c.phases);
        Device device = open_simulated(ScriptedDevice::kFaults);
        HostExchange x = exchange();
        x.calls[1].outputs[1].page_offset = 4;
        x.calls[1].output_batch_ends = {2};
        x.calls[1].phases = c.phases;
        HostSession session = create(device, x);
        ScriptedDevice scripted([&](unsigned ack) {
            if (ack == c.written_at) write_page(session, 1, 0, counting_bytes(12, 0x40));
        });
        ASSERT_TRUE(session.start());
        auto output = session.invoke("stream", Bytes(16, 1));
        ASSERT_TRUE(output) << output.error().display();
        EXPECT_EQ(to_bytes(*output), concat(counting_bytes(8, 0x40), counting_bytes(8, 0x44)));
    }
}

TEST(HostSessionStreaming, WrongInputLengthAndTimeOutNameTheCall) {
    Device device = open_simulated("hold-mark=0x3030@4");
    HostSession session = create(device);
    session.set_mark_timeout(kShortWait);
    ASSERT_TRUE(session.start());
    auto wrong = session.invoke("stream", Bytes(15));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display(), "invalid device data: stream expects 16 bytes");
    auto held = session.invoke("stream", Bytes(16));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().display(),
              "device timeout: host call stream phase 2/9: device timeout: HSP register 0x3030: "
              "expected 0, observed 1");
}

TEST(HostSessionStreaming, APartialOutputDoesNotLeakIntoTheNextCall) {
    Device device = open_simulated(ScriptedDevice::kFaults);
    HostSession session = create(device);
    session.set_mark_timeout(kShortWait);
    std::atomic<bool> stall{true};
    ScriptedDevice scripted([&](unsigned ack) {
        // Phase 8 of the streaming call never ends while `stall` holds.
        while (ack == 9 && stall) std::this_thread::sleep_for(1ms);
        if (ack == 7) write_page(session, 1, 0, Bytes(8, 0x50));
    });
    ASSERT_TRUE(session.start());
    auto stalled = session.invoke("stream", Bytes(16));
    ASSERT_FALSE(stalled);
    stall = false;
    std::this_thread::sleep_for(5ms);
    session.set_mark_timeout(10s);
    auto plain = session.invoke("plain", Bytes(24));
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(plain->size(), 24u);
    EXPECT_EQ(to_bytes(plain->subspan(4, 8)), Bytes(8, 0xA5));
}

}  // namespace
}  // namespace zor::driver
