// profile-serve: reads and indexes the profile, then serves the viewer page and its answers on
// a local HTTP server until interrupted. Its standard output carries the url line alone; log
// lines go to standard error.

#include <fmt/format.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "cli/handlers.h"
#include "cli/inputs.h"
#include "cli/log_output.h"
#include "cli/profile/profile_pair.h"
#include "cli/profile/serve/answers.h"
#include "cli/profile/serve/comparison.h"
#include "cli/profile/serve/http_server.h"
#include "cli/profile/serve/request_policy.h"
#include "common/log.h"
#include "common/sigpipe.h"

namespace zor::cli {

namespace {

// The profile's file named, and a cause that only repeats the one under it shown once.
Error read_error(const std::filesystem::path& path, const Error& error) {
    std::vector<std::string> texts;
    for (const ErrorSource* e = &error; e != nullptr; e = e->cause()) {
        std::string text = e->display();
        if (!texts.empty() && texts.back().ends_with(text)) continue;
        texts.push_back(std::move(text));
    }
    Error out = Error::msg(texts.back());
    for (auto it = texts.rbegin() + 1; it != texts.rend(); ++it) out = out.context(*it);
    return out.context("read " + path.string());
}

// The profile served alone, or a comparison: what the server calls for every request.
struct Served {
    std::unique_ptr<ServedProfile> alone;
    std::unique_ptr<ServedComparison> comparison;

    ServeAnswer answer(std::string_view path, const ServeParams& params) const {
        return comparison ? comparison->answer(path, params) : alone->answer(path, params);
    }
    const std::string& page() const { return comparison ? comparison->page() : alone->page(); }

    // Once listening: what is served, and how much its indexes take.
    void log_serving() const {
        if (alone) {
            log_side(*alone, nullptr);
            return;
        }
        log_side(comparison->baseline(), "baseline");
        log_side(comparison->profile(), "profile");
    }

    static void log_side(const ServedProfile& served, const char* side) {
        const std::uint64_t tiles = served.report().tiles.size();
        const std::uint64_t samples = served.index().sample_count();
        const std::uint64_t bytes = served.index_bytes();
        if (side == nullptr) {
            log::info(log::target::stack, "serving profile",
                      {{"tiles", tiles}, {"samples", samples}, {"index_bytes", bytes}});
        } else {
            log::info(
                log::target::stack, "serving profile",
                {{"side", side}, {"tiles", tiles}, {"samples", samples}, {"index_bytes", bytes}});
        }
    }
};

std::expected<Served, Error> read_alone(const ProfileServe& command) {
    // The page's tables are built by the reading threads as they read.
    PageTablesBuilder tables;
    auto report = read_profile_report(command.profile, &tables);
    if (!report) return std::unexpected(read_error(command.profile, report.error()));
    Served served;
    served.alone = std::make_unique<ServedProfile>(std::move(*report), std::move(tables).tables());
    return served;
}

// Both profiles read and indexed at once, the baseline on a thread of its own.
std::expected<Served, Error> read_comparison(const ProfileServe& command) {
    PageTablesBuilder baseline_tables;
    PageTablesBuilder profile_tables;
    auto pair =
        read_profile_pair(*command.baseline, command.profile, &baseline_tables, &profile_tables);
    if (!pair) return std::unexpected(pair.error());
    std::unique_ptr<ServedProfile> baseline;
    std::unique_ptr<ServedProfile> profile;
    try {
        std::jthread indexer([&]() {
            baseline = std::make_unique<ServedProfile>(std::move(pair->baseline),
                                                       std::move(baseline_tables).tables());
        });
        profile = std::make_unique<ServedProfile>(std::move(pair->profile),
                                                  std::move(profile_tables).tables());
    } catch (const std::system_error&) {
        // No thread to be had: one after the other.
        if (!baseline)
            baseline = std::make_unique<ServedProfile>(std::move(pair->baseline),
                                                       std::move(baseline_tables).tables());
        if (!profile)
            profile = std::make_unique<ServedProfile>(std::move(pair->profile),
                                                      std::move(profile_tables).tables());
    }
    Served served;
    served.comparison = std::make_unique<ServedComparison>(std::move(baseline), std::move(profile));
    return served;
}

}  // namespace

HandlerResult run_profile_serve(const ProfileServe& command) {
    log_to_standard_error();
    auto served = command.baseline ? read_comparison(command) : read_alone(command);
    if (!served) return std::unexpected(served.error());
    // A summary answer is megabytes, freed once sent. By default each one is mapped afresh and
    // unmapped after: a page fault and a cleared page for every 4 KiB, a fifth of the answer's
    // time. Kept on the heap instead, the next answer reuses the same memory.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    auto token = random_token();
    if (!token) return std::unexpected(token.error());

    HttpServerOptions options;
    options.address = command.address.value_or("127.0.0.1");
    options.port = command.port;
    options.token = *token;
    options.headers = {{"Cache-Control", "no-store"},
                       {"X-Content-Type-Options", "nosniff"},
                       {"Content-Security-Policy", content_security_policy(served->page())},
                       {"Referrer-Policy", "no-referrer"}};
    auto server =
        HttpServer::listen(options, [&](std::string_view path, const ServeParams& params) {
            return served->answer(path, params);
        });
    if (!server) return std::unexpected(server.error());
    if (!is_loopback_address(options.address)) {
        log::warn(log::target::stack,
                  "serving beyond this machine: anyone who can reach the address and holds the "
                  "token can read the profile",
                  {{"address", options.address}, {"port", (*server)->port()}});
    }
    served->log_serving();
    {
        // A reader gone before the url fails the write, not the process.
        const SigpipeBlocked pipe_blocked;
        fmt::print("url=http://{}:{}/?token={}\n", url_host(options.address), (*server)->port(),
                   *token);
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            return std::unexpected(
                Error(OsError::last()).context("cannot write the url to standard output"));
    }
    (*server)->run();
    return {};
}

}  // namespace zor::cli
