// load end to end: the real zor-cli under the simulated device, which checks the host's side of
// every handshake and records a digest of every tile it received.

#include <capnp/message.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "package/package_test_support.h"
#include "package/records.h"
#include "tests/support/device_record.h"
#include "tests/support/helpers.h"
#include "tests/support/run_cli.h"
#include "tests/support/yaml_object.h"

namespace zor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::json;

// Reads a file of JSON Lines, one value per line. A missing file gives an empty vector because the
// stream fails on the first getline. A line that is not valid JSON makes Json::parse throw.
std::vector<Json> json_lines(const std::filesystem::path& path) {
    std::vector<Json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
}

// What the simulated device wrote about one run.
struct DeviceRecord {
    // True only when violations.jsonl exists. A run that never opens the node leaves no record,
    // and the tests check that through this flag.
    bool written = false;
    std::vector<Json> requests, registers, events, tiles;
    std::vector<std::string> violations;
    std::vector<std::string> rules;  // of the violations, in the same order

    std::vector<std::string> event_names() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e["event"]);
        return out;
    }
    // Events of kind "mark" whose "role" equals `role`, in record order. Events without a role
    // read as "" through value(), so they never match a non-empty role.
    std::vector<Json> marks(const std::string& role) const {
        std::vector<Json> out;
        for (const auto& e : events)
            if (e["event"] == "mark" && e.value("role", "") == role) out.push_back(e);
        return out;
    }
    // Sequence number of the last event, request or register write that `match` accepts.
    template <class Match>
    std::uint64_t last_seq(const std::vector<Json>& lines, Match match) const {
        // Starts at 0 and keeps the last match, so 0 means nothing matched. The ordering checks in
        // expect_released therefore fail when an expected step is absent.
        std::uint64_t seq = 0;
        for (const auto& l : lines)
            if (match(l)) seq = l["seq"];
        return seq;
    }
};

// Loads each JSON Lines file of a run's record directory. violations and rules are filled in step,
// so rules[i] is the rule of violations[i].
DeviceRecord read_record(const std::string& dir) {
    const std::filesystem::path d(dir);
    DeviceRecord r;
    // Taken from the violations file alone: the device writes it whenever it wrote a record, even
    // when it has no violations.
    r.written = std::filesystem::exists(d / "violations.jsonl");
    r.requests = json_lines(d / "requests.jsonl");
    r.registers = json_lines(d / "registers.jsonl");
    r.events = json_lines(d / "events.jsonl");
    r.tiles = json_lines(d / "tiles.jsonl");
    for (const auto& v : json_lines(d / "violations.jsonl")) {
        r.violations.push_back(v["violation"]);
        r.rules.push_back(v["rule"]);
    }
    return r;
}

// Deterministic filler bytes, so the expected bytes can be rebuilt later from the same n and seed.
// For example, i=0 with seed 0 gives 1.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> out(n);
    // The i >> 10 term shifts every 1,024-byte block by one. Without it, i*7 modulo 256 would
    // repeat every 256 bytes.
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(i * 7 + seed * 13 + (i >> 10) + 1);
    return out;
}

struct Segment {
    std::uint32_t address, memory_size;
    std::vector<std::uint8_t> data;
};
struct Tile {
    std::uint32_t physical;
    std::vector<Segment> segments;
};

// The usual tile: code at the secondary-loader address, data after a gap.
Tile tile(std::uint32_t physical, std::size_t code_bytes = 100) {
    // Code segment: its memory size is 24 bytes larger than its data. Data segment: 0x200 bytes of
    // memory, of which 0x180 are data. Both seeds derive from `physical`, so each tile's bytes
    // differ from its neighbours'.
    return {physical,
            {{0x4C010, static_cast<std::uint32_t>(code_bytes + 24), pattern(code_bytes, physical)},
             {0x56000, 0x200, pattern(0x180, physical + 1)}}};
}

// (i*7+3) % count visits every number below count exactly once when count shares no factor with 7,
// as 64, 96, 128 and 2048 do. For count 64 the order begins 3, 10, 17.
std::vector<Tile> tiles(std::uint32_t count) {
    std::vector<Tile> out;
    // Physical numbers in an order of their own, so the device's record cannot pass by counting.
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(tile((i * 7 + 3) % count));
    return out;
}

