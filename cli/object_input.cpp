/*
 * Opens an object input through InputFile and turns each failure into an Error with the context
 * "read PATH". A mapping refused with EFBIG gets its own message naming the byte limit.
 */
#include "cli/object_input.h"

#include <fmt/format.h>

#include <cerrno>
#include <string>

namespace zor::cli {

std::expected<InputFile, Error> open_object(const std::filesystem::path& path,
                                            std::size_t read_limit) {
    // Built once, because every failure path below adds the same context.
    const std::string context = "read " + path.string();
    // One descriptor for both ways: a pipe opened twice could lose what its writer sent.
    auto input = InputFile::open(path);
    if (!input) return std::unexpected(Error(input.error()).context(context));
    if (auto r = input->map(read_limit); !r) {
        // EFBIG from map means the input held more than read_limit bytes; for a nine-byte pipe
        // with a limit of 8, the message says "longer than 8 bytes".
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

Error object_shortened(const std::filesystem::path& path) {
    // Same context as open_object, so a shortened input reports like any other read failure.
    return Error::msg(std::string(kShortenedWhileRead)).context("read " + path.string());
}

}  // namespace zor::cli
