#pragma once
// The bytes of an object file given to object-inspect or object-link: a regular file is
// mapped, not copied; anything else (a pipe, a device) is read into memory, up to a bound.
// A mapped file that another program shortens while we read it would raise SIGBUS on the lost
// pages; while an input is mapped, that signal ends the run with the usual error report
// ("read PATH", caused by "the file was shortened while it was read") and status 1 instead
// of a crash. Nothing has been written by then: the image is written after every read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "common/error.h"
#include "common/mapping.h"

namespace zor::cli {

// An ELF32 object cannot use a byte past 4 GiB; a pipe or device that holds more is refused
// rather than read until memory runs out.
inline constexpr std::size_t kObjectReadLimit = std::size_t{1} << 32;

class ObjectInput {
  public:
    // The whole content of the file at `path`. Failures carry the context "read {path}".
    static std::expected<ObjectInput, Error> open(const std::filesystem::path& path,
                                                  std::size_t read_limit = kObjectReadLimit);

    ObjectInput() = default;
    ObjectInput(ObjectInput&&) noexcept = default;
    ObjectInput& operator=(ObjectInput&&) = delete;
    ObjectInput(const ObjectInput&) = delete;
    ObjectInput& operator=(const ObjectInput&) = delete;
    ~ObjectInput();

    std::span<const std::byte> bytes() const {
        if (mapped_) return mapping_.bytes();
        return std::as_bytes(std::span(read_.data(), read_.size()));
    }

  private:
    Mapping mapping_;
    std::string read_;
    bool mapped_ = false;
};

}  // namespace zor::cli
