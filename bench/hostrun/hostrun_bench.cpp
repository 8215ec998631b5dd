// One plain-form host call moving BYTES in and BYTES out through the pages of a session on
// the simulated device in this process, with no device delay. Timed over invoke alone, with
// the arena attached and pre-faulted beforehand and the session's output memory reserved as
// host-run reserves it (its time reported; the first call is then timed on its own); against
// the floor of memcpy of the same bytes in and out (pre-faulted buffers), in alternating
// rounds, and against that floor plus the poison fill. The device model runs the call inside this
// process (reading every input byte, computing every output byte); its recorded busy time is
// taken off the span to give the host's share.
//
// Then the pieces host-run adds around a call: invoking with the input file mapped under its
// guard instead of from memory, and writing the output file through write-then-rename,
// against reading the file with read(2) and writing it with write(2) and fsync.
//
//   hostrun_bench PACKAGE INPUT OUTPUT_DIR [ROUNDS]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/inputs.h"
#include "common/fs.h"
#include "devsim/model.h"
#include "driver/host_session.h"
#include "package/records.h"
#include "runtime/runtime.h"

namespace {

using namespace zor;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr const char* kNode = "/dev/zor-hostrun-bench";

double busy_seconds() {
    return Seconds(devsim::record().busy).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "hostrun_bench: %s\n", text.c_str());
    std::exit(1);
}

template <class T>
T take(std::expected<T, driver::DriverError> r) {
    if (!r) fail(r.error().display());
    return std::move(*r);
}

