#include "cli/object_input.h"

#include <fmt/format.h>

#include <cerrno>

#include "common/fs.h"

namespace zor::cli {

std::expected<ObjectInput, Error> ObjectInput::open(const std::filesystem::path& path,
                                                    std::size_t read_limit) {
    const std::string context = "read " + path.string();
    // One descriptor for both ways: a pipe opened twice could lose what its writer sent.
    auto fd = fs::open_read(path);
    if (!fd) return std::unexpected(Error(fd.error()).context(context));
    ObjectInput input;
    auto mapping = Mapping::map_file(fd->get());
    if (mapping) {
        input.mapping_ = std::move(*mapping);
        input.mapped_ = true;
        return input;
    }
    if (mapping.error().code() != ENODEV) {
        return std::unexpected(Error(mapping.error()).context(context));
    }
    auto bytes = fs::read_all(fd->get(), read_limit);
    if (!bytes) {
        if (bytes.error().code() == EFBIG) {
            return std::unexpected(
                Error::msg(
                    fmt::format("input is longer than {} bytes, more than an ELF32 object can use",
                                read_limit))
                    .context(context));
        }
        return std::unexpected(Error(bytes.error()).context(context));
    }
    input.read_ = std::move(*bytes);
    return input;
}

}  // namespace zor::cli
