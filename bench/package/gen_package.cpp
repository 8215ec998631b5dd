// Writes a large, valid application package for the package-inspect benchmark: up to 2,048
// tiles, each with a code and a data segment of pseudo-random bytes, plus bindings, profile plans
// and host calls in realistic numbers.
//
//   gen_package --out FILE [--bytes N] [--tiles N]     (N bytes of segment data in all)

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/flags.h"
#include "bench/package_writer.h"

namespace {

using namespace zor::package;
using zor::bench::kTileMemoryBase;
using zor::bench::kTileMemoryEnd;

constexpr std::uint32_t kBase = kTileMemoryBase;
constexpr std::uint32_t kEnd = kTileMemoryEnd;

// Splits per_tile into a quarter for code and the rest for data, so 524288 gives 131072 code and
// 393216 data bytes. One Noise runs across all tiles, so tiles differ from each other but every
// run writes the same file.
void set_tiles(schema::Application::Builder app, std::uint32_t tiles, std::uint64_t per_tile) {
    zor::bench::Noise noise;
    auto list = app.initTiles(tiles);
    auto code = static_cast<std::uint32_t>(per_tile / 4);
    auto data = static_cast<std::uint32_t>(per_tile - code);
    for (std::uint32_t t = 0; t < tiles; ++t) {
        auto tile = list[t];
        zor::bench::set_two_segment_tile(tile, t, kBase, code, data, 0x1000, noise);
        tile.setCommandAddress(kEnd - 0x100);
        tile.setDiagnosticAddress(kEnd - 0x80);
    }
}

void set_bindings(capnp::List<schema::Binding>::Builder list, const char* prefix,
                  std::uint32_t tiles) {
    // Binding i puts slice s on tile (i*4+s) % tiles, so binding 3 with 2048 tiles uses tiles 12
    // to 15. The four 256-byte slices sit at file offsets 0, 256, 512 and 768, all at tile address
    // kEnd - 0x1000.
    for (std::uint32_t i = 0; i < list.size(); ++i) {
        auto b = list[i];
        b.setName(std::string(prefix) + std::to_string(i));
        b.setDtype("f16");
        auto shape = b.initShape(4);
        // Gives every binding the shape [1, 64, 64, 64].
        for (std::uint32_t d = 0; d < 4; ++d) shape.set(d, d == 0 ? 1 : 64);
        auto slices = b.initSlices(4);
        for (std::uint32_t s = 0; s < 4; ++s) {
            slices[s].setTile((i * 4 + s) % tiles);
            slices[s].setTileAddress(kEnd - 0x1000);
            slices[s].setFileOffset(s * 256ull);
            slices[s].setSize(256);
        }
    }
}

void set_profile(schema::Application::Builder app, std::uint32_t tiles) {
    auto plans = app.initProfileTiles(tiles);
    for (std::uint32_t t = 0; t < tiles; ++t) {
        plans[t].setPhysicalTile(t);
        auto steps = plans[t].initSteps(8);
        // The eight steps pair up by phase: steps 0 and 1 are phase 0 with operation "layer0",
        // through to steps 6 and 7 in phase 3. Even steps are compute and carry the kernel name;
        // odd steps are exchanges with no kernel.
        for (std::uint32_t i = 0; i < 8; ++i) {
            steps[i].setLocalIndex(i);
            steps[i].setPhase(i / 2);
            steps[i].setOperation("layer" + std::to_string(i / 2));
            steps[i].setKind(i % 2 ? schema::ProfileStepKind::EXCHANGE
                                   : schema::ProfileStepKind::COMPUTE);
            if (i % 2 == 0) steps[i].setKernel("kernel_f16");
        }
    }
}

void set_host(schema::Application::Builder app) {
    auto host = app.initHostExchange();
    host.setStartupMark(0x5A);
    auto pages = host.initPages(4);
    auto order = host.initAttachOrder(4);
    // Four 1 MiB pages, attached in index order 0 to 3.
    for (std::uint32_t p = 0; p < 4; ++p) {
        pages[p].setIndex(p);
        pages[p].setSize(1 << 20);
        order.set(p, p);
    }
    auto calls = host.initCalls(16);
    for (std::uint32_t c = 0; c < 16; ++c) {
        calls[c].setName("call" + std::to_string(c));
        calls[c].setCommand(c + 1);
        calls[c].setPhases(1);
        auto in = calls[c].initInputs(8);
        for (std::uint32_t s = 0; s < 8; ++s) {
            // Inputs cycle through pages 1, 2 and 3, never page 0, at 4 KiB steps. The last input
            // starts at offset 28672, well inside its 1 MiB page. The batch ends 4 and 8 split the
            // eight inputs into two halves.
            in[s].setPage(1 + s % 3);
            in[s].setPageOffset(s * 4096ull);
            in[s].setFileOffset(s * 4096ull);
            in[s].setSize(4096);
        }
        auto ends = calls[c].initInputBatchEnds(2);
        ends.set(0, 4);
        ends.set(1, 8);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    std::uint64_t bytes = 1ull << 30;
    std::uint32_t tiles = 2048;
    const bool parsed = zor::bench::parse_flags(
        argc, argv, {{"--out", &out}, {"--bytes", &bytes}, {"--tiles", &tiles}});
    // Guarding the division lets a zero tile count reach the check below and be rejected there.
    // With the defaults, 1 GiB over 2048 tiles gives 524288 bytes per tile. The extra 0x2000 in
    // the check covers the up-to-0xFFF rounding of the data segment onto a page boundary plus its
    // 0x1000 zero-filled tail.
    std::uint64_t per_tile = tiles ? bytes / tiles : 0;
    if (!parsed || out.empty() || tiles == 0 || tiles > 4096 || per_tile + 0x2000 > kEnd - kBase) {
        std::fprintf(stderr,
                     "usage: gen_package --out FILE [--bytes N] [--tiles N<=4096], "
                     "at most 0x9a000 bytes per tile\n");
        return 2;
    }
    capnp::MallocMessageBuilder message;
    auto app = zor::bench::package_header(message, "brinc 2.3.1 (benchmark)");
    set_tiles(app, tiles, per_tile);
    set_bindings(app.initInputs(64), "input", tiles);
    set_bindings(app.initOutputs(64), "output", tiles);
    set_bindings(app.initWeights(256), "weight", tiles);
    set_host(app);
    auto entries = app.initEntryPoints(16);
    for (std::uint32_t e = 0; e < 16; ++e) entries[e].setName("entry" + std::to_string(e));
    set_profile(app, tiles);

    return zor::bench::write_message(out, message) ? 0 : 1;
}