// A package file holding `ts` and the configuration writes made after loading.
std::string package_file(const std::vector<Tile>& ts,
                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& writes = {}) {
    // Starts from the fixture's valid package, then replaces its tiles and its configuration
    // writes. Every tile gets entry point 0x4C010, whatever its segments hold.
    capnp::MallocMessageBuilder message;
    auto app = package::fixture::valid_package(message);
    auto list = app.initTiles(static_cast<unsigned>(ts.size()));
    for (unsigned i = 0; i < ts.size(); ++i) {
        list[i].setPhysicalTile(ts[i].physical);
        list[i].setEntryPoint(0x4C010);
        auto segments = list[i].initSegments(static_cast<unsigned>(ts[i].segments.size()));
        for (unsigned k = 0; k < ts[i].segments.size(); ++k) {
            const auto& s = ts[i].segments[k];
            segments[k].setAddress(s.address);
            segments[k].setMemorySize(s.memory_size);
            auto data = segments[k].initData(static_cast<unsigned>(s.data.size()));
            std::memcpy(data.begin(), s.data.data(), s.data.size());
        }
    }
    auto config = app.initDeviceConfigWrites(static_cast<unsigned>(writes.size()));
    for (unsigned i = 0; i < writes.size(); ++i) {
        config[i].setOffset(writes[i].first);
        config[i].setValue(writes[i].second);
    }
    const std::string path = temp_dir() + "/app.pkg";
    write_file(path, package::fixture::bytes_of(message));
    return path;
}

// The digest the device must report for a tile: its image, at least 16,692 bytes, in whole
// frames of 992 bytes. The image is read back through the package reader.
std::vector<std::string> expected_digests(const std::string& package_path,
                                          std::vector<std::uint32_t>& physical) {
    // Reads the package through the product's own reader, not from `ts`, so the expected digests
    // follow whatever the package actually stores. `physical` is appended in package order, the
    // order in which the tests expect the device to record tiles.
    const int fd = ::open(package_path.c_str(), O_RDONLY | O_CLOEXEC);
    auto app = package::Application::read(fd);
    ::close(fd);
    EXPECT_TRUE(app);
    std::vector<std::string> out;
    for (const auto& t : app->tiles) {
        auto image = app->tile_image(t.physical_tile);
        EXPECT_TRUE(image);
        // Worked example for tile 0 of the main test: its image is first raised to 16,692 bytes,
        // then rounded up to 17 frames (16,864 bytes).
        image->resize(std::max<std::size_t>(image->size(), 16692));
        image->resize((image->size() + 991) / 992 * 992);
        out.push_back(sha256_hex(*image));
        physical.push_back(t.physical_tile);
    }
    return out;
}

// Builds YAML text for yaml_object describing a 32-bit little-endian executable. `sections` and
// `headers` must already be YAML list items.
std::string bootloader_yaml(const std::string& sections, const std::string& headers) {
    return "--- !ELF\n"
           "FileHeader: { Class: ELFCLASS32, Data: ELFDATA2LSB, Type: ET_EXEC, Machine: 0xF8 }\n"
           "Sections:\n" +
           sections + "ProgramHeaders:\n" + headers;
}
// The content is pattern(bytes, 99) as hex. BootloaderIsProgrammedPaddedToWholeKiB rebuilds the
// same bytes to compare with what was programmed.
std::string section(const std::string& name, const std::string& address, std::size_t bytes) {
    const auto data = pattern(bytes, 99);
    return fmt::format(
        "  - {{ Name: {}, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], Address: {}, "
        "Content: \"{}\" }}\n",
        name, address, hex(std::string_view(reinterpret_cast<const char*>(data.data()), bytes)));
}
// FirstSec and LastSec name the same section, so each load segment covers exactly one section.
std::string load_header(const std::string& name, const std::string& address) {
    return fmt::format(
        "  - {{ Type: PT_LOAD, Flags: [ PF_R, PF_X ], VAddr: {}, FirstSec: {}, LastSec: {} }}\n",
        address, name, name);
}

std::string file_of(const std::string& name, const std::string& bytes) {
    const std::string path = temp_dir() + "/" + name;
    write_file(path, bytes);
    return path;
}

