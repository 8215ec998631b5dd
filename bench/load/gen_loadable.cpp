// Writes a large application package that the loader accepts: every tile starts at the
// secondary-loader address with a code segment of pseudo-random bytes, followed by a data
// segment and a zero-filled tail, about TILE_BYTES bytes of segment data per tile.
//
//   gen_loadable --out FILE [--tiles N] [--tile-bytes N]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/flags.h"
#include "bench/package_writer.h"

namespace {

constexpr std::uint32_t kStart = 0x4C010;
constexpr std::uint32_t kEnd = zor::bench::kTileMemoryEnd;
constexpr std::uint32_t kTail = 0x1000;

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    std::uint32_t tiles = 2048;
    std::uint64_t tile_bytes = 600 * 1024;
    const bool parsed = zor::bench::parse_flags(
        argc, argv, {{"--out", &out}, {"--tiles", &tiles}, {"--tile-bytes", &tile_bytes}});
    const auto code = static_cast<std::uint32_t>(tile_bytes / 4);
    const auto data = static_cast<std::uint32_t>(tile_bytes - code);
    const std::uint32_t data_at = (kStart + code + 0xFFF) & ~0xFFFu;
    if (!parsed || out.empty() || tiles == 0 || tiles % 64 != 0 || tiles > 2048 ||
        std::uint64_t{data_at} + data + kTail > kEnd) {
        std::fprintf(stderr,
                     "usage: gen_loadable --out FILE [--tiles N (64..2048, whole batches)] "
                     "[--tile-bytes N (at most about 0x9a000)]\n");
        return 2;
    }
    capnp::MallocMessageBuilder message;
    auto app = zor::bench::package_header(message, "brinc 2.3.1 (loader benchmark)");
    auto list = app.initTiles(tiles);
    zor::bench::Noise noise;
    for (std::uint32_t t = 0; t < tiles; ++t) {
        zor::bench::set_two_segment_tile(list[t], t, kStart, code, data, kTail, noise);
    }
    return zor::bench::write_message(out, message) ? 0 : 1;
}
