/*
 * Test conveniences: an error's cause chain as text, hex digests, profile encoding through an
 * external capnp command, and holders for a pre-filled pipe and a scratch directory.
 */
#include "tests/support/helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <system_error>

#include "common/sha256.h"
#include "tests/support/run_cli.h"

namespace zor::testing {

std::vector<std::string> error_chain(const ErrorSource& error) {
    std::vector<std::string> out;
    // Follows cause() until it is null, so the error passed in comes first.
    for (const ErrorSource* e = &error; e != nullptr; e = e->cause()) out.push_back(e->display());
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    auto digest =
        sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // A failed digest yields an empty string instead of failing the test.
    return digest ? to_hex(*digest) : std::string();
}

std::string encode_profile(const std::string& name, const std::string& text,
                           const std::string& schema) {
    // Made on the first call only; all later profiles share it, so a repeated name overwrites the
    // earlier files.
    static const std::string dir = temp_dir();
    std::string source = dir + "/" + name + ".txt";
    std::string path = dir + "/" + name + ".profile";
    write_file(source, text);
    shell(std::string(ZOR_SUPPORT_CAPNP) + " encode " + ZOR_SUPPORT_SOURCE_DIR + "/" + schema +
          " Profile < " + source + " > " + path);
    return path;
}

FilledPipe::FilledPipe(const std::string& content) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    ::close(fds[1]);
    read_end_ = fds[0];
}

FilledPipe::~FilledPipe() {
    ::close(read_end_);
}

ScratchDir::ScratchDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace zor::testing
