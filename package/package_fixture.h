#pragma once
// Test fixtures: packages built in memory with the schema's builders, for the cases the text
// form cannot say (bad UTF-8, out-of-range enums) and for quick variations of a valid package.

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "package/application.capnp.h"

namespace zor::package::fixture {

// Bytes that are not UTF-8, for any Text field.
inline constexpr std::string_view kBadUtf8 = "ab\xff";

// Any bytes as a Text value (the builder copies them without checking). `bytes` must be
// NUL-terminated, as a string literal or std::string is.
inline capnp::Text::Reader raw_text(std::string_view bytes) {
    return capnp::Text::Reader(bytes.data(), bytes.size());
}

// A valid package: the header, one tile (physical 0, entry 0x4C000) with one 16-byte segment
// holding 4 data bytes.
inline schema::Application::Builder valid_package(capnp::MessageBuilder& message) {
    auto app = message.initRoot<schema::Application>();
    app.setSchemaVersion(3);
    app.setCompilerVersion("brinc 1.0");
    app.setTarget("zor21");
    app.setTileMemoryBase(0x4C000);
    app.setTileMemorySize(0x9C000);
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

inline kj::Array<capnp::word> words_of(capnp::MessageBuilder& message) {
    return capnp::messageToFlatArray(message);
}

inline std::string bytes_of(capnp::MessageBuilder& message) {
    auto words = capnp::messageToFlatArray(message);
    auto bytes = words.asBytes();
    return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
}

}  // namespace zor::package::fixture
