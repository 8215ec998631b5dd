#include "cli/profile/profile_pair.h"

#include <optional>
#include <system_error>
#include <thread>

#include "cli/inputs.h"

namespace zor::cli {

namespace {

using ReadResult = std::expected<package::ProfileReport, Error>;

ReadResult read_named(const std::filesystem::path& path) {
    auto report = read_profile_report(path);
    if (!report) return std::unexpected(report.error().context("read " + path.string()));
    return report;
}

}  // namespace

std::expected<ProfilePair, Error> read_profile_pair(const std::filesystem::path& baseline,
                                                    const std::filesystem::path& profile) {
    std::optional<ReadResult> before;
    std::optional<ReadResult> after;
    try {
        std::jthread reader([&]() { before.emplace(read_named(baseline)); });
        after.emplace(read_named(profile));
        reader.join();
    } catch (const std::system_error&) {
        // No thread to be had: one after the other gives the same result.
        if (!before) before.emplace(read_named(baseline));
        if (!after) after.emplace(read_named(profile));
    }
    if (!*before) return std::unexpected(before->error());
    if (!*after) return std::unexpected(after->error());
    return ProfilePair{std::move(**before), std::move(**after)};
}

}  // namespace zor::cli
