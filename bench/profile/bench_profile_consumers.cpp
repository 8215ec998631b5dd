// What the profile consumers cost once the report is in memory: queries (grouped by kernel, by
// tile, and with the longest samples kept) and the HTML page, each against the floor of
// a bare pass over the same samples (offset and duration of each, nothing else), best of ROUNDS.
// ONLY names one variant to run alone ("none" runs none), for counting its instructions with a
// profiler against a run of none: a steadier figure than time on a busy machine.
//
//   bench_profile_consumers FILE [ROUNDS [ONLY]]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "cli/profile/page_tables.h"
#include "package/profile_report.h"
#include "profile/query.h"

namespace {

using Clock = std::chrono::steady_clock;

// The least any consumer does: every sample's offset and duration on its tile's time line.
std::uint64_t bare_pass(const zor::package::ProfileReport& report) {
    std::uint64_t sum = 0;
    for (const auto& tile : report.tiles) {
        if (tile.samples.empty()) continue;
        const std::uint32_t origin = tile.samples.front().start_cycle;
        for (const auto& sample : tile.samples) {
            sum += static_cast<std::uint32_t>(sample.start_cycle - origin);
            sum += static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle);
        }
    }
    return sum;
}

double best_of(int rounds, const std::function<std::size_t()>& run, std::size_t& check) {
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        check += run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_profile_consumers FILE [ROUNDS [ONLY]]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string only = argc > 3 ? argv[3] : "";
    int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    auto report = zor::package::ProfileReport::read(fd);
    ::close(fd);
    if (!report) {
        std::fprintf(stderr, "read failed: %s\n", report.error().display().c_str());
        return 1;
    }
    const double samples = static_cast<double>(report->sample_count());

    namespace p = zor::profile;
    p::Query by_kernel;
    p::Query by_tile;
    by_tile.group_by = p::GroupBy::Tile;
    p::Query longest;
    longest.group_by = p::GroupBy::Operation;
    longest.sample_limit = 100;

    std::size_t check = 0;
    const double floor = best_of(
        rounds, [&] { return bare_pass(*report); }, check);
    struct Variant {
        const char* name;
        std::function<std::size_t()> run;
    } variants[] = {
        {"query-kernel", [&] { return p::query(*report, by_kernel).groups.size(); }},
        {"query-tile", [&] { return p::query(*report, by_tile).groups.size(); }},
        {"query-longest", [&] { return p::query(*report, longest).samples.size(); }},
        {"render-html", [&] { return zor::cli::render_profile_html(*report).size(); }},
    };
    std::printf("samples=%.0f barePass=%.4fs (%.2f ns/sample)\n", samples, floor,
                floor * 1e9 / samples);
    for (const auto& v : variants) {
        if (!only.empty() && only != v.name) continue;
        const double t = best_of(rounds, v.run, check);
        std::printf("%-13s %.4fs %.2f ns/sample overBarePass=%.1f\n", v.name, t, t * 1e9 / samples,
                    t / floor);
    }
    std::printf("(checksum %zu)\n", check % 10);
    return 0;
}
