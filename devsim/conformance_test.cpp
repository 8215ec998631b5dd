// The device as the host's checker: a host that follows the protocol from load to close, and
// the same host broken in one step per row. Each row names the rule the device must record and
// when it can first tell; the unbroken host must leave no violation at all.

#include <capnp/message.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "devsim/host_test_support.h"
#include "package/package_test_support.h"
#include "tests/support/run_cli.h"

namespace zor::devsim {
namespace {

using namespace testing;
using ::testing::IsEmpty;

constexpr std::uint32_t kMark = 0x302C;
constexpr std::uint32_t kAck = 0x3030;
constexpr std::uint32_t kStartupMark = 3;
constexpr std::size_t kTransport = 0x2842000;
constexpr std::uint32_t kTiles = 64;
constexpr std::size_t kTileBytes = 64;  // each tile's one segment at 0x4C010
// The package's device configuration writes: offset, value.
constexpr std::uint32_t kConfigWrites[2][2] = {{0x4100, 0x11}, {0x4104, 0x22}};

// Every way the host below can go wrong, one at a time.
enum class Break {
    None,
    NoAckClear,          // 0x3030 not cleared after the configuration replay
    ConfigWriteOrder,    // the package's two configuration writes made in reverse order
    PostedWords,         // 33 bootloader words without a status read
    AutoloaderWait,      // the second zone programmed while the first run is busy
    BatchMark,           // the batch raised with mark 2
    DescriptorLeftover,  // a byte after the last descriptor
    FrameLeftover,       // a byte after the last frame
    TileImage,           // one payload byte differs from the package's tile
    SentinelMark,        // the sentinel raised with mark 7
    SkipSentinel,        // the final mark (1) where the sentinel belongs
    NoBlockRestore,      // the exchange blocks left parked
    NoCcsrRestore,       // the CCSR left parked
    FinalMark,           // final mark 5, not the package's startup mark
    LoadCutShort,        // nothing after the batch; no session
    NoLimitAtStart,      // no 0x3044 write before the start mark
    StartMark,           // the session started with mark 2
    PagesBeforeStart,    // pages attached before the start mark
    NoDetachAll,         // pages attached without detaching all host buffers first
    NoLimitBeforePage,   // no 0x3044 write before the second page
    AttachOrder,         // pages attached in table order, not attach order
    AckValue,            // a phase acknowledged with 2
    NoPoison,            // the output slice not poisoned
    TooFewAcks,          // the plain call gets one of its two acknowledgements
    ExtraAck,            // one acknowledgement more after the plain call
    CallCutShort,        // the last call gets one of its two acknowledgements
    HugeOutput,          // a call whose output reaches past 2^40 bytes
};

// The package: 64 tiles with 64 bytes each at 0x4C010, and the host tables the calls use.
//   pages 1 (command word at 8, no slice), 2 (inputs), 3 (outputs); attached 2, 1, 3
//   plain  command 7, 2 phases: 32 input bytes in page 2, 16 output bytes in page 3
//   stream command 9, 5 phases: input and output share page 2 (one batch each)
//   huge   command 13, 1 phase: 16 output bytes at output offset 2^40
std::string write_package() {
    capnp::MallocMessageBuilder message;
    auto app = package::fixture::valid_package(message);
    auto tiles = app.initTiles(kTiles);
    for (std::uint32_t t = 0; t < kTiles; ++t) {
        tiles[t].setPhysicalTile(t);
        tiles[t].setEntryPoint(0x4C010);
        auto segment = tiles[t].initSegments(1)[0];
        segment.setAddress(0x4C010);
        segment.setMemorySize(kTileBytes);
        auto data = segment.initData(kTileBytes);
        for (std::size_t i = 0; i < kTileBytes; ++i) data[i] = static_cast<std::uint8_t>(t + i);
    }
    auto writes = app.initDeviceConfigWrites(2);
    for (unsigned i = 0; i < 2; ++i) {
        writes[i].setOffset(kConfigWrites[i][0]);
        writes[i].setValue(kConfigWrites[i][1]);
    }
    auto hx = app.initHostExchange();
    hx.setStartupMark(kStartupMark);
    hx.setCommandPage(1);
    hx.setCommandOffset(8);
    auto pages = hx.initPages(3);
    for (unsigned i = 0; i < 3; ++i) {
        pages[i].setIndex(i + 1);
        pages[i].setSize(4096);
    }
    auto order = hx.initAttachOrder(3);
    order.set(0, 2);
    order.set(1, 1);
    order.set(2, 3);
    auto calls = hx.initCalls(3);
    auto slice = [](auto s, std::uint32_t page, std::uint64_t page_offset,
                    std::uint64_t file_offset, std::uint64_t size) {
        s.setPage(page);
        s.setPageOffset(page_offset);
        s.setFileOffset(file_offset);
        s.setSize(size);
    };
    calls[0].setName("plain");
    calls[0].setCommand(7);
    calls[0].setPhases(2);
    slice(calls[0].initInputs(1)[0], 2, 0, 0, 32);
    slice(calls[0].initOutputs(1)[0], 3, 0, 0, 16);
    calls[0].initInputBatchEnds(1).set(0, 1);
    calls[0].initOutputBatchEnds(1).set(0, 1);
    calls[1].setName("stream");
    calls[1].setCommand(9);
    calls[1].setPhases(5);
    slice(calls[1].initInputs(1)[0], 2, 0, 0, 32);
    slice(calls[1].initOutputs(1)[0], 2, 0, 0, 32);
    calls[1].initInputBatchEnds(1).set(0, 1);
    calls[1].initOutputBatchEnds(1).set(0, 1);
    calls[2].setName("huge");
    calls[2].setCommand(13);
    calls[2].setPhases(1);
    slice(calls[2].initOutputs(1)[0], 3, 0, std::uint64_t{1} << 40, 16);
    calls[2].initOutputBatchEnds(1).set(0, 1);
    const std::string path = zor::testing::temp_dir() + "/conformance.pkg";
    zor::testing::write_file(path, package::fixture::bytes_of(message));
    return path;
}

std::uint32_t xb_address(unsigned i) {
    return (i < 8 ? 0x5404u : 0x19804u) + 0x400u * i;
}
std::uint32_t xb_control(std::uint32_t id) {
    return 2 | id << 3 | id << 9 | id << 15 | id << 21;
}

// The host, step by step as the protocol has it, with `broken` taking one step wrong.
class KitHost {
  public:
    KitHost(TestHost& host, Break broken) : host_(host), broken_(broken) {
        transport_ = map(kTransport);
        arena_ = map(3 * 4096);
    }
    ~KitHost() {
        ::munmap(transport_, kTransport);
        ::munmap(arena_, 3 * 4096);
    }