// A bootloader ELF file with one load segment of `bytes` bytes at 0x4c000.
std::string bootloader_file(std::size_t bytes = 1500) {
    // With the default of 1500 bytes, the bootloader is programmed padded to 2,048 bytes, the next
    // whole KiB.
    return file_of("boot.elf", yaml_object(bootloader_yaml(section(".boot", "0x4C000", bytes),
                                                           load_header(".boot", "0x4C000"))));
}

// A configuration image of (offset, value) records.
std::string configuration_file(
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& rs = {}) {
    // The length argument keeps the trailing NUL, so the magic is 8 bytes; constructing from the
    // literal alone would stop at the NUL. Then come the record count and each offset and value,
    // every field 4 bytes in host byte order.
    std::string bytes("ZORCFG1\0", 8);
    auto put = [&bytes](std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    put(static_cast<std::uint32_t>(rs.size()));
    for (auto [o, v] : rs) {
        put(o);
        put(v);
    }
    return file_of("device.cfg", bytes);
}

// The command's result, together with the device record read after it exited.
struct LoadRun {
    RunResult run;
    DeviceRecord record;
};

// Aggregate order matters: the tests build this positionally as {package, bootloader,
// configuration, faults, extra, device_package}.
struct LoadArgs {
    std::string package, bootloader, configuration;
    std::vector<std::string> faults;
    std::vector<std::string> extra;  // more options of load
    std::string device_package;      // the package the device is told to run, if any
};

// Runs the simulator launcher, which creates the device node and then runs the command after "--"
// against that node. The record is read even when the command fails, so tests can inspect partial
// runs.
LoadRun load(const LoadArgs& a) {
    const std::string dir = temp_dir();
    const std::string node = dir + "/zor0";
    // Launcher options (node path, record directory, faults, device package) come before "--".
    // Everything after it is the zor-cli command line.
    std::vector<std::string> args = {"--node", node, "--record", dir + "/record"};
    for (const auto& f : a.faults) {
        args.push_back("--fault");
        args.push_back(f);
    }
    if (!a.device_package.empty()) {
        args.push_back("--package");
        args.push_back(a.device_package);
    }
    for (const auto& s : {std::string("--"), cli_path(), std::string("load"), a.package,
                          a.bootloader, a.configuration, std::string("--device"), node})
        args.push_back(s);
    args.insert(args.end(), a.extra.begin(), a.extra.end());
    LoadRun r;
    // The record sits in its own subdirectory of a fresh temp_dir().
    r.run = run_program(ZOR_DEVSIM_LAUNCHER, args);
    r.record = read_record(dir + "/record");
    // Checked only on success. Failing runs go through expect_released instead, which accepts only
    // the "load-unfinished" rule.
    if (r.run.status == 0) expect_no_violations(dir + "/record");
    return r;
}

// The front end's report of a runtime error around a driver error without a cause of its own.
std::string driver_failure(const std::string& driver_text) {
    // The driver text appears twice: once in the top-level message and once as the single cause
    // line.
    return "Error: driver error: " + driver_text + "\n\nCaused by:\n    " + driver_text + "\n";
}

// Nothing is left behind: no violation (the device reports attachments and mappings still
// open at close) but, for a load that stopped, that it stopped short; the node closed, and,
// when the transport was attached, the release in order: exchange blocks and CCSR restored,
// then the transport detached, then unmapped.
void expect_released(const DeviceRecord& r, bool transport_attached) {
    // The record must exist; every failure reaching this check happened after the node was opened.
    EXPECT_TRUE(r.written);
    for (std::size_t i = 0; i < r.rules.size(); ++i)
        EXPECT_EQ(r.rules[i], "load-unfinished") << r.violations[i];
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back()["event"], "close");
    // Before attachment, the release order cannot be checked. The only requirement is that no
    // attach request succeeded, meaning each one carries an errno.
    if (!transport_attached) {
        for (const auto& q : r.requests)
            EXPECT_TRUE(q["name"] != "attach host buffer" || q.contains("errno"));
        return;
    }
    // The last values of four steps, compared by their seq values across the registers, requests
    // and events files. restore > 0 also proves that at least one write to 0x2000 occurred.
    const auto restore = r.last_seq(r.registers, [](const Json& a) {
        return a["access"] == "write" && a["offset"] == "0x2000";
    });
    const auto detach = r.last_seq(r.requests, [](const Json& q) {
        return q["name"] == "detach host buffer" && q["index"] == 0 && !q.contains("errno");
    });
    const auto unmap = r.last_seq(r.events, [](const Json& e) {
        return e["event"] == "unmap host buffer" && e["index"] == 0;
    });
    const auto unmap_space =
        r.last_seq(r.events, [](const Json& e) { return e["event"] == "unmap"; });
    EXPECT_GT(restore, 0u);
    EXPECT_LT(restore, detach);
    EXPECT_LT(detach, unmap);
    EXPECT_LT(unmap, unmap_space);
}

