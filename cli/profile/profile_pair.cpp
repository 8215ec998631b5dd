/*
 * Reads a baseline report and a profile report at the same time, the baseline on a second thread,
 * and hands back both or the first failure. Each side's error gets "read PATH" added to it. If a
 * thread cannot be started, the reads run one after the other instead. Either way, both sides
 * finish before any result is looked at.
 */
#include "cli/profile/profile_pair.h"

#include <optional>
#include <system_error>
#include <thread>

#include "cli/inputs.h"

namespace zor::cli {

namespace {

using ReadResult = std::expected<package::ProfileReport, Error>;

// Keeps a successful report as it is, and wraps a failure's error with the path it came from.
ReadResult read_named(const std::filesystem::path& path, package::TileVisitor* visitor) {
    auto report = read_profile_report(path, visitor);
    if (!report) return std::unexpected(report.error().context("read " + path.string()));
    return report;
}

}  // namespace

std::expected<ProfilePair, Error> read_profile_pair(const std::filesystem::path& baseline,
                                                    const std::filesystem::path& profile) {
    return read_profile_pair(baseline, profile, nullptr, nullptr);
}

std::expected<ProfilePair, Error> read_profile_pair(const std::filesystem::path& baseline,
                                                    const std::filesystem::path& profile,
                                                    package::TileVisitor* baseline_visitor,
                                                    package::TileVisitor* profile_visitor) {
    std::optional<ReadResult> before;
    std::optional<ReadResult> after;
    try {
        // The lambda captures by reference, so `before` must outlive the thread. The join below
        // guarantees that before `before` is read. If the thread cannot be created, nothing has
        // been emplaced yet, and the catch reads both sides.
        std::jthread reader([&]() { before.emplace(read_named(baseline, baseline_visitor)); });
        after.emplace(read_named(profile, profile_visitor));
        reader.join();
    } catch (const std::system_error&) {
        // No thread to be had: one after the other gives the same result.
        if (!before) before.emplace(read_named(baseline, baseline_visitor));
        if (!after) after.emplace(read_named(profile, profile_visitor));
    }
    // The baseline is checked first, so when both sides fail, the baseline's error is the one
    // returned.
    if (!*before) return std::unexpected(before->error());
    if (!*after) return std::unexpected(after->error());
    return ProfilePair{std::move(**before), std::move(**after)};
}

}  // namespace zor::cli
