/*
 * Opens the files the commands read. Packages and profile reports are parsed from an open file
 * handle, and object files become an InputFile that is mapped or read up to a byte limit. Host-run
 * inputs are handed to a callback over the mapped bytes. Every failure becomes an Error, and
 * object errors get the context "read PATH" so the report names the file.
 */
#include "cli/inputs.h"

#include <fmt/format.h>

#include <cerrno>
#include <string>

#include "common/fs.h"

namespace zor::cli {

std::expected<package::Application, Error> read_package(const std::filesystem::path& path) {
    auto file = fs::open_read(path);
    if (!file) return std::unexpected(Error(file.error()));
    auto app = package::Application::read(file->get());
    if (!app) return std::unexpected(Error(app.error()));
    // Moved out of the expected so the parsed application is not copied on return.
    return std::move(*app);
}

std::expected<package::ProfileReport, Error> read_profile_report(
    const std::filesystem::path& path) {
    return read_profile_report(path, nullptr);
}

std::expected<package::ProfileReport, Error> read_profile_report(const std::filesystem::path& path,
                                                                 package::TileVisitor* visitor) {
    auto file = fs::open_read(path);
    if (!file) return std::unexpected(Error(file.error()));
    auto report = package::ProfileReport::read(file->get(), visitor);
    if (!report) return std::unexpected(Error(report.error()));
    return std::move(*report);
}

std::expected<InputFile, Error> open_object(const std::filesystem::path& path,
                                            std::size_t read_limit) {
    // Built once and attached to every failure below, so each object error chain starts with "read
    // PATH".
    const std::string context = "read " + path.string();
    // One descriptor for both ways: a pipe opened twice could lose what its writer sent.
    auto input = InputFile::open(path);
    if (!input) return std::unexpected(Error(input.error()).context(context));
    // EFBIG from map is the only code rewritten. For a nine-byte pipe with limit 8 the message
    // becomes "input is longer than 8 bytes, ..."; any other code keeps the system's text.
    if (auto r = input->map(read_limit); !r) {
        if (r.error().code() == EFBIG) {
            return std::unexpected(
                Error::msg(
                    fmt::format("input is longer than {} bytes, more than an ELF32 object can use",
                                read_limit))
                    .context(context));
        }
        return std::unexpected(Error(r.error()).context(context));
    }
    return std::move(*input);
}

// Same two-link shape as open_object's errors: "read PATH" caused by the shortened-file text.
Error object_shortened(const std::filesystem::path& path) {
    return Error::msg(std::string(kShortenedWhileRead)).context("read " + path.string());
}

std::expected<void, Error> with_input_file(const std::filesystem::path& path, const InputUse& use) {
    auto input = InputFile::open(path);
    if (!input) return std::unexpected(Error(input.error()));
    if (auto r = input->map(); !r) return std::unexpected(Error(r.error()));
    const auto bytes = input->bytes();
    // `use` runs while `input` still holds the bytes; its result is held back until intact() has
    // been checked.
    auto result = use({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    // Whatever the call made of lost pages is not its answer.
    if (!input->intact()) {
        return std::unexpected(
            Error::msg(fmt::format("{}: {}", path.string(), kShortenedWhileRead)));
    }
    return result;
}

}  // namespace zor::cli