// Each test gets the 1500-byte bootloader and a configuration image with the single record (0x100,
// 7).
class Load : public ::testing::Test {
  protected:
    std::string boot_ = bootloader_file();
    std::string config_ = configuration_file({{0x100, 7}});
};

TEST_F(Load, EveryTileArrivesAsThePackageHoldsIt) {
    for (std::uint32_t count : {64u, 128u, 2048u}) {
        SCOPED_TRACE(count);
        auto ts = tiles(count);
        // The smallest image (padded to 16,692 bytes), one that is not whole frames, one of
        // 643 frames; the others span their two segments.
        ts[0].segments = {{0x4C010, 300, pattern(200, 4)}};
        // One 50,000-byte segment needs 51 frames, since 50 frames hold only 49,600 bytes.
        ts[1].segments = {{0x4C010, 50000, pattern(50000, 6)}};
        // The added segment ends at 0xE7BB0. From 0x4C010 that spans 637,856 bytes, exactly 643
        // frames, the largest image accepted (see the "644 frames" case).
        ts[2].segments.push_back({0xE0000, 0x7BB0, pattern(0x1000, 5)});
        const auto package = package_file(ts);
        std::vector<std::uint32_t> physical;
        // Computed before the load, from the file that is handed both to the command and to the
        // device.
        const auto digests = expected_digests(package, physical);
        // The device is given the package too, and compares each tile with it itself.
        auto r = load({package, boot_, config_, {}, {}, package});
        ASSERT_EQ(r.run.status, 0) << r.run.err;
        EXPECT_EQ(report_lines(r.run.out), fmt::format("tiles={} load=PASS\n", count));
        EXPECT_EQ(r.run.err, "");
        // Tiles must arrive in package order: entry i is compared with the i-th tile in the
        // package, not matched by number.
        ASSERT_EQ(r.record.tiles.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(r.record.tiles[i]["physical_tile"], physical[i]) << i;
            EXPECT_EQ(r.record.tiles[i]["sha256"], digests[i]) << i;
        }
        // 17 frames comes from the 16,692-byte minimum. 0x4C010 to 0x56200 is 41,456 bytes,
        // rounded up to 42 frames.
        EXPECT_EQ(r.record.tiles[0]["frames"], 17);
        EXPECT_EQ(r.record.tiles[1]["frames"], 51);   // 50000 bytes
        EXPECT_EQ(r.record.tiles[2]["frames"], 643);  // up to 0xe7bb0
        EXPECT_EQ(r.record.tiles[3]["frames"], 42);   // 0x4c010 to 0x56200
        // One batch mark per 64 tiles: 1, 2 and 32 for the three counts.
        EXPECT_EQ(r.record.marks("batch").size(), count / 64);
        ASSERT_EQ(r.record.marks("final").size(), 1u);
        EXPECT_EQ(r.record.marks("final")[0]["mark"], count / 64);  // final mark 0: the batches
        expect_released(r.record, true);
    }
}

