// Writes a large application package that the loader accepts: every tile starts at the
// secondary-loader address with a code segment of pseudo-random bytes, followed by a data
// segment and a zero-filled tail, about TILE_BYTES bytes of segment data per tile.
//
//   gen_loadable --out FILE [--tiles N] [--tile-bytes N]

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <kj/io.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "package/application.capnp.h"

namespace {

using namespace zor::package;

constexpr std::uint32_t kStart = 0x4C010;
constexpr std::uint32_t kEnd = 0xE8000;
constexpr std::uint32_t kTail = 0x1000;

void fill(kj::ArrayPtr<capnp::byte> bytes, std::uint64_t& s) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        std::memcpy(bytes.begin() + i, &s, 8);
    }
    for (; i < bytes.size(); ++i) bytes[i] = static_cast<capnp::byte>(s >> (i % 8));
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    std::uint32_t tiles = 2048;
    std::uint64_t tile_bytes = 600 * 1024;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--out")
            out = argv[i + 1];
        else if (flag == "--tiles")
            tiles = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (flag == "--tile-bytes")
            tile_bytes = std::strtoull(argv[i + 1], nullptr, 10);
    }
    const auto code = static_cast<std::uint32_t>(tile_bytes / 4);
    const auto data = static_cast<std::uint32_t>(tile_bytes - code);
    const std::uint32_t data_at = (kStart + code + 0xFFF) & ~0xFFFu;
    if (out.empty() || tiles == 0 || tiles % 64 != 0 || tiles > 2048 ||
        std::uint64_t{data_at} + data + kTail > kEnd) {
        std::fprintf(stderr,
                     "usage: gen_loadable --out FILE [--tiles N (64..2048, whole batches)] "
                     "[--tile-bytes N (at most about 0x9a000)]\n");
        return 2;
    }
    capnp::MallocMessageBuilder message;
    auto app = message.initRoot<schema::Application>();
    app.setSchemaVersion(3);
    app.setCompilerVersion("brinc 2.3.1 (loader benchmark)");
    app.setTarget("zor21");
    app.setTileMemoryBase(0x4C000);
    app.setTileMemorySize(0x9C000);
    auto list = app.initTiles(tiles);
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
    for (std::uint32_t t = 0; t < tiles; ++t) {
        auto tile = list[t];
        tile.setPhysicalTile(t);
        tile.setEntryPoint(kStart);
        auto segments = tile.initSegments(2);
        segments[0].setAddress(kStart);
        segments[0].setMemorySize(code);
        segments[0].setFlags(0x5);
        fill(segments[0].initData(code), seed);
        segments[1].setAddress(data_at);
        segments[1].setMemorySize(data + kTail);
        segments[1].setFlags(0x6);
        fill(segments[1].initData(data), seed);
    }
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(out.c_str());
        return 1;
    }
    kj::AutoCloseFd owner(fd);
    capnp::writeMessageToFd(fd, message);
    return 0;
}
