// Writes a synthetic cycle profile for benchmarks: every tile runs the same program of a few
// hundred steps over and over, the way a compiled application does, with per-tile jitter in
// the step durations, counters that start anywhere (so some tiles wrap around 2^32), a mix of
// kinds, kernels, phases and metadata.
//
//   gen_profile --tiles 1472 --samples 2000 --out big.profile [--seed 1] [--clock 1850000000]
//               [--slower-kernel NAME --slower-percent P] [--move-percent Q]
//
// The last options make a second run of the same program to compare with the first (same
// seed): one kernel's samples take P % longer, and Q % of the work moves from the second half
// of the tiles to the first (their samples Q % longer there, Q % shorter here). Neither changes
// which random numbers are drawn, so every other sample stays as it was.

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/flags.h"
#include "common/fs.h"
#include "package/profile.capnp.h"

namespace {

struct PlannedStep {
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    std::string operation;
    zor::package::schema::StepKind kind = zor::package::schema::StepKind::COMPUTE;
    std::string kernel;
    std::vector<std::pair<std::string, std::string>> metadata;
    std::uint32_t cycles = 0;
};

std::vector<PlannedStep> make_program(std::mt19937_64& rng, std::size_t steps) {
    static const char* layers[] = {"embed", "attn", "mlp", "norm", "proj", "head"};
    static const char* ops[] = {"matmul", "softmax", "gelu", "add", "reduce", "transpose"};
    static const char* kernels[] = {"mm_f16_4x4", "softmax_row", "gelu_tanh",
                                    "vadd_f32",   "reduce_sum",  "transpose_32"};
    std::vector<PlannedStep> program;
    std::uint32_t phase = 0;
    for (std::size_t i = 0; i < steps; ++i) {
        PlannedStep s;
        if (i % 4 == 0) ++phase;
        s.phase = phase;
        s.epoch = static_cast<std::uint32_t>(i / 64);
        std::size_t layer = (i / 12) % 6, op = rng() % 6;
        s.operation = std::string(layers[layer]) + "." + std::to_string(i / 72) + "/" + ops[op];
        switch (i % 4) {
            case 0:
            case 1:
                s.kind = zor::package::schema::StepKind::COMPUTE;
                s.kernel = kernels[op];
                s.cycles = 2000 + static_cast<std::uint32_t>(rng() % 20000);
                break;
            case 2:
                s.kind = zor::package::schema::StepKind::EXCHANGE;
                s.cycles = 500 + static_cast<std::uint32_t>(rng() % 4000);
                break;
            default:
                s.kind = i % 8 == 3 ? zor::package::schema::StepKind::SYNCHRONIZATION
                                    : zor::package::schema::StepKind::IDLE;
                s.cycles = 50 + static_cast<std::uint32_t>(rng() % 400);
        }
        if (i % 3 == 0) s.metadata.emplace_back("dtype", i % 2 ? "f16" : "f32");
        if (i % 5 == 0)
            s.metadata.emplace_back("shape", "[" + std::to_string(64 << (i % 4)) + ", 512]");
        program.push_back(std::move(s));
    }
    return program;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t tiles = 1472, samples = 2000, program_steps = 240;
    std::uint64_t seed = 1, clock = 1'850'000'000, slower_percent = 0, move_percent = 0;
    std::string out, slower_kernel;
    const bool parsed = zor::bench::parse_flags(argc, argv,
                                                {{"--tiles", &tiles},
                                                 {"--samples", &samples},
                                                 {"--steps", &program_steps},
                                                 {"--seed", &seed},
                                                 {"--clock", &clock},
                                                 {"--slower-kernel", &slower_kernel},
                                                 {"--slower-percent", &slower_percent},
                                                 {"--move-percent", &move_percent},
                                                 {"--out", &out}});
    if (!parsed || out.empty() || program_steps == 0 || move_percent > 100) {
        std::fprintf(stderr,
                     "usage: gen_profile --out FILE [--tiles N] [--samples M] [--steps K] "
                     "[--seed S] [--clock HZ] [--slower-kernel NAME --slower-percent P] "
                     "[--move-percent Q (at most 100)]\n");
        return 2;
    }
    std::mt19937_64 rng(seed);
    auto program = make_program(rng, program_steps);

    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<zor::package::schema::Profile>();
    root.setSchemaVersion(3);
    root.setClockHz(clock);
    auto tile_list = root.initTiles(static_cast<unsigned>(tiles));
    for (std::size_t t = 0; t < tiles; ++t) {
        auto tile = tile_list[static_cast<unsigned>(t)];
        // Physical numbering with gaps, listed out of order now and then.
        tile.setPhysicalTile(static_cast<std::uint32_t>(t % 7 == 6 ? t * 2 + 1 : t * 2));
        auto list = tile.initSamples(static_cast<unsigned>(samples));
        std::uint32_t cycle = static_cast<std::uint32_t>(rng());
        for (std::size_t i = 0; i < samples; ++i) {
            const PlannedStep& p = program[i % program.size()];
            auto sample = list[static_cast<unsigned>(i)];
            auto step = sample.initStep();
            step.setLocalIndex(static_cast<std::uint32_t>(i % program.size()));
            step.setPhase(p.phase);
            step.setEpoch(p.epoch);
            step.setOperation(p.operation);
            step.setKind(p.kind);
            step.setKernel(p.kernel);
            auto md = step.initMetadata(static_cast<unsigned>(p.metadata.size()));
            for (std::size_t m = 0; m < p.metadata.size(); ++m) {
                md[static_cast<unsigned>(m)].setName(p.metadata[m].first);
                md[static_cast<unsigned>(m)].setValue(p.metadata[m].second);
            }
            std::uint64_t duration = p.cycles + static_cast<std::uint32_t>(rng() % 97);
            if (!slower_kernel.empty() && p.kernel == slower_kernel)
                duration += duration * slower_percent / 100;
            if (move_percent != 0) {
                const std::uint64_t moved = duration * move_percent / 100;
                duration = t < tiles / 2 ? duration + moved : duration - moved;
            }
            sample.setStartCycle(cycle);
            sample.setEndCycle(static_cast<std::uint32_t>(cycle + duration));
            cycle += static_cast<std::uint32_t>(duration) + static_cast<std::uint32_t>(rng() % 13);
        }
    }
    zor::fs::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        std::perror(out.c_str());
        return 1;
    }
    capnp::writeMessageToFd(fd.get(), message);
    if (!fd.close()) {
        std::perror(out.c_str());
        return 1;
    }
    return 0;
}
