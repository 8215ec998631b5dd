// Writes a large, valid application package for the package-inspect benchmark: up to 2,048
// tiles, each with a code and a data segment of pseudo-random bytes, plus bindings, profile plans
// and host calls in realistic numbers.
//
//   gen_package --out FILE [--bytes N] [--tiles N]     (N bytes of segment data in all)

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

constexpr std::uint32_t kBase = 0x4C000;
constexpr std::uint32_t kEnd = 0xE8000;

std::uint64_t next(std::uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

void fill(kj::ArrayPtr<capnp::byte> bytes, std::uint64_t& seed) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t v = next(seed);
        std::memcpy(bytes.begin() + i, &v, 8);
    }
    for (; i < bytes.size(); ++i) bytes[i] = static_cast<capnp::byte>(next(seed));
}

void set_tiles(schema::Application::Builder app, std::uint32_t tiles, std::uint64_t per_tile) {
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
    auto list = app.initTiles(tiles);
    auto code = static_cast<std::uint32_t>(per_tile / 4);
    auto data = static_cast<std::uint32_t>(per_tile - code);
    std::uint32_t data_at = kBase + ((code + 0xFFF) & ~0xFFFu);
    for (std::uint32_t t = 0; t < tiles; ++t) {
        auto tile = list[t];
        tile.setPhysicalTile(t);
        tile.setEntryPoint(kBase);
        tile.setCommandAddress(kEnd - 0x100);
        tile.setDiagnosticAddress(kEnd - 0x80);
        auto segments = tile.initSegments(2);
        segments[0].setAddress(kBase);
        segments[0].setMemorySize(code);
        segments[0].setFlags(0x5);
        fill(segments[0].initData(code), seed);
        segments[1].setAddress(data_at);
        segments[1].setMemorySize(data + 0x1000);
        segments[1].setFlags(0x6);
        fill(segments[1].initData(data), seed);
    }
}

void set_bindings(capnp::List<schema::Binding>::Builder list, const char* prefix,
                  std::uint32_t tiles) {
    for (std::uint32_t i = 0; i < list.size(); ++i) {
        auto b = list[i];
        b.setName(std::string(prefix) + std::to_string(i));
        b.setDtype("f16");
        auto shape = b.initShape(4);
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
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--out")
            out = argv[i + 1];
        else if (flag == "--bytes")
            bytes = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--tiles")
            tiles = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    std::uint64_t per_tile = tiles ? bytes / tiles : 0;
    if (out.empty() || tiles == 0 || tiles > 4096 || per_tile + 0x2000 > kEnd - kBase) {
        std::fprintf(stderr,
                     "usage: gen_package --out FILE [--bytes N] [--tiles N<=4096], "
                     "at most 0x9a000 bytes per tile\n");
        return 2;
    }
    capnp::MallocMessageBuilder message;
    auto app = message.initRoot<schema::Application>();
    app.setSchemaVersion(3);
    app.setCompilerVersion("brinc 2.3.1 (benchmark)");
    app.setTarget("zor21");
    app.setTileMemoryBase(kBase);
    app.setTileMemorySize(0x9C000);
    set_tiles(app, tiles, per_tile);
    set_bindings(app.initInputs(64), "input", tiles);
    set_bindings(app.initOutputs(64), "output", tiles);
    set_bindings(app.initWeights(256), "weight", tiles);
    set_host(app);
    auto entries = app.initEntryPoints(16);
    for (std::uint32_t e = 0; e < 16; ++e) entries[e].setName("entry" + std::to_string(e));
    set_profile(app, tiles);

    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(out.c_str());
        return 1;
    }
    kj::AutoCloseFd owner(fd);
    capnp::writeMessageToFd(fd, message);
    return 0;
}