TEST_F(Load, BootloaderIsProgrammedPaddedToWholeKiB) {
    auto r = load({package_file(tiles(64)), boot_, config_});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    std::vector<Json> programmed;
    for (const auto& e : r.record.events)
        if (e["event"] == "autoloader programmed") programmed.push_back(e);
    ASSERT_EQ(programmed.size(), 1u);
    // zone_words and tile_count are checked exactly as the device reports them.
    EXPECT_EQ(programmed[0]["bootloader_bytes"], 2048);  // 1500 bytes padded
    EXPECT_EQ(programmed[0]["zone_words"], Json::array({2 << 10 | 0x2000000, 2 | 0x209C000}));
    EXPECT_EQ(programmed[0]["tile_count"], 64);
    // The bootloader's own bytes, then zeros up to 2 KiB.
    std::vector<std::uint8_t> words;
    // Each write to 0x2070 carries four bytes, lowest first. A value of 0x04030201 yields the
    // bytes 01 02 03 04.
    for (const auto& a : r.record.registers)
        if (a["access"] == "write" && a["offset"] == "0x2070")
            for (int i = 0; i < 4; ++i)
                words.push_back(
                    static_cast<std::uint8_t>(a["value"].get<std::uint32_t>() >> 8 * i));
    // Seed 99 matches section(), and the zeros from resize are the padding up to 2 KiB.
    auto expected = pattern(1500, 99);
    expected.resize(2048);
    EXPECT_EQ(words, expected);
}

TEST_F(Load, FinalMarkOption) {
    const auto package = package_file(tiles(128));
    struct Case {
        std::vector<std::string> extra;
        std::uint32_t mark;
    };
    // With 128 tiles there are 2 batches. Omitting the option and passing 0 both give 2; other
    // values are sent as given.
    for (const Case& c : {Case{{}, 2}, Case{{"--final-mark", "0"}, 2},
                          Case{{"--final-mark", "7"}, 7}, Case{{"--final-mark", "1"}, 1}}) {
        auto r = load({package, boot_, config_, {}, c.extra});
        ASSERT_EQ(r.run.status, 0) << r.run.err;
        ASSERT_EQ(r.record.marks("final").size(), 1u);
        EXPECT_EQ(r.record.marks("final")[0]["mark"], c.mark);
        EXPECT_THAT(r.record.violations, IsEmpty());
    }
}

TEST_F(Load, ConfigurationWritesFollowTheLoad) {
    // 0x7FFFC is accepted here while 0x80000 is rejected in the next test, so these two mark the
    // edge of the accepted offsets.
    auto r = load({package_file(tiles(64), {{0x120, 5}, {0x7FFFC, 6}}), boot_, config_});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    // After the final mark: the exchange blocks and the CCSR are restored, then the package's
    // writes follow in list order, and nothing after them.
    const auto final_mark = r.record.marks("final").at(0)["seq"].get<std::uint64_t>();
    std::vector<std::pair<std::string, std::uint32_t>> after;
    for (const auto& a : r.record.registers)
        if (a["access"] == "write" && a["seq"] > final_mark)
            after.emplace_back(a["offset"], a["value"]);
    ASSERT_GE(after.size(), 2u);
    EXPECT_THAT(std::vector(after.end() - 2, after.end()),
                ElementsAre(std::pair<std::string, std::uint32_t>{"0x120", 5},
                            std::pair<std::string, std::uint32_t>{"0x7fffc", 6}));
    // The restore write at 0x2000 comes immediately before the package's writes. The record prints
    // offsets in lowercase hex, as in "0x7fffc".
    EXPECT_EQ(after[after.size() - 3].first, "0x2000");
    expect_released(r.record, true);
}

TEST_F(Load, OutOfRangeConfigurationWriteFailsAfterEveryTileLoaded) {
    auto r =
        load({package_file(tiles(64), {{0x120, 5}, {0x80000, 6}, {0x124, 7}}), boot_, config_});
    EXPECT_EQ(r.run.status, 1);
    EXPECT_EQ(r.run.err, driver_failure("invalid device data: configuration offset 0x80000"));
    EXPECT_EQ(report_lines(r.run.out), "");
    // The invalid offset is found only after the load: all 64 tiles and the final mark are already
    // recorded, yet the report stays empty.
    EXPECT_EQ(r.record.tiles.size(), 64u);
    EXPECT_EQ(r.record.marks("final").size(), 1u);
    // The write before stays; nothing after it is made.
    std::vector<std::string> config_writes;
    for (const auto& a : r.record.registers)
        if (a["access"] == "write" && (a["offset"] == "0x120" || a["offset"] == "0x124"))
            config_writes.push_back(a["offset"]);
    // Writes stop at the first invalid entry. 0x120, which precedes it, is made; 0x124, which
    // follows it, is not.
    EXPECT_THAT(config_writes, ElementsAre("0x120"));
    expect_released(r.record, true);
}

