// The device's secondary loader, driven the way a loader on the host drives it.

#include "devsim/secondary_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "devsim/host_test_support.h"
#include "tests/support/helpers.h"

namespace zor::devsim {
namespace {

using zor::testing::sha256_hex;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint32_t kMark = 0x302C;

std::uint32_t xb_control(std::uint32_t id) {
    return 2 | id << 3 | id << 9 | id << 15 | id << 21;
}
std::uint32_t xb_address(unsigned i) {
    return (i < 8 ? 0x5404u : 0x19804u) + 0x400u * i;
}

// A tile's image: `bytes` long, every byte telling its tile and position apart.
std::vector<std::uint8_t> image(std::uint32_t tile, std::size_t bytes) {
    std::vector<std::uint8_t> out(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<std::uint8_t>(i * 7 + tile * 13 + (i >> 9));
    return out;
}

// What the device should hash for an image: padded with zeros to whole 992-byte frames.
std::string frames_digest(std::vector<std::uint8_t> bytes) {
    bytes.resize((bytes.size() + 991) / 992 * 992);
    return sha256_hex(bytes);
}

struct Tile {
    std::uint32_t physical;
    std::vector<std::uint8_t> image;
};

// The transport buffer, mapped like the host's own.
class Transport {
  public:
    explicit Transport(std::size_t size = kTransportBytes) : size_(size) {
        data_ = static_cast<std::uint8_t*>(
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~Transport() { release(); }
    void release() {
        if (data_ != nullptr) ::munmap(data_, size_);
        data_ = nullptr;
    }
    std::uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }
    void put32(std::size_t at, std::uint32_t v) { std::memcpy(data_ + at, &v, 4); }

    // Frames `tiles` into the buffer as one batch: descriptors, then the frames back to back.
    void fill(const std::vector<Tile>& tiles) {
        std::memset(data_, 0, size_);
        std::size_t cursor = 4096;
        for (std::size_t slot = 0; slot < tiles.size(); ++slot) {
            const auto& t = tiles[slot];
            const std::uint32_t frames = static_cast<std::uint32_t>((t.image.size() + 991) / 992);
            put32(8 * slot, static_cast<std::uint32_t>(cursor));
            put32(8 * slot + 4, frames);
            for (std::uint32_t f = 0; f < frames; ++f) {
                std::uint8_t* frame = data_ + cursor + 1024 * f;
                put32(cursor + 1024 * f, f);
                put32(cursor + 1024 * f + 4, t.physical);
                put32(cursor + 1024 * f + 8, f + 1 == frames ? 0x08000000 : 0);
                const std::size_t from = 992 * std::size_t{f};
                std::memcpy(frame + 16, t.image.data() + from,
                            std::min<std::size_t>(992, t.image.size() - from));
                std::memset(frame + 1008, 0xFF, 16);
            }
            cursor += 1024 * std::size_t{frames};
        }
    }

  private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_;
};

std::vector<std::uint8_t> bootloader(std::size_t bytes) {
    std::vector<std::uint8_t> out(bytes);
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(0xB0 ^ i);
    return out;
}

// The loader's steps, each on its own so a test can break any one of them.
struct HostLoader {
    TestHost& host;

    void program(const std::vector<std::uint8_t>& boot, std::uint32_t tile_count) {
        host.write(0x2068, 0);
        for (std::size_t i = 0; i < boot.size() / 4; ++i) {
            std::uint32_t word;
            std::memcpy(&word, boot.data() + 4 * i, 4);
            host.write(0x2070, word);
            if ((i & 31) == 31) host.read(0x2068);
        }
        const std::uint32_t kib = static_cast<std::uint32_t>(boot.size() >> 10);
        const std::uint32_t pointer = static_cast<std::uint32_t>(boot.size() / 4 - 1) & 0x3F;
        host.write(0x206C, kib << 10 | 0x2000000);
        host.write(0x2068, pointer | 0x100100);
        wait_autoloader();
        host.write(0x206C, kib | 0x209C000);
        host.write(0x2068, (tile_count - 1) << 9 | 0x100 | pointer);
        wait_autoloader();
        host.write(0x3044, 2048);
    }
    std::uint32_t wait_autoloader() {
        std::uint32_t v = 0;
        for (int i = 0; i < 3 && ((v = host.read(0x2068)) & 0x100); ++i) {
        }
        return v;
    }
    void park_and_restore_primary() {
        ccsr = host.read(0x2000);
        for (unsigned i = 0; i < 16; ++i) host.write(xb_address(i), xb_control(63));
        host.write(0x2000, ccsr & ~0x402u);
        host.read(0x2000);
        for (unsigned i = 0; i < 8; ++i) host.write(xb_address(i), xb_control(0));
    }
    // Every batch, then the sentinel and the final mark; the last value of each wait.
    std::vector<std::uint32_t> run(Transport& transport, const std::vector<Tile>& tiles,
                                   std::uint32_t final_mark) {
        std::vector<std::uint32_t> waits;
        for (std::size_t first = 0; first < tiles.size(); first += 64) {
            transport.fill({tiles.begin() + static_cast<std::ptrdiff_t>(first),
                            tiles.begin() + static_cast<std::ptrdiff_t>(first + 64)});
            host.mark(kMark, 1);
            waits.push_back(host.wait_clear(kMark));
        }
        finish(transport, final_mark, waits);
        return waits;
    }
    void finish(Transport& transport, std::uint32_t final_mark, std::vector<std::uint32_t>& waits) {
        std::memset(transport.data(), 0xFF, transport.size());
        waits.push_back(host.wait_clear(kMark));
        host.mark(kMark, 1);
        waits.push_back(host.wait_clear(kMark));
        host.mark(kMark, final_mark);
        waits.push_back(host.wait_clear(kMark));
        restore_all(ccsr);
    }
    void restore_all(std::uint32_t saved_ccsr) {
        for (unsigned i = 0; i < 16; ++i) host.write(xb_address(i), xb_control(i >> 3));
        host.write(0x2000, saved_ccsr);
        host.read(0x2000);
    }
    std::uint32_t ccsr = 0;  // as the parking found it
};

std::vector<Tile> tiles(std::uint32_t count, std::size_t bytes = 16692) {
    std::vector<Tile> out;
    // Physical numbers out of order, so the record cannot pass by counting.
    for (std::uint32_t i = 0; i < count; ++i) out.push_back({(i * 37) % 2048, image(i, bytes)});
    return out;
}

struct LoadRun {
    std::vector<std::uint32_t> waits;
    Record record;
};

// The host's side up to its first batch: the bootloader programmed, the transport attached
// and the primary parked.
void ready_for_batches(TestHost& host, HostLoader& loader, Transport& transport,
                       std::uint32_t tiles, std::size_t boot_bytes = 1024) {
    loader.program(bootloader(boot_bytes), tiles);
    EXPECT_EQ(host.attach(0, transport.data(), static_cast<std::uint32_t>(transport.size())), 0);
    loader.park_and_restore_primary();
}

LoadRun load(const std::vector<Tile>& ts, std::uint32_t final_mark, const std::string& faults = "",
             std::size_t boot_bytes = 2048) {
    TestHost host(faults);
    Transport transport;
    HostLoader loader{host};
    ready_for_batches(host, loader, transport, static_cast<std::uint32_t>(ts.size()), boot_bytes);
    LoadRun r;
    r.waits = loader.run(transport, ts, final_mark);
    EXPECT_EQ(host.detach(0), 0);
    transport.release();
    host.close();
    r.record = record();
    return r;
}

TEST(SecondaryLoader, RecordsTheProgrammingAndEveryTilesDigest) {
    const auto ts = tiles(128, 20000);
    auto r = load(ts, 2);
    EXPECT_THAT(r.record.violations, IsEmpty());
    // A zero-delay device has cleared every mark before the first read of the wait.
    EXPECT_THAT(r.waits, ElementsAre(0, 0, 0, 0, 0));
    EXPECT_EQ(r.record.bootloader, bootloader(2048));
    EXPECT_THAT(r.record.zone_words, ElementsAre(2 << 10 | 0x2000000, 2 | 0x209C000));
    EXPECT_EQ(r.record.tile_count, 128u);
    EXPECT_EQ(r.record.final_mark, 2u);
    ASSERT_EQ(r.record.tiles.size(), 128u);
    for (std::size_t i = 0; i < ts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.record.tiles[i].physical_tile, ts[i].physical);
        EXPECT_EQ(r.record.tiles[i].frames, 21u);  // 20000 bytes in 992-byte frames
        EXPECT_EQ(r.record.tiles[i].sha256, frames_digest(ts[i].image));
        EXPECT_EQ(r.record.tiles[i].batch, i / 64);
        EXPECT_EQ(r.record.tiles[i].slot, i % 64);
    }
    std::vector<std::string> roles;
    for (const auto& m : events_named("mark")) roles.push_back(m.value("role", ""));
    EXPECT_THAT(roles, ElementsAre("batch", "batch", "execute sentinel", "final"));
    EXPECT_GT(r.record.busy.count(), 0);
}

TEST(SecondaryLoader, FollowsTheSequenceNotTheMarkValues) {
    // A final mark of 1 is the same value as a batch mark; only its place makes it final.
    auto r = load(tiles(64), 1);
    EXPECT_THAT(r.record.violations, IsEmpty());
    EXPECT_EQ(r.record.final_mark, 1u);
    EXPECT_EQ(r.record.tiles.size(), 64u);
}

TEST(SecondaryLoader, RegisterLogIsTheSameOnEveryRun) {
    const auto ts = tiles(64);
    auto first = load(ts, 7);
    auto second = load(ts, 7);
    EXPECT_EQ(first.record.accesses, second.record.accesses);
    EXPECT_FALSE(first.record.accesses.empty());
}

TEST(SecondaryLoader, EveryBrokenRuleOfABatchIsAViolation) {
    struct Case {
        const char* name;
        std::function<void(TestHost&, Transport&)> breakage;
        std::string violation;
    };
    auto frame = [](Transport&, unsigned f) { return 4096 + 1024 * std::size_t{f}; };
    const Case cases[] = {
        {"frame index", [&](TestHost&, Transport& t) { t.put32(frame(t, 3), 4); },
         "batch 0: slot 0: tile 0: frame 3 has index 4"},
        {"physical tile", [&](TestHost&, Transport& t) { t.put32(frame(t, 5) + 4, 9); },
         "batch 0: slot 0: tile 0: frame 5 names tile 9"},
        {"last-frame flag missing", [&](TestHost&, Transport& t) { t.put32(frame(t, 16) + 8, 0); },
         "batch 0: slot 0: tile 0: frame 16 has flags 0x0"},
        {"last-frame flag early",
         [&](TestHost&, Transport& t) { t.put32(frame(t, 2) + 8, 0x08000000); },
         "batch 0: slot 0: tile 0: frame 2 has flags 0x8000000"},
        {"zero word", [&](TestHost&, Transport& t) { t.put32(frame(t, 0) + 12, 1); },
         "batch 0: slot 0: tile 0: frame 0 has 0x1 in its zero word"},
        {"trailer", [&](TestHost&, Transport& t) { t.data()[frame(t, 7) + 1023] = 0xFE; },
         "batch 0: slot 0: tile 0: frame 7 does not end in sixteen 0xff bytes"},
        {"descriptor gap",
         [&](TestHost&, Transport& t) { t.put32(8 * 1, 4096 + 17 * 1024 + 1024); },
         "batch 0: slot 1: frames at byte 22528, not 21504"},
        {"frames beyond the buffer", [&](TestHost&, Transport& t) { t.put32(4, 0xFFFFFF); },
         "batch 0: slot 0: 16777215 frames do not fit the transport buffer"},
        {"no frames", [&](TestHost&, Transport& t) { t.put32(4, 0); },
         "batch 0: slot 0: 0 frames do not fit the transport buffer"},
        {"register 0x3044", [](TestHost& h, Transport&) { h.write(0x3044, 4096); },
         "batch 0: register 0x3044 holds 4096, not 2048"},
        {"primary block still parked",
         [](TestHost& h, Transport&) { h.write(xb_address(2), xb_control(63)); },
         "batch 0: exchange block 2 holds 0x7fffffa, not 0x2"},
        {"secondary block restored",
         [](TestHost& h, Transport&) { h.write(xb_address(9), xb_control(1)); },
         "batch 0: exchange block 9 holds 0x20820a, not 0x7fffffa"},
        {"CCSR restored", [](TestHost& h, Transport&) { h.write(0x2000, 0xC06); },
         "batch 0: CCSR 0xc06 is not parked"},
        {"no transport", [](TestHost& h, Transport&) { h.detach(0); },
         "batch 0: no transport buffer attached at index 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHost host;
        Transport transport;
        HostLoader loader{host};
        ready_for_batches(host, loader, transport, 64);
        transport.fill(tiles(64));
        c.breakage(host, transport);
        // The device answers even a broken batch; it records what was wrong.
        EXPECT_EQ(host.mark(kMark, 1), 0u);
        EXPECT_THAT(record().violations, ElementsAre(c.violation));
        host.detach(0);
    }
}

TEST(SecondaryLoader, TransportOfTheWrongSizeIsAViolation) {
    TestHost host;
    Transport transport(4096 + 64 * 17 * 1024);
    HostLoader loader{host};
    ready_for_batches(host, loader, transport, 64);
    transport.fill(tiles(64));
    EXPECT_EQ(host.mark(kMark, 1), 0u);
    EXPECT_THAT(record().violations,
                ElementsAre("batch 0: transport buffer of 1118208 bytes, not 42213376"));
    EXPECT_EQ(record().tiles.size(), 64u);  // what fits is still read
    host.detach(0);
}

TEST(SecondaryLoader, SentinelMustFillTheWholeTransport) {
    TestHost host;
    Transport transport;
    HostLoader loader{host};
    ready_for_batches(host, loader, transport, 64);
    transport.fill(tiles(64));
    host.mark(kMark, 1);
    host.wait_clear(kMark);
    std::memset(transport.data(), 0xFF, transport.size());
    transport.data()[kTransportBytes - 5] = 0;
    host.wait_clear(kMark);
    host.mark(kMark, 1);
    EXPECT_THAT(record().violations,
                ElementsAre("execute sentinel: transport byte 42213371 holds 0x0, not 0xff"));
    host.detach(0);
}

TEST(SecondaryLoader, InconsistentProgrammingIsAViolation) {
    TestHost host;
    host.write(0x2068, 0);
    for (int i = 0; i < 256; ++i) {  // 1 KiB
        host.write(0x2070, 0);
        if (i % 32 == 31) host.read(0x2068);
    }
    host.write(0x206C, 2 << 10 | 0x2000000);  // zone words of 2 KiB
    host.write(0x2068, 63 | 0x100100);
    host.read(0x2068);
    host.write(0x206C, 2 | 0x209C000);
    host.write(0x2068, 95 << 9 | 0x100 | 63);  // 96 tiles
    EXPECT_THAT(record().violations,
                ElementsAre("autoloader zone words do not match a bootloader of 1 KiB",
                            "autoloader programmed for 96 tiles, not whole batches of 64"));
    EXPECT_EQ(record().tile_count, 96u);
}

TEST(SecondaryLoader, MarksOutsideALoadAreSimplyCleared) {
    TestHost host;
    EXPECT_EQ(host.mark(kMark, 1), 0u);
    EXPECT_EQ(host.mark(kMark, 1), 0u);
    EXPECT_THAT(record().violations, IsEmpty());
    EXPECT_TRUE(record().tiles.empty());
    EXPECT_FALSE(record().final_mark);
}

// After the final mark, another mark that is not a session start (0x3044 written with 2048,
// then mark 1) is the final mark written again; a session start is not, and then a second
// session start is a violation of its own. All without a package.
TEST(SecondaryLoader, MarksAfterTheFinalMarkAreARepeatOrASessionStart) {
    struct Case {
        const char* name;
        std::vector<std::pair<bool, std::uint32_t>> marks;  // 0x3044 written first, mark
        std::vector<std::string> rules;
    };
    const Case cases[] = {
        {"final mark again", {{false, 2}}, {"final-mark-repeated"}},
        {"session start", {{true, 1}}, {}},
        {"session start twice", {{true, 1}, {true, 1}}, {"session-start-repeated"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHost host;
        Transport transport;
        HostLoader loader{host};
        ready_for_batches(host, loader, transport, 64);
        loader.run(transport, tiles(64), 2);
        host.detach(0);
        for (auto [limit, mark] : c.marks) {
            if (limit) host.write(0x3044, 2048);
            host.mark(kMark, mark);
            host.wait_clear(kMark);
        }
        host.close();
        std::vector<std::string> rules;
        for (const auto& line : record().violation_log)
            rules.push_back(nlohmann::json::parse(line)["rule"]);
        EXPECT_EQ(rules, c.rules);
    }
}

// Faults that keep the device from answering one step of the load.
TEST(SecondaryLoaderFaults, HeldStepsAreNeverCleared) {
    // The host here goes on after a wait that timed out, so a held mark shows in the waits
    // that follow until the next mark is written over it.
    struct Case {
        const char* faults;
        std::vector<std::uint32_t> waits;  // last value of each wait: 2 batches, 3 final waits
    };
    const Case cases[] = {
        {"hold=batch:0", {1, 0, 0, 0, 0}},
        {"hold=batch:1", {0, 1, 1, 0, 0}},
        // Raised after the last batch is cleared: the wait before the sentinel sees it.
        {"raise=0x302c:5@2", {0, 0, 5, 5, 5}},
        {"raise=0x302c:5@1", {0, 5, 5, 5, 5}},
        {"hold=sentinel", {0, 0, 0, 1, 0}},
        {"hold=final", {0, 0, 0, 0, 2}},
        {"hold-mark=0x302c@3", {0, 0, 0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        auto r = load(tiles(128), 2, c.faults);
        EXPECT_EQ(r.waits, c.waits);
    }
}

TEST(SecondaryLoaderFaults, HeldBatchIsNotRead) {
    auto r = load(tiles(128), 2, "hold=batch:1");
    EXPECT_EQ(r.record.tiles.size(), 64u);
    auto held = events_named("mark");
    ASSERT_GE(held.size(), 2u);
    EXPECT_EQ(held[1]["held"], true);
    EXPECT_EQ(held[1]["batch"], 1);
}

TEST(SecondaryLoaderFaults, RaisedFromTheStartAfterTheHostClearsIt) {
    TestHost host("raise=0x3030:1@0", "", Bringup::ZorId);
    EXPECT_EQ(host.read(0x3030), 0u);  // nothing is raised before the host has cleared it
    host.write(0x3030, 0);
    EXPECT_EQ(host.read(0x3030), 0u);  // the host's check of its clear passes
    EXPECT_EQ(host.read(0x3030), 1u);
    host.write(0x3030, 0);  // the device holds it up whatever the host writes
    EXPECT_EQ(host.read(0x3030), 1u);
}

TEST(SecondaryLoaderFaults, OnlyTheNamedAutoloaderRunStaysBusy) {
    for (int held = 1; held <= 2; ++held) {
        SCOPED_TRACE(held);
        TestHost host("autoloader-busy@" + std::to_string(held));
        host.write(0x2068, 0);
        std::vector<std::uint32_t> busy;
        for (std::uint32_t start : {0x100100u | 63, 0x100u | 63}) {
            host.write(0x2068, start);
            HostLoader loader{host};
            busy.push_back(loader.wait_autoloader() & 0x100);
        }
        EXPECT_EQ(busy, (held == 1 ? std::vector<std::uint32_t>{0x100, 0}
                                   : std::vector<std::uint32_t>{0, 0x100}));
    }
}

}  // namespace
}  // namespace zor::devsim
