// The loader against the simulated device in this process, with no device delay: the time
// from an already-read Application to the end of the runtime's load, against the floor of the
// memory traffic a load has to make (clearing the transport buffer once per batch and writing
// every frame once), measured in alternating rounds. The device model's own work (reading the
// transport, hashing tiles) runs inside this process too; its recorded busy time is taken off
// the span to give the host's share.
//
//   load_bench PACKAGE BOOTLOADER [ROUNDS]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/fs.h"
#include "devsim/model.h"
#include "driver/loader.h"
#include "package/records.h"
#include "runtime/runtime.h"

namespace {

using namespace zor;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr const char* kNode = "/dev/zor-load-bench";

// The device model's busy time in its record, once the model keeps one.
template <class R>
std::chrono::nanoseconds busy_of(const R& record) {
    if constexpr (requires { record.busy; })
        return std::chrono::duration_cast<std::chrono::nanoseconds>(record.busy);
    else
        return std::chrono::nanoseconds(-1);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The least a load must do to memory: clear the transport buffer per batch and write each
// tile's frames once, copying its segment bytes and filling the rest of its frames.
void floor_round(const package::Application& app, const std::vector<std::size_t>& frame_bytes,
                 std::span<std::uint8_t> transport) {
    for (std::size_t first = 0; first < app.tiles.size(); first += driver::kTilesPerBatch) {
        std::memset(transport.data(), 0, transport.size());
        std::size_t cursor = driver::kDescriptorAreaBytes;
        for (std::size_t t = first; t < first + driver::kTilesPerBatch; ++t) {
            std::uint8_t* out = transport.data() + cursor;
            std::size_t left = frame_bytes[t];
            for (const auto& s : app.tiles[t].segments) {
                const std::size_t n = std::min(left, s.data.size());
                std::memcpy(out, s.data.data(), n);
                out += n;
                left -= n;
            }
            std::memset(out, 0xFF, left);
            cursor += frame_bytes[t];
        }
        // Keep the compiler from dropping the writes of a batch nobody reads.
        asm volatile("" : : "r"(transport.data()) : "memory");
    }
}

// The loader's own clearing and framing of every batch, without a device.
void framing_round(const package::Application& app, std::span<std::uint8_t> transport) {
    for (std::size_t first = 0; first < app.tiles.size(); first += driver::kTilesPerBatch) {
        (void)driver::fill_transport_batch(app, first, transport);
        asm volatile("" : : "r"(transport.data()) : "memory");
    }
}

std::vector<std::uint8_t> read_bytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: load_bench PACKAGE BOOTLOADER [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const auto bootloader = read_bytes(argv[2]);

    const auto read_start = Clock::now();
    fs::UniqueFd fd(::open(argv[1], O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        std::perror(argv[1]);
        return 1;
    }
    auto app = package::Application::read(fd.get());
    fd.reset();
    const double read_seconds = Seconds(Clock::now() - read_start).count();
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().display().c_str());
        return 1;
    }

    std::vector<std::size_t> frame_bytes;
    std::uint64_t frames = 0;
    for (const auto& tile : app->tiles) {
        auto plan = driver::plan_tile_frames(tile);
        if (!plan) {
            std::fprintf(stderr, "%s\n", plan.error().display().c_str());
            return 1;
        }
        frame_bytes.push_back(std::size_t{plan->frames} * driver::kFrameBytes);
        frames += plan->frames;
    }
    auto floor_buffer = driver::HostBuffer::create(driver::kTransportBytes);
    if (!floor_buffer) {
        std::fprintf(stderr, "%s\n", floor_buffer.error().display().c_str());
        return 1;
    }

    devsim::Config config;
    config.node = kNode;
    const std::uint8_t empty_configuration[12] = {'Z', 'O', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
    std::vector<double> spans, floors, framings, busies, shares, ratios;
    for (int round = 0; round < rounds; ++round) {
        const auto floor_start = Clock::now();
        floor_round(*app, frame_bytes, floor_buffer->bytes_mut());
        const double floor = Seconds(Clock::now() - floor_start).count();
        const auto framing_start = Clock::now();
        framing_round(*app, floor_buffer->bytes_mut());
        framings.push_back(Seconds(Clock::now() - framing_start).count());

        if (!devsim::configure(config)) {
            std::fprintf(stderr, "the simulated device is still open\n");
            return 1;
        }
        double span = 0;
        {
            auto runtime = runtime::Runtime::open(kNode, empty_configuration);
            if (!runtime) {
                std::fprintf(stderr, "%s\n", runtime.error().display().c_str());
                return 1;
            }
            const auto start = Clock::now();
            auto loaded = runtime->load(*app, bootloader, 0);
            span = Seconds(Clock::now() - start).count();
            if (!loaded) {
                std::fprintf(stderr, "%s\n", loaded.error().display().c_str());
                return 1;
            }
        }
        const auto record = devsim::record();
        if (!record.violations.empty()) {
            std::fprintf(stderr, "device violation: %s\n", record.violations.front().c_str());
            return 1;
        }
        const auto busy = busy_of(record);
        spans.push_back(span);
        floors.push_back(floor);
        if (busy.count() >= 0) {
            const double b = Seconds(busy).count();
            busies.push_back(b);
            shares.push_back(span - b);
            ratios.push_back((span - b) / floor);
        }
    }

    std::printf("load tiles=%zu frames=%llu transportMiB=%.1f rounds=%d\n", app->tiles.size(),
                static_cast<unsigned long long>(frames),
                static_cast<double>(frames) * driver::kFrameBytes / 1048576.0, rounds);
    std::printf("load spanSeconds=%.3f floorSeconds=%.3f framingOnlySeconds=%.3f\n", median(spans),
                median(floors), median(framings));
    if (busies.empty()) {
        std::printf("load deviceBusy=unrecorded (the device model keeps no busy time)\n");
    } else {
        std::printf(
            "load deviceBusySeconds=%.3f hostShareSeconds=%.3f hostOverFloor=%.2f "
            "(target <= 1.2)\n",
            median(busies), median(shares), median(ratios));
    }
    std::printf("load packageReadSeconds=%.3f\n", read_seconds);
    return 0;
}