// A bootloader file from its sections and program headers.
std::string bootloader_of(const std::string& sections, const std::string& headers) {
    return file_of("boot.elf", yaml_object(bootloader_yaml(sections, headers)));
}

// Builds the expected text from the host's strerror, so the expectations do not depend on the
// platform's wording.
std::string os_text(int e) {
    return std::strerror(e);
}

// The expected message when HSP register 0x302c has not returned to 0 at a given step. `observed`
// is the last value read from it.
std::string timeout(const std::string& step, std::uint32_t observed) {
    return driver_failure(fmt::format(
        "device timeout: {}: device timeout: HSP register 0x302c: expected 0, observed {}", step,
        observed));
}

// One row of the failure table; check_failure runs it and verifies both its outcome and the
// release that follows.
struct FailureCase {
    const char* name;
    std::string package, bootloader;
    std::vector<std::string> faults;
    std::vector<std::string> extra;
    std::string err;          // empty: succeeds
    bool transport_attached;  // the failure comes after the transport was attached
    std::size_t tiles;        // tiles the device received
};

// Every way the loader can fail, each with its message, with its edge cases that succeed.
std::vector<FailureCase> failure_cases(const std::string& boot_) {
    // Replaces the tile at index 70 of a 128-tile package but keeps that slot's physical number.
    // Index 70 lies in the second batch of 64, so the device has received 64 tiles when that tile
    // is rejected.
    auto with_tile = [](std::size_t index, Tile t) {
        auto ts = tiles(128);
        t.physical = ts[index].physical;
        ts[index] = t;
        return ts;
    };
    // Both program headers have VAddr 0x4C000, which gives two load segments for the bootloader
    // address.
    const std::string two_segments =
        bootloader_of(section(".a", "0x4C000", 64) + section(".b", "0x4C400", 64),
                      load_header(".a", "0x4C000") + load_header(".b", "0x4C000"));
    // The second load segment has no section and MemSize 0. The expectation is that it is ignored
    // and the load succeeds.
    const std::string empty_extra =
        bootloader_of(section(".a", "0x4C000", 64) + section(".b", "0x4C400", 64),
                      load_header(".a", "0x4C000") +
                          "  - { Type: PT_LOAD, Flags: [ PF_R ], VAddr: 0x4C000, MemSize: 0 }\n");
    // The only segment is at 0x4D000, so nothing loads at 0x4C000.
    const std::string elsewhere =
        bootloader_of(section(".a", "0x4D000", 64), load_header(".a", "0x4D000"));
    // 4096 bytes loads and 4097 does not; together they bracket the bootloader size limit.
    const std::string full = bootloader_file(4096);
    const std::string too_large = bootloader_file(4097);
    const std::string healthy = package_file(tiles(128));
    // A segment at 0x4C000, below the 0x4C010 that each tile's image must begin at; 0x4C000 is
    // 311296 in decimal, as the message prints it.
    const auto early = with_tile(70, {0, {{0x4C000, 0x100, pattern(16, 1)}}});
    const auto no_segments = with_tile(70, {0, {}});
    // The memory size alone sets the frame count: 644 × 992 bytes is rejected and 643 × 992 is
    // accepted, even though only 16 bytes of data are present.
    const auto too_many_frames = with_tile(70, {0, {{0x4C010, 644 * 992, pattern(16, 2)}}});
    const auto at_most_frames = with_tile(70, {0, {{0x4C010, 643 * 992, pattern(16, 2)}}});

    // The "tile count" row uses 96 tiles, a batch and a half; it is rejected before transport
    // attachment, so no tile is received.
    return {
        {"two bootloader segments",
         healthy,
         two_segments,
         {},
         {},
         driver_failure("invalid device data: multiple bootloader load segments"),
         false,
         0},
        {"an empty extra segment is ignored", healthy, empty_extra, {}, {}, "", true, 128},
        {"no segment at 0x4c000",
         healthy,
         elsewhere,
         {},
         {},
         driver_failure("invalid device data: missing bootloader segment"),
         false,
         0},
        {"bootloader of 4096 bytes", healthy, full, {}, {}, "", true, 128},
        {"bootloader of 4097 bytes",
         healthy,
         too_large,
         {},
         {},
         driver_failure("invalid device data: bootloader exceeds descriptor area"),
         false,
         0},
        {"tile count",
         package_file(tiles(96)),
         boot_,
         {},
         {},
         driver_failure("invalid device data: tile count is not complete loader batches"),
         false,
         0},
        {"tile below the secondary-loader address",
         package_file(early),
         boot_,
         {},
         {},
         driver_failure(fmt::format("invalid device data: tile {} begins at Some(311296), not "
                                    "secondary-loader address 0x4c010",
                                    early[70].physical)),
         true,
         64},
        {"tile without segments",
         package_file(no_segments),
         boot_,
         {},
         {},
         driver_failure(fmt::format("invalid device data: tile {} begins at None, not "
                                    "secondary-loader address 0x4c010",
                                    no_segments[70].physical)),
         true,
         64},
        {"644 frames",
         package_file(too_many_frames),
         boot_,
         {},
         {},
         driver_failure(
             fmt::format("invalid device data: tile {} application image needs 644 frames, but the "
                         "secondary loader accepts at most 643; image ends beyond 0xe7bb0",
                         too_many_frames[70].physical)),
         true,
         64},
        {"643 frames", package_file(at_most_frames), boot_, {}, {}, "", true, 128},
        {"transport attachment",
         healthy,
         boot_,
         {"fail=attach-host-buffer:ENOMEM@1"},
         {},
         "Error: driver error: attach host buffer: " + os_text(ENOMEM) +
             "\n\nCaused by:\n    0: attach host buffer: " + os_text(ENOMEM) +
             "\n    1: " + os_text(ENOMEM) + "\n",
         false,
         0},
        {"first autoloader wait",
         healthy,
         boot_,
         {"autoloader-busy@1"},
         {},
         driver_failure("device timeout: hardware autoloader"),
         false,
         0},
        {"second autoloader wait",
         healthy,
         boot_,
         {"autoloader-busy@2"},
         {},
         driver_failure("device timeout: hardware autoloader"),
         false,
         0},
        {"batch", healthy, boot_, {"hold=batch:1"}, {}, timeout("bootloader batch 1", 1), true, 64},
        {"before execute sentinel",
         healthy,
         boot_,
         {"raise=0x302c:3@2"},
         {},
         timeout("before execute sentinel", 3),
         true,
         128},
        {"execute sentinel",
         healthy,
         boot_,
         {"hold=sentinel"},
         {},
         timeout("execute sentinel", 1),
         true,
         128},
        {"application initial sync",
         healthy,
         boot_,
         {"hold=final"},
         {"--final-mark", "7"},
         timeout("application initial sync", 7),
         true,
         128},
    };
}

