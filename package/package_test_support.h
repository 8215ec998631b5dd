#pragma once
// Packages built in memory with the schema's builders, for the tests (the cases the text form
// cannot say, such as bad UTF-8 or out-of-range enums, and quick variations of a valid package),
// the device's conformance table and the benchmarks' input generators.

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/application.capnp.h"
#include "package/records.h"

namespace zor::package::fixture {

// Bytes that are not UTF-8, for any Text field.
inline constexpr std::string_view kBadUtf8 = "ab\xff";

// Any bytes as a Text value (the builder copies them without checking). `bytes` must be
// NUL-terminated, as a string literal or std::string is.
inline capnp::Text::Reader raw_text(std::string_view bytes) {
    return capnp::Text::Reader(bytes.data(), bytes.size());
}

inline constexpr std::uint32_t kTileMemoryBase = 0x4C000;
inline constexpr std::uint32_t kTileMemoryEnd = 0xE8000;

// A package header the reader accepts, with `compiler` as its compiler version, and nothing else.
inline schema::Application::Builder package_header(capnp::MessageBuilder& message,
                                                   const char* compiler = "brinc 1.0") {
    auto app = message.initRoot<schema::Application>();
    app.setSchemaVersion(3);
    app.setCompilerVersion(compiler);
    app.setTarget("zor21");
    app.setTileMemoryBase(kTileMemoryBase);
    app.setTileMemorySize(kTileMemoryEnd - kTileMemoryBase);
    return app;
}

// A valid package: the header, one tile (physical 0, entry 0x4C000) with one 16-byte segment
// holding 4 data bytes.
inline schema::Application::Builder valid_package(capnp::MessageBuilder& message) {
    auto app = package_header(message);
    auto tile = app.initTiles(1)[0];
    tile.setPhysicalTile(0);
    tile.setEntryPoint(0x4C000);
    auto segment = tile.initSegments(1)[0];
    segment.setAddress(0x4C000);
    segment.setMemorySize(16);
    auto data = segment.initData(4);
    for (unsigned i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    return app;
}

// A package described with plain records, for tests that need its tiles, its device
// configuration writes or its host tables; everything else is valid_package's.
struct PackageContents {
    struct Segment {
        std::uint32_t address = 0;
        std::uint32_t memory_size = 0;
        std::vector<std::uint8_t> data;
    };
    struct Tile {
        std::uint32_t physical = 0;
        std::uint32_t entry_point = 0;
        std::vector<Segment> segments;
    };
    std::vector<Tile> tiles;  // none: valid_package's one tile
    std::vector<DeviceConfigWrite> config_writes;
    std::optional<HostExchange> host_exchange;
};

// Fills `message` with a package holding `contents`.
inline schema::Application::Builder build_package(capnp::MessageBuilder& message,
                                                  const PackageContents& contents) {
    auto app = valid_package(message);
    if (!contents.tiles.empty()) {
        auto tiles = app.initTiles(static_cast<unsigned>(contents.tiles.size()));
        for (unsigned t = 0; t < contents.tiles.size(); ++t) {
            const auto& tile = contents.tiles[t];
            tiles[t].setPhysicalTile(tile.physical);
            tiles[t].setEntryPoint(tile.entry_point);
            auto segments = tiles[t].initSegments(static_cast<unsigned>(tile.segments.size()));
            for (unsigned k = 0; k < tile.segments.size(); ++k) {
                const auto& s = tile.segments[k];
                segments[k].setAddress(s.address);
                segments[k].setMemorySize(s.memory_size);
                if (s.data.empty()) continue;  // a zero-filled area has no data
                auto data = segments[k].initData(static_cast<unsigned>(s.data.size()));
                std::memcpy(data.begin(), s.data.data(), s.data.size());
            }
        }
    }
    auto writes = app.initDeviceConfigWrites(static_cast<unsigned>(contents.config_writes.size()));
    for (unsigned i = 0; i < contents.config_writes.size(); ++i) {
        writes[i].setOffset(contents.config_writes[i].offset);
        writes[i].setValue(contents.config_writes[i].value);
    }
    if (!contents.host_exchange) return app;
    const HostExchange& x = *contents.host_exchange;
    auto hx = app.initHostExchange();
    hx.setStartupMark(x.startup_mark);
    hx.setCommandPage(x.command_page);
    hx.setCommandOffset(x.command_offset);
    auto pages = hx.initPages(static_cast<unsigned>(x.pages.size()));
    for (unsigned i = 0; i < x.pages.size(); ++i) {
        pages[i].setIndex(x.pages[i].index);
        pages[i].setSize(x.pages[i].size);
    }
    auto order = hx.initAttachOrder(static_cast<unsigned>(x.attach_order.size()));
    for (unsigned i = 0; i < x.attach_order.size(); ++i) order.set(i, x.attach_order[i]);
    auto calls = hx.initCalls(static_cast<unsigned>(x.calls.size()));
    for (unsigned i = 0; i < x.calls.size(); ++i) {
        const HostCall& c = x.calls[i];
        calls[i].setName(c.name);
        calls[i].setCommand(c.command);
        calls[i].setPhases(c.phases);
        auto slices = [](auto out, const std::vector<HostSlice>& in) {
            for (unsigned k = 0; k < in.size(); ++k) {
                out[k].setPage(in[k].page);
                out[k].setPageOffset(in[k].page_offset);
                out[k].setFileOffset(in[k].file_offset);
                out[k].setSize(in[k].size);
            }
        };
        slices(calls[i].initInputs(static_cast<unsigned>(c.inputs.size())), c.inputs);
        slices(calls[i].initOutputs(static_cast<unsigned>(c.outputs.size())), c.outputs);
        auto ends = [](auto out, const std::vector<std::uint32_t>& in) {
            for (unsigned k = 0; k < in.size(); ++k) out.set(k, in[k]);
        };
        ends(calls[i].initInputBatchEnds(static_cast<unsigned>(c.input_batch_ends.size())),
             c.input_batch_ends);
        ends(calls[i].initOutputBatchEnds(static_cast<unsigned>(c.output_batch_ends.size())),
             c.output_batch_ends);
    }
    return app;
}

inline kj::Array<capnp::word> words_of(capnp::MessageBuilder& message) {
    return capnp::messageToFlatArray(message);
}

inline std::string bytes_of(capnp::MessageBuilder& message) {
    auto words = capnp::messageToFlatArray(message);
    auto bytes = words.asBytes();
    return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
}

// Builds, word by word, a small package whose segments all point at one large blob. Read with no
// traversal bound it would copy the blob once per segment.
inline std::vector<capnp::word> aliasing_package(std::uint32_t segments, std::uint32_t blob_words) {
    std::vector<std::uint64_t> w;
    auto struct_ptr = [](std::int32_t offset, std::uint16_t data, std::uint16_t ptrs) {
        return (std::uint64_t(std::uint32_t(offset) << 2)) | std::uint64_t(data) << 32 |
               std::uint64_t(ptrs) << 48;
    };
    auto list_ptr = [](std::int32_t offset, std::uint64_t size_code, std::uint64_t count) {
        return 1 | (std::uint64_t(std::uint32_t(offset) << 2)) | size_code << 32 | count << 35;
    };
    w.push_back(0);                                 // segment table, filled in below
    w.push_back(struct_ptr(0, 2, 10));              // 0: root
    w.push_back(3 | std::uint64_t(0x4C000) << 32);  // 1: version, base
    w.push_back(0x9C000);                           // 2: size
    std::size_t ptrs = w.size();                    // 3..12: pointers
    w.resize(ptrs + 10, 0);
    std::size_t text = w.size();
    w.push_back(0x3132726f7a);  // "zor21\0"
    w[ptrs + 1] = list_ptr(int(text - (ptrs + 1) - 1), 2, 6);
    std::size_t tiles = w.size();
    w[ptrs + 2] = list_ptr(int(tiles - (ptrs + 2) - 1), 7, 3);
    w.push_back(struct_ptr(1, 2, 1));  // tag: one TileImage
    w.push_back(0);
    w.push_back(0);
    std::size_t seg_list_ptr = w.size();
    w.push_back(0);
    std::size_t tag = w.size();
    w[seg_list_ptr] = list_ptr(int(tag - seg_list_ptr - 1), 7, 3ull * segments);
    w.push_back(struct_ptr(int(segments), 2, 1));
    std::size_t first_segment = w.size();
    w.resize(first_segment + 3ull * segments, 0);
    std::size_t blob = w.size();
    w.resize(blob + blob_words, 0x5a5a5a5a5a5a5a5a);
    for (std::uint32_t i = 0; i < segments; ++i) {
        std::size_t p = first_segment + 3ull * i + 2;
        w[first_segment + 3ull * i] = 0x4C000 | std::uint64_t(0x1000) << 32;
        w[p] = list_ptr(int(blob - p - 1), 2, std::uint64_t(blob_words) * 8);
    }
    w[0] = std::uint64_t(w.size() - 1) << 32;
    std::vector<capnp::word> out(w.size());
    std::memcpy(static_cast<void*>(out.data()), w.data(), w.size() * sizeof(std::uint64_t));
    return out;
}

}  // namespace zor::package::fixture
