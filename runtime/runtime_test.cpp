/*
 * Drives the runtime against a simulated device. simulate() sets up the simulation, with a fault
 * string in some tests, and the tests check the requests and register accesses it records, whether
 * the node is still open, and the error chains returned. Helpers build a small bootloader ELF, a
 * configuration image and an application of a given tile count, so each test sets up only what it
 * varies. The tests cover error wrapping, the open sequence and its failures, configuration writes
 * after loading, loader failures, host sessions, and the device surviving moves of its runtime.
 */
#include "runtime/runtime.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "driver/device_test_support.h"
#include "tests/support/helpers.h"
#include "tests/support/yaml_object.h"

namespace zor::runtime {
namespace {

using driver::testing::kNode;
using driver::testing::simulate;
using driver::testing::W;
using ::testing::ElementsAre;

// Builds a 32-bit little-endian executable with one loadable section at `address`. The default is
// where the loader finds its bootloader, and 0x4D000 yields the missing-segment error tested
// below.
std::vector<std::uint8_t> bootloader_elf(std::uint32_t address = 0x4C000) {
    const auto elf = zor::testing::yaml_object(fmt::format(
        "--- !ELF\n"
        "FileHeader: {{ Class: ELFCLASS32, Data: ELFDATA2LSB, Type: ET_EXEC, Machine: 0xF8 }}\n"
        "Sections:\n"
        "  - {{ Name: .boot, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC ], Address: {0:#x}, "
        "Content: \"13050000730000001305000073000000\" }}\n"
        "ProgramHeaders:\n"
        "  - {{ Type: PT_LOAD, VAddr: {0:#x}, FirstSec: .boot, LastSec: .boot }}\n",
        address));
    return {elf.begin(), elf.end()};
}

// The image is an eight-byte magic, a 32-bit write count, then an offset and a value per write;
// two writes make 8 + 4 + 16 = 28 bytes.
std::vector<std::uint8_t> configuration(
    std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> writes) {
    std::vector<std::uint8_t> out = {'Z', 'O', 'R', 'C', 'F', 'G', '1', 0};
    auto put = [&out](std::uint32_t v) {
        // Bytes go out least significant first, so 0x0102 is written as 02 01 00 00.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(static_cast<std::uint32_t>(writes.size()));
    for (auto [offset, value] : writes) {
        put(offset);
        put(value);
    }
    return out;
}

package::Application app_of(std::uint32_t tiles,
                            std::vector<package::DeviceConfigWrite> writes = {}) {
    package::Application app;
    for (std::uint32_t t = 0; t < tiles; ++t) {
        package::TileImage tile{.physical_tile = t, .entry_point = 0x4C010};
        tile.segments.push_back(
            {.address = 0x4C010, .memory_size = 64, .data = std::vector<std::uint8_t>(64, t)});
        app.tiles.push_back(std::move(tile));
    }
    app.device_config_writes = std::move(writes);
    return app;
}

// A failed open records the driver's message and then aborts the whole program, since no test can
// continue without a runtime.
Runtime open_runtime(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> writes = {}) {
    simulate();
    auto runtime = Runtime::open(kNode, configuration(writes));
    if (!runtime) {
        ADD_FAILURE() << runtime.error().display();
        std::abort();
    }
    return std::move(*runtime);
}

using zor::testing::error_chain;

TEST(RuntimeError, WrapsTheDriverErrorAsItsCause) {
    // The implicit conversion lets a DriverError initialize a RuntimeError directly.
    RuntimeError error = driver::DriverError::io("open ZOR device", ENOENT);
    EXPECT_EQ(error.kind(), RuntimeError::Kind::Driver);
    EXPECT_EQ(error.driver_error().kind(), driver::DriverError::Kind::Io);
    // The chain has one entry per cause level: the runtime's text, the driver error's text, then
    // the OS message that driver error carries.
    EXPECT_THAT(error_chain(error),
                ElementsAre(std::string("driver error: open ZOR device: ") + std::strerror(ENOENT),
                            std::string("open ZOR device: ") + std::strerror(ENOENT),
                            std::strerror(ENOENT)));
}

TEST(RuntimeOpen, InitializesThenReplaysTheConfiguration) {
    Runtime runtime = open_runtime({{0x100, 5}, {0x302C, 9}, {0x104, 6}});
    // These requests are the bring-up order the open must keep; any reordering in initialization
    // shows up here.
    EXPECT_THAT(devsim::record().requests,
                ElementsAre("attach ZOR", "set ZOR ID", "stop monitoring",
                            "MPX mailbox transaction", "start monitoring", "accumulate errors",
                            "notify reset", "set secondary ZOR ID"));
    EXPECT_EQ(*runtime.device().read_config(0x100), 5u);
    EXPECT_EQ(*runtime.device().read_config(0x104), 6u);
    // Offset 0x302C is replayed with 9 but is expected to read back 0, unlike the other two
    // offsets.
    EXPECT_EQ(*runtime.device().read_config(0x302C), 0u);
    // Signals were blocked before the node was opened.
    EXPECT_NE(devsim::record().events.front().find("\"signals_blocked\":true"), std::string::npos);
}

TEST(RuntimeOpen, FailuresCloseTheDeviceAndAreDriverErrors) {
    struct Case {
        const char* faults;
        std::vector<std::uint8_t> configuration;
        std::vector<std::string> chain;
    };
    const std::string enoent = std::strerror(ENOENT);
    // Dropping the last byte leaves the image one byte short of whole writes, which the replay
    // rejects as a bad size.
    auto bad_size = configuration({{0x100, 1}});
    bad_size.pop_back();
    // The cases are a failing open, a faulted reset reply, a short image and an offset outside
    // configuration space; only the first has a third chain level, the OS error.
    const Case cases[] = {
        {"open=ENOENT",
         configuration({}),
         {"driver error: open ZOR device: " + enoent, "open ZOR device: " + enoent, enoent}},
        {"mpx-reply=0x4079020e",
         configuration({}),
         {"driver error: invalid device data: unexpected MPX reset response",
          "invalid device data: unexpected MPX reset response"}},
        {"",
         bad_size,
         {"driver error: invalid device data: bad configuration image size",
          "invalid device data: bad configuration image size"}},
        {"",
         configuration({{0x80000, 1}}),
         {"driver error: invalid device data: configuration offset 0x80000",
          "invalid device data: configuration offset 0x80000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chain.front());
        simulate(c.faults);
        auto runtime = Runtime::open(kNode, c.configuration);
        ASSERT_FALSE(runtime);
        EXPECT_EQ(error_chain(runtime.error()), c.chain);
        // The node must be closed after every failure, including those that happen after the
        // device was opened.
        EXPECT_FALSE(devsim::node_open());
        EXPECT_TRUE(devsim::record().violations.empty()) << devsim::record().violations.front();
    }
}

TEST(RuntimeLoad, AppliesTheConfigurationWritesAfterLoading) {
    Runtime runtime = open_runtime();
    driver::testing::AccessLog log;
    auto r = runtime.load(app_of(128, {{0x208, 1}, {0x200, 2}, {0x204, 3}}), bootloader_elf(), 0);
    ASSERT_TRUE(r) << r.error().display();
    // The log was created after the open, so it holds only the accesses made by load.
    const auto accesses = log.since();
    // The configuration writes come last and in the application's order, not sorted by offset:
    // 0x208 before 0x200.
    ASSERT_GE(accesses.size(), 3u);
    EXPECT_THAT(std::vector<devsim::Access>(accesses.end() - 3, accesses.end()),
                ElementsAre(W(0x208, 1), W(0x200, 2), W(0x204, 3)));
}

TEST(RuntimeLoad, AWriteOutsideTheConfigurationSpaceFailsAfterEveryTileIsLoaded) {
    Runtime runtime = open_runtime();
    driver::testing::AccessLog log;
    // With final mark 7, the load writes 7 to 0x302C; finding that access proves every tile was
    // loaded before the failing write.
    auto r = runtime.load(app_of(64, {{0x200, 1}, {0x80000, 2}, {0x204, 3}}), bootloader_elf(), 7);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "driver error: invalid device data: configuration offset 0x80000");
    const auto accesses = log.since();
    // The final mark went out, then the first write; the one after the failure did not.
    std::optional<std::size_t> final_mark;
    // The last match is kept, though any match satisfies the assertion.
    for (std::size_t i = 0; i < accesses.size(); ++i)
        if (accesses[i] == W(0x302C, 7)) final_mark = i;
    ASSERT_TRUE(final_mark);
    // 0x200 is the last access, and 0x204, which comes after the failing offset, was never
    // written.
    EXPECT_EQ(accesses.back(), W(0x200, 1));
    EXPECT_EQ(*runtime.device().read_config(0x204), 0u);
}

TEST(RuntimeLoad, LoaderErrorsComeWrappedAndSkipTheConfigurationWrites) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bootloader;
        std::uint32_t tiles;
        const char* message;
    };
    // 0x4D000 moves the bootloader section away from the expected address, and 65 tiles is not a
    // whole number of loader batches while 64 is.
    const Case cases[] = {
        {"no bootloader segment", bootloader_elf(0x4D000), 64,
         "driver error: invalid device data: missing bootloader segment"},
        {"incomplete batch", bootloader_elf(), 65,
         "driver error: invalid device data: tile count is not complete loader batches"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime runtime = open_runtime();
        driver::testing::AccessLog log;
        auto r = runtime.load(app_of(c.tiles, {{0x200, 1}}), c.bootloader, 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.message);
        EXPECT_EQ(r.error().driver_error().kind(), driver::DriverError::Kind::Invalid);
        // An empty log shows the loader failed before touching the device and the configuration
        // write to 0x200 was skipped.
        EXPECT_TRUE(log.since().empty());
    }
}

TEST(RuntimeHostSession, WorksOnItsOwnCopyOfTheHostTables) {
    Runtime runtime = open_runtime();
    package::Application app = app_of(64);
    app.host_exchange.pages = {{0, 64}, {4, 16}};
    app.host_exchange.attach_order = {4, 0};
    package::HostCall call;
    call.name = "echo";
    call.phases = 1;
    call.inputs = {{4, 0, 0, 8}};
    call.outputs = {{4, 8, 0, 8}};
    call.input_batch_ends = call.output_batch_ends = {1};
    app.host_exchange.calls = {call};
    auto session = runtime.host_session(app);
    ASSERT_TRUE(session) << session.error().display();
    // Clearing the calls after the session exists must not affect it, because the session holds
    // its own copy of the tables.
    app.host_exchange.calls.clear();
    EXPECT_THAT(devsim::record().requests,  // nothing attached before start
                ::testing::Not(::testing::Contains("detach all host buffers")));
    // Pages are attached in attach_order, so page 4 comes before page 0.
    ASSERT_TRUE(session->start());
    EXPECT_THAT(session->attached_pages(), ElementsAre(4, 0));
    // The echo call takes 8 input bytes at offset 0 of page 4 and returns the 8 bytes at offset 8
    // of the same page.
    auto output = session->invoke("echo", std::vector<std::uint8_t>(8, 1));
    ASSERT_TRUE(output) << output.error().display();
    // Nothing on this device writes the page: the poison shows.
    EXPECT_EQ(std::vector<std::uint8_t>(output->begin(), output->end()),
              std::vector<std::uint8_t>(8, 0xA5));
}

TEST(RuntimeHostSession, FailuresAreRuntimeErrors) {
    Runtime runtime = open_runtime();
    package::Application app;
    // The two page sizes add up to nearly 2^64, so creating the session fails at once, before
    // anything is started.
    app.host_exchange.pages = {{0, 1}, {1, std::numeric_limits<std::uint64_t>::max() - 8}};
    auto session = runtime.host_session(app);
    ASSERT_FALSE(session);
    EXPECT_THAT(error_chain(session.error()),
                ElementsAre("driver error: invalid device data: host page arena is too large",
                            "invalid device data: host page arena is too large"));
}

// A session borrows the runtime's device; moving the runtime afterwards must not leave the
// session reaching for the device where the runtime used to be.
TEST(Runtime, ASessionOutlivesAMoveOfItsRuntime) {
    package::Application app = app_of(64);
    app.host_exchange.pages = {{0, 64}};
    app.host_exchange.attach_order = {0};
    std::optional<Runtime> moved;
    Runtime runtime = open_runtime();
    auto session = runtime.host_session(app);
    ASSERT_TRUE(session) << session.error().display();
    // The device's address is taken before the move and compared after it, showing that the device
    // itself did not move.
    const driver::Device* device = &runtime.device();
    moved.emplace(std::move(runtime));
    EXPECT_EQ(&moved->device(), device);
    ASSERT_TRUE(session->start());
    EXPECT_THAT(session->attached_pages(), ElementsAre(0));
}

TEST(Runtime, OwnsTheDeviceUntilDropped) {
    std::optional<Runtime> moved;
    {
        // The moved-from runtime is destroyed at the end of this block; the node stays open
        // because only the moved-to runtime owns the device.
        Runtime runtime = open_runtime();
        moved.emplace(std::move(runtime));
    }
    EXPECT_TRUE(devsim::node_open());
    ASSERT_TRUE(moved->load(app_of(64), bootloader_elf(), 0));
    // Resetting the optional destroys the last owner of the device, and that closes the node.
    moved.reset();
    EXPECT_FALSE(devsim::node_open());
    EXPECT_TRUE(devsim::record().violations.empty()) << devsim::record().violations.front();
}

}  // namespace
}  // namespace zor::runtime