// Runs one row against the given configuration. Successful rows always expect the 128-tile report.
void check_failure(const FailureCase& c, const std::string& configuration) {
    {
        SCOPED_TRACE(c.name);
        auto r = load({c.package, c.bootloader, configuration, c.faults, c.extra});
        // An empty err marks a row that must succeed.
        if (c.err.empty()) {
            EXPECT_EQ(r.run.status, 0) << r.run.err;
            EXPECT_EQ(report_lines(r.run.out), "tiles=128 load=PASS\n");
        } else {
            EXPECT_EQ(r.run.status, 1);
            EXPECT_EQ(r.run.err, c.err);
            EXPECT_EQ(report_lines(r.run.out), "");
        }
        // Checked for both outcomes, so a failure must stop the tile stream exactly where the row
        // says.
        EXPECT_EQ(r.record.tiles.size(), c.tiles);
        expect_released(r.record, c.transport_attached);
    }
}

// Each failure gives its message and leaves nothing attached, mapped or open.
TEST_F(Load, FailuresOfTheFilesAndThePackage) {
    // Rows without faults: the failure comes from the files or the package, not from the device.
    for (const auto& c : failure_cases(boot_))
        if (c.faults.empty()) check_failure(c, config_);
}

// A mark the device never clears costs the 10 s of the wait: these run on their own.
bool waits_out_a_mark(const FailureCase& c) {
    // Only the first fault is examined. The rows that wait out a mark hold or raise a mark and
    // carry a single fault.
    return !c.faults.empty() &&
           (c.faults[0].starts_with("hold=") || c.faults[0].starts_with("raise="));
}

