#pragma once
// Small helpers that tests in several places share.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace zor::testing {

// The display text of `error` and of each of its causes, outermost first.
std::vector<std::string> error_chain(const ErrorSource& error);

// The SHA-256 of `bytes` in lower-case hexadecimal.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Encodes a profile given in Cap'n Proto text form with `schema` (a path below the source
// tree) into NAME.profile in a directory of the test process, and returns that path.
std::string encode_profile(const std::string& name, const std::string& text,
                           const std::string& schema = "package/profile.capnp");

// A directory of its own under the system's temporary folder (named PREFIX-XXXXXX), removed with
// everything in it when the object goes.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& prefix);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A pipe holding `content` (at most a pipe's buffer), written whole and its writing end closed
// before anything reads it.
class FilledPipe {
  public:
    explicit FilledPipe(const std::string& content);
    ~FilledPipe();
    FilledPipe(const FilledPipe&) = delete;
    FilledPipe& operator=(const FilledPipe&) = delete;

    int fd() const { return read_end_; }
    // The pipe as /proc names it, for code that opens a path.
    std::string path() const { return "/proc/self/fd/" + std::to_string(read_end_); }

  private:
    int read_end_ = -1;
};

}  // namespace zor::testing