// The span of `body` and the device's busy time within it.
template <class Body>
std::pair<double, double> timed(Body&& body) {
    const double busy_before = busy_seconds();
    const auto start = Clock::now();
    body();
    const double span = Seconds(Clock::now() - start).count();
    return {span, busy_seconds() - busy_before};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: hostrun_bench PACKAGE INPUT OUTPUT_DIR [ROUNDS]\n");
        return 2;
    }
    const std::string package_path = argv[1];
    const std::filesystem::path input_path = argv[2];
    const std::filesystem::path output_dir = argv[3];
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;

    auto file = fs::open_read(package_path);
    if (!file) fail(package_path + ": " + file.error().display());
    auto app = package::Application::read(file->get());
    if (!app) fail(app.error().display());
    const auto& call = app->host_exchange.calls.at(0);
    const std::size_t bytes = call.inputs.at(0).size;

    devsim::Config config;
    config.node = kNode;
    config.package = package_path;
    if (!devsim::configure(config)) fail("the simulated device is already open");
    const std::uint8_t empty_configuration[12] = {'Z', 'O', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
    auto runtime = runtime::Runtime::open(kNode, empty_configuration);
    if (!runtime) fail(runtime.error().display());
    auto created = runtime->host_session(*app);
    if (!created) fail(created.error().display());
    driver::HostSession session = std::move(*created);
    if (auto r = session.start(); !r) fail(r.error().display());

    // The input in memory, and the floor's buffers, all pre-faulted.
    auto input = take(driver::HostBuffer::create(bytes));
    {
        auto content = fs::read_file(input_path);
        if (!content || content->size() != bytes) fail(input_path.string() + ": wrong size");
        std::memcpy(input.data(), content->data(), bytes);
    }
    auto floor_pages = take(driver::HostBuffer::create(bytes));
    auto floor_out = take(driver::HostBuffer::create(bytes));

    const auto invoke = [&] {
        auto out = session.invoke(call.name, input.bytes());
        if (!out) fail(out.error().display());
        if (out->size() != bytes) fail("output of the wrong length");
    };
    // As host-run does: the output memory faulted in at session start, off the call's path.
    const auto reserve_start = Clock::now();
    session.reserve_output(std::span<const std::string>(&call.name, 1));
    const double reserve_seconds = Seconds(Clock::now() - reserve_start).count();
    const auto [first_span, first_busy] = timed(invoke);

    std::vector<double> spans, busies, shares, floors, ratios;
    for (int round = 0; round < rounds; ++round) {
        const auto floor_start = Clock::now();
        std::memcpy(floor_pages.data(), input.data(), bytes);
        std::memcpy(floor_out.data(), floor_pages.data(), bytes);
        const double floor = Seconds(Clock::now() - floor_start).count();
        asm volatile("" : : "r"(floor_out.data()) : "memory");
        const auto [span, busy] = timed(invoke);
        spans.push_back(span);
        floors.push_back(floor);
        busies.push_back(busy);
        shares.push_back(span - busy);
        ratios.push_back((span - busy) / floor);
    }

    // The host's steps one by one, on an arena of their own laid out like the session's.
    auto arena = take(driver::HostBuffer::create(2 * bytes));
    driver::HostPageMap pages;
    for (const auto& [index, range] : session.pages())
        if (index == call.inputs[0].page || index == call.outputs[0].page)
            pages[index] = {index == call.inputs[0].page ? 0 : bytes, range.size};
    driver::OutputBytes steps_output;
    std::vector<double> copy_ins, poisons, copy_outs;
    for (int round = 0; round < rounds + 1; ++round) {
        auto t0 = Clock::now();
        if (auto r = driver::copy_input(arena, pages, call, input.bytes()); !r)
            fail(r.error().display());
        auto t1 = Clock::now();
        if (auto r = driver::poison_output(arena, pages, call); !r) fail(r.error().display());
        auto t2 = Clock::now();
        if (auto r = driver::copy_output(arena, pages, call, steps_output); !r)
            fail(r.error().display());
        auto t3 = Clock::now();
        if (round == 0) continue;  // faults the output memory in
        copy_ins.push_back(Seconds(t1 - t0).count());
        poisons.push_back(Seconds(t2 - t1).count());
        copy_outs.push_back(Seconds(t3 - t2).count());
    }

    // What host-run adds: the input through the guarded mapping, the output file.
    std::vector<double> mapped_shares, writes, read_floors, write_floors;
    const auto output_path = output_dir / "hostrun-bench.out";
    const auto floor_path = output_dir / "hostrun-bench.floor";
    for (int round = 0; round < rounds; ++round) {
        std::span<const std::uint8_t> output;
        const auto [span, busy] = timed([&] {
            auto r = cli::with_input_file(input_path, [&](std::span<const std::uint8_t> in) {
                auto out = session.invoke(call.name, in);
                if (!out) return std::expected<void, Error>(std::unexpected(Error(out.error())));
                output = *out;
                return std::expected<void, Error>{};
            });
            if (!r) fail(r.error().display());
        });
        mapped_shares.push_back(span - busy);

        const auto read_start = Clock::now();
        {
            fs::UniqueFd fd(::open(input_path.c_str(), O_RDONLY | O_CLOEXEC));
            for (std::size_t done = 0; done < bytes;) {
                const ssize_t n = ::read(fd.get(), floor_pages.data() + done, bytes - done);
                if (n <= 0) fail("reading the input failed");
                done += static_cast<std::size_t>(n);
            }
        }
        read_floors.push_back(Seconds(Clock::now() - read_start).count());

        // The write and its floor back to back, taking turns at going first: on a busy machine
        // whatever runs first after the call pays for the writeback the call left behind.
        const auto write_atomic = [&] {
            const auto write_start = Clock::now();
            if (auto w = fs::write_file_atomic(output_path, std::as_bytes(output)); !w)
                fail(output_path.string() + ": " + w.error().display());
            writes.push_back(Seconds(Clock::now() - write_start).count());
        };
        const auto write_floor = [&] {
            const auto floor_write_start = Clock::now();
            fs::UniqueFd fd(
                ::open(floor_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            for (std::size_t done = 0; done < bytes;) {
                const ssize_t n = ::write(fd.get(), output.data() + done, bytes - done);
                if (n <= 0) fail("writing the floor file failed");
                done += static_cast<std::size_t>(n);
            }
            if (::fsync(fd.get()) != 0) fail("fsync of the floor file failed");
            write_floors.push_back(Seconds(Clock::now() - floor_write_start).count());
        };
        if (round % 2 == 0) {
            write_atomic();
            write_floor();
        } else {
            write_floor();
            write_atomic();
        }
    }
    std::filesystem::remove(output_path);
    std::filesystem::remove(floor_path);

    const auto record = devsim::record();
    if (!record.violations.empty()) fail("device violation: " + record.violations.front());

    const double mib = static_cast<double>(bytes) / 1048576.0;
    std::printf("hostrun call=%s inMiB=%.0f outMiB=%.0f rounds=%d\n", call.name.c_str(), mib, mib,
                rounds);
    std::printf("hostrun invokeSpanSeconds=%.3f memcpyFloorSeconds=%.3f (memcpy of %.0f MiB)\n",
                median(spans), median(floors), 2 * mib);
    std::printf(
        "hostrun deviceBusySeconds=%.3f hostShareSeconds=%.3f hostOverFloor=%.2f "
        "(target <= 1.3)\n",
        median(busies), median(shares), median(ratios));
    std::printf("hostrun steps copyInputSeconds=%.3f poisonSeconds=%.3f copyOutputSeconds=%.3f\n",
                median(copy_ins), median(poisons), median(copy_outs));
    const double steady_floor = median(floors) + median(poisons);
    std::printf(
        "hostrun outputReserveSeconds=%.3f (output memory faulted in at session start) "
        "firstInvokeSpanSeconds=%.3f firstInvokeHostShareSeconds=%.3f\n",
        reserve_seconds, first_span, first_span - first_busy);
    std::printf(
        "hostrun copyPoisonFloorSeconds=%.3f (memcpy in and out plus the poison fill) "
        "firstOverCopyPoisonFloor=%.2f steadyOverCopyPoisonFloor=%.2f (target <= 1.1)\n",
        steady_floor, (first_span - first_busy) / steady_floor, median(shares) / steady_floor);
    std::printf(
        "hostrun mappedInputHostShareSeconds=%.3f readFloorSeconds=%.3f "
        "(input read through the guarded mapping, inside invoke; floor: read(2))\n",
        median(mapped_shares), median(read_floors));
    std::printf(
        "hostrun outputWriteSeconds=%.3f writeFloorSeconds=%.3f writeOverFloor=%.2f "
        "(target <= 1.2; write-then-rename with fsync; floor: write(2) and fsync, in turns)\n",
        median(writes), median(write_floors), median(writes) / median(write_floors));
    return 0;
}
