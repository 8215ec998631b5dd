/*
 * Opens the file at the given path, maps it or reads it whole, and hands its bytes to the caller's
 * function. Afterwards it checks whether the file lost pages during that call, and a shortened
 * file turns any result into the shortened-file error.
 */
#include "cli/host_input.h"

#include <fmt/format.h>

#include "common/input_file.h"

namespace zor::cli {

std::expected<void, Error> with_input_file(const std::filesystem::path& path, const InputUse& use) {
    auto input = InputFile::open(path);
    if (!input) return std::unexpected(Error(input.error()));
    if (auto r = input->map(); !r) return std::unexpected(Error(r.error()));
    const auto bytes = input->bytes();
    auto result = use({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    // Whatever the call made of lost pages is not its answer.
    if (!input->intact()) {
        return std::unexpected(
            Error::msg(fmt::format("{}: {}", path.string(), kShortenedWhileRead)));
    }
    return result;
}

}  // namespace zor::cli