    void run() {
        initialize();
        load();
        if (broken_ == Break::LoadCutShort) return;
        start_session();
        if (broken_ == Break::HugeOutput) {
            command(13);
            std::memset(page(3), 0xA5, 16);
            phase();
        }
        plain(broken_ == Break::TooFewAcks ? 1 : 2);
        if (broken_ == Break::ExtraAck) phase();
        stream();
        if (broken_ == Break::CallCutShort) plain(1);
        for (std::uint32_t index : {3u, 1u, 2u}) host_.detach(index);
    }

  private:
    static std::uint8_t* map(std::size_t size) {
        return static_cast<std::uint8_t*>(
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    std::uint8_t* page(std::uint32_t index) { return arena_ + 4096 * (index - 1); }
    void put32(std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, 4); }

    void initialize() {
        testing::Initialization init;
        for (const auto& [number, argument] : init.steps)
            ASSERT_EQ(host_.request(number, argument), 0);
        // The configuration replay: a captured register or two, then both HSP registers cleared.
        host_.write(0x2000, 0x400);
        host_.write(0x3044, 2048);
        for (std::uint32_t hsp : {kMark, kAck}) {
            if (broken_ == Break::NoAckClear && hsp == kAck) break;
            host_.write(hsp, 0);
            host_.read(hsp);
        }
    }
    void wait_autoloader() {
        for (int i = 0; i < 3 && (host_.read(0x2068) & 0x100); ++i) {
        }
    }
    void program() {
        host_.write(0x2068, 0);
        for (std::uint32_t i = 0; i < 256; ++i) {  // 1 KiB of bootloader
            host_.write(0x2070, 0xB0000000 | i);
            if (i % 32 == 31 && !(broken_ == Break::PostedWords && i == 31)) host_.read(0x2068);
        }
        host_.write(0x206C, 1 << 10 | 0x2000000);
        host_.write(0x2068, 63 | 0x100100);
        if (broken_ != Break::AutoloaderWait) wait_autoloader();
        host_.write(0x206C, 1 | 0x209C000);
        host_.write(0x2068, (kTiles - 1) << 9 | 0x100 | 63);
        wait_autoloader();
        host_.write(0x3044, 2048);
    }
    void fill_batch() {
        std::memset(transport_, 0, kTransport);
        std::size_t cursor = 4096;
        for (std::uint32_t slot = 0; slot < kTiles; ++slot) {
            put32(transport_ + 8 * slot, static_cast<std::uint32_t>(cursor));
            put32(transport_ + 8 * slot + 4, 17);  // 16692 bytes in 992-byte frames
            for (std::uint32_t f = 0; f < 17; ++f) {
                std::uint8_t* frame = transport_ + cursor + 1024 * f;
                put32(frame, f);
                put32(frame + 4, slot);
                put32(frame + 8, f == 16 ? 0x08000000 : 0);
                if (f == 0)
                    for (std::size_t i = 0; i < kTileBytes; ++i)
                        frame[16 + i] = static_cast<std::uint8_t>(slot + i);
                std::memset(frame + 1008, 0xFF, 16);
            }
            cursor += 17 * 1024;
        }
        if (broken_ == Break::DescriptorLeftover) transport_[600] = 1;
        if (broken_ == Break::FrameLeftover) transport_[kTransport - 1] = 1;
        if (broken_ == Break::TileImage) transport_[4096 + 17 * 1024 * 5 + 16 + 3] ^= 1;
    }
    void handshake(std::uint32_t mark) {
        host_.mark(kMark, mark);
        host_.wait_clear(kMark);
    }
    void load() {
        program();
        ASSERT_EQ(host_.attach(0, transport_, kTransport), 0);
        const std::uint32_t ccsr = host_.read(0x2000);
        for (unsigned i = 0; i < 16; ++i) host_.write(xb_address(i), xb_control(63));
        host_.write(0x2000, ccsr & ~0x402u);
        host_.read(0x2000);
        for (unsigned i = 0; i < 8; ++i) host_.write(xb_address(i), xb_control(0));
        fill_batch();
        handshake(broken_ == Break::BatchMark ? 2 : 1);
        if (broken_ != Break::LoadCutShort) {
            std::memset(transport_, 0xFF, kTransport);
            host_.wait_clear(kMark);
            if (broken_ != Break::SkipSentinel) handshake(broken_ == Break::SentinelMark ? 7 : 1);
            const std::uint32_t final_mark = broken_ == Break::SkipSentinel ? 1
                                             : broken_ == Break::FinalMark  ? 5
                                                                            : kStartupMark;
            handshake(final_mark);
        }
        for (unsigned i = 0; i < 16 && broken_ != Break::NoBlockRestore; ++i)
            host_.write(xb_address(i), xb_control(i >> 3));
        if (broken_ != Break::NoCcsrRestore) {
            host_.write(0x2000, ccsr);
            host_.read(0x2000);
        }
        host_.detach(0);
        if (broken_ == Break::LoadCutShort) return;
        for (unsigned i = 0; i < 2; ++i) {
            const auto& write = kConfigWrites[broken_ == Break::ConfigWriteOrder ? 1 - i : i];
            host_.write(write[0], write[1]);
        }
    }
    void attach_pages() {
        if (broken_ != Break::NoDetachAll) host_.request(testing::kDetachAll, 0);
        const std::vector<std::uint32_t> order = broken_ == Break::AttachOrder
                                                     ? std::vector<std::uint32_t>{1, 2, 3}
                                                     : std::vector<std::uint32_t>{2, 1, 3};
        for (std::uint32_t index : order) {
            if (!(broken_ == Break::NoLimitBeforePage && index == 1)) host_.write(0x3044, 2048);
            ASSERT_EQ(host_.attach(index, page(index), 4096), 0);
        }
    }
    void start_session() {
        if (broken_ == Break::PagesBeforeStart) attach_pages();
        if (broken_ != Break::NoLimitAtStart) host_.write(0x3044, 2048);
        host_.mark(kMark, broken_ == Break::StartMark ? 2 : 1);
        host_.wait_clear(kAck);
        if (broken_ != Break::PagesBeforeStart) attach_pages();
        host_.mark(kAck, 1);
        host_.wait_clear(kAck);
    }
    void command(std::uint32_t value) { put32(page(1) + 8, value); }
    void phase(std::uint32_t ack = 1) {
        host_.wait_clear(kAck);
        host_.mark(kAck, ack);
        host_.wait_clear(kAck);
    }
    void plain(unsigned acks) {
        for (std::size_t i = 0; i < 32; ++i) page(2)[i] = static_cast<std::uint8_t>(i * 3);
        if (broken_ != Break::NoPoison) std::memset(page(3), 0xA5, 16);
        command(7);
        for (unsigned p = 0; p < acks; ++p) phase(broken_ == Break::AckValue && p == 1 ? 2 : 1);
    }
    void stream() {
        command(9);
        for (unsigned p = 0; p < 5; ++p) {
            if (p == 0) std::memset(page(2), 0x5C, 32);  // the input batch, in phase 0
            phase();
        }
    }

    TestHost& host_;
    Break broken_;
    std::uint8_t* transport_ = nullptr;
    std::uint8_t* arena_ = nullptr;
};

struct Row {
    const char* name;
    Break broken;
    const char* rule;     // the first violation recorded
    const char* noticed;  // "" when recorded as it happens
};

const Row kRows[] = {
    {"HSP acknowledge register not cleared after the replay", Break::NoAckClear,
     "hsp-cleared-after-replay", "attachment of buffer 0"},
    {"bootloader words without a status read", Break::PostedWords, "autoloader-posted-words", ""},
    {"autoloader wait skipped", Break::AutoloaderWait, "autoloader-wait", ""},
    {"batch mark other than 1", Break::BatchMark, "loader-mark", ""},
    {"descriptor area not cleared", Break::DescriptorLeftover, "batch-cleared", ""},
    {"bytes after the last frame", Break::FrameLeftover, "batch-cleared", ""},
    {"tile unlike the package's", Break::TileImage, "package-tile", ""},
    {"sentinel mark other than 1", Break::SentinelMark, "loader-mark", ""},
    {"execute sentinel skipped", Break::SkipSentinel, "load-unfinished", "transport detach"},
    {"exchange blocks not restored", Break::NoBlockRestore, "exchange-blocks-restored",
     "transport detach"},
    {"CCSR not restored", Break::NoCcsrRestore, "ccsr-restored", "transport detach"},
    {"final mark not the startup mark", Break::FinalMark, "final-mark", "session start"},
    {"load without its final mark", Break::LoadCutShort, "load-unfinished", "close"},
    {"0x3044 not written at the session start", Break::NoLimitAtStart, "session-register-0x3044",
     ""},
    {"session start mark other than 1", Break::StartMark, "session-start-mark", ""},
    {"pages attached before the start mark", Break::PagesBeforeStart, "pages-before-session-start",
     ""},
    {"package configuration writes out of order", Break::ConfigWriteOrder, "package-config-writes",
     "session start"},
    {"pages attached without a detach of all buffers", Break::NoDetachAll, "session-detach-all",
     ""},
    {"0x3044 not written before a page", Break::NoLimitBeforePage, "page-register-0x3044", ""},
    {"pages out of attach order", Break::AttachOrder, "session-attach-order", ""},
    {"acknowledgement other than 1", Break::AckValue, "acknowledgement-value", ""},
    {"output not poisoned", Break::NoPoison, "output-poison", ""},
    {"too few acknowledgements", Break::TooFewAcks, "call-acknowledgements", "next call"},
    {"acknowledgement without a call", Break::ExtraAck, "call-acknowledgements", ""},
    {"call without its last acknowledgement", Break::CallCutShort, "call-unfinished", "close"},
    {"output beyond what the device hashes", Break::HugeOutput, "call-size", ""},
};

std::vector<nlohmann::json> violation_log() {
    std::vector<nlohmann::json> out;
    for (const auto& line : record().violation_log) out.push_back(nlohmann::json::parse(line));
    return out;
}

TEST(Conformance, TheHostThatFollowsTheProtocolLeavesNoViolation) {
    const std::string package = write_package();
    {
        TestHost host("", package, Bringup::ZorId);
        KitHost(host, Break::None).run();
        host.close();
    }
    EXPECT_THAT(record().violations, IsEmpty());
    // The work was done and checked, not skipped: every tile, every call.
    EXPECT_EQ(record().tiles.size(), kTiles);
    EXPECT_EQ(record().final_mark, kStartupMark);
    ASSERT_EQ(record().calls.size(), 2u);
    for (const auto& line : record().calls)
        EXPECT_EQ(nlohmann::json::parse(line)["completed"], true);
}

TEST(Conformance, EachBrokenRuleIsRecordedWhenTheDeviceCanTell) {
    const std::string package = write_package();
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        {
            TestHost host("", package, Bringup::ZorId);
            KitHost(host, row.broken).run();
            host.close();
        }
        const auto log = violation_log();
        ASSERT_FALSE(log.empty());
        const auto& first = log.front();
        EXPECT_EQ(first["rule"], row.rule) << first.dump();
        EXPECT_EQ(first.value("noticed", ""), row.noticed) << first.dump();
        // Every violation says what the rule asks and what the device got instead.
        for (const auto& v : log) {
            EXPECT_GT(v["seq"].get<std::uint64_t>(), 0u);
            EXPECT_FALSE(v["expected"].get<std::string>().empty()) << v.dump();
            EXPECT_FALSE(v["seen"].get<std::string>().empty()) << v.dump();
        }
    }
}

// A call the device will not hash is recorded with no digest rather than hashed.
TEST(Conformance, AHugeOutputIsNotHashed) {
    {
        TestHost host("", write_package(), Bringup::ZorId);
        KitHost(host, Break::HugeOutput).run();
        host.close();
    }
    const auto first = nlohmann::json::parse(record().calls.front());
    EXPECT_EQ(first["name"], "huge");
    EXPECT_EQ(first["output_bytes"], (std::uint64_t{1} << 40) + 16);
    EXPECT_TRUE(first["output_sha256"].is_null());
}

}  // namespace
}  // namespace zor::devsim