// Injected device faults that fail without waiting for a mark to clear.
TEST_F(Load, FailuresOfTheDevice) {
    for (const auto& c : failure_cases(boot_))
        if (!c.faults.empty() && !waits_out_a_mark(c)) check_failure(c, config_);
}

// The rows whose fault holds or raises a mark, so each waits out its timeout.
TEST_F(Load, MarksTheDeviceNeverClears) {
    for (const auto& c : failure_cases(boot_))
        if (waits_out_a_mark(c)) check_failure(c, config_);
}

// A text file in place of the ELF file fails before any transport is attached.
TEST_F(Load, BootloaderThatIsNoElfFileIsAnElfError) {
    auto r = load({package_file(tiles(64)), file_of("boot.txt", "not an ELF file\n"), config_});
    EXPECT_EQ(r.run.status, 1);
    // rfind from position 0 checks that the message begins with this prefix; the rest of the ELF
    // error is not fixed.
    EXPECT_EQ(r.run.err.rfind("Error: driver error: ELF error: ", 0), 0u) << r.run.err;
    expect_released(r.record, false);
}

// The missing file is reported without the "driver error" wrapper.
TEST_F(Load, MissingConfigurationFailsBeforeTheDeviceIsOpened) {
    auto r = load({package_file(tiles(64)), boot_, temp_dir() + "/missing.cfg"});
    EXPECT_EQ(r.run.status, 1);
    EXPECT_EQ(r.run.err, "Error: " + os_text(ENOENT) + "\n");
    EXPECT_FALSE(r.record.written);  // the node was never opened
}

// The device is opened and configured before the bootloader is read; the missing file stops the
// run at that point.
TEST_F(Load, MissingBootloaderFailsAfterTheDeviceWasConfigured) {
    auto r = load({package_file(tiles(64)), temp_dir() + "/missing.elf", config_});
    EXPECT_EQ(r.run.status, 1);
    EXPECT_EQ(r.run.err, "Error: " + os_text(ENOENT) + "\n");
    std::vector<std::string> requests;
    for (const auto& q : r.record.requests) requests.push_back(q["name"]);
    // The complete request list, in order; nothing past the secondary ID is requested.
    EXPECT_THAT(requests, ElementsAre("attach ZOR", "set ZOR ID", "stop monitoring",
                                      "MPX mailbox transaction", "start monitoring",
                                      "accumulate errors", "notify reset", "set secondary ZOR ID"));
    // Configured: the image's write, then both marks cleared; nothing after that.
    ASSERT_GE(r.record.registers.size(), 5u);
    // 0x100 is the single record of the fixture's configuration image.
    EXPECT_EQ(r.record.registers[0]["offset"], "0x100");
    EXPECT_EQ(r.record.registers.back()["offset"], "0x3030");
    // Exactly five writes, which rules out any step after configuration.
    EXPECT_EQ(r.record.registers.size(), 5u);
    expect_released(r.record, false);
}

// The device reads the package it is told to run when it is opened; one it cannot read keeps it
// from opening, as a bad fault list does.
TEST_F(Load, DeviceThatCannotReadItsPackageDoesNotOpen) {
    // The healthy run shows that passing the package path to the device works, so the failure that
    // follows comes from the missing file alone.
    const auto package = package_file(tiles(64));
    auto healthy = load({package, boot_, config_, {}, {}, package});
    EXPECT_EQ(healthy.run.status, 0) << healthy.run.err;
    const std::string missing = temp_dir() + "/missing.pkg";
    auto r = load({package, boot_, config_, {}, {}, missing});
    EXPECT_EQ(r.run.status, 1);
    // The simulator's own message comes first; then the open fails with EINVAL, and the command
    // reports it with the OS error chain.
    EXPECT_EQ(r.run.err, "zor-devsim: cannot read package " + missing + ": " + os_text(ENOENT) +
                             "\nError: driver error: open ZOR device: " + os_text(EINVAL) +
                             "\n\nCaused by:\n    0: open ZOR device: " + os_text(EINVAL) +
                             "\n    1: " + os_text(EINVAL) + "\n");
    EXPECT_FALSE(r.record.written);
}

}  // namespace
}  // namespace zor::testing
