#include "cli/host_input.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/input_file.h"

namespace zor::cli {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::filesystem::path write_temp(const std::string& name, const std::string& content) {
    auto path = std::filesystem::path(::testing::TempDir()) / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Collects what `with_input_file` hands over.
std::expected<void, Error> read_into(const std::filesystem::path& path, Bytes& seen) {
    return with_input_file(path, [&](std::span<const std::uint8_t> bytes) {
        seen.assign(bytes.begin(), bytes.end());
        return std::expected<void, Error>{};
    });
}

TEST(HostInput, HandsOverTheWholeFile) {
    for (const std::string& content : {std::string("abc\0def", 7), std::string()}) {
        Bytes seen = {1};
        ASSERT_TRUE(read_into(write_temp("input.bin", content), seen));
        EXPECT_EQ(seen, Bytes(content.begin(), content.end()));
    }
}

TEST(HostInput, APipeIsReadWhole) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "piped", 5), 5);
    ::close(fds[1]);
    Bytes seen;
    auto r = read_into("/proc/self/fd/" + std::to_string(fds[0]), seen);
    ::close(fds[0]);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(seen, Bytes({'p', 'i', 'p', 'e', 'd'}));
}

TEST(HostInput, FailuresAreTheSystemsAndTheUsersOwn) {
    Bytes seen;
    auto missing = read_into(std::filesystem::path(::testing::TempDir()) / "no-such-input", seen);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), std::strerror(ENOENT));
    auto refused = with_input_file(write_temp("input.bin", "x"), [](auto) {
        return std::expected<void, Error>(std::unexpected(Error::msg("no thanks")));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "no thanks");
}

bool bus_blocked() {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGBUS) == 1;
}

// As in a device command: every signal blocked, so a fault on the mapping would end the
// process unless the copy opens SIGBUS for its guard. The call copies the bytes under the
// input's guard, as the host session does, and runs its handshakes outside it: SIGBUS stays
// blocked there.
TEST(HostInput, AFileShortenedWhileReadIsAnError) {
    sigset_t all, before;
    sigfillset(&all);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &all, &before), 0);
    const auto path = write_temp("shrinking.bin", std::string(3 * 4096, 'z'));
    unsigned sum = 0;
    bool blocked_outside_copy = false, blocked_in_copy = true;
    auto r = with_input_file(path, [&](std::span<const std::uint8_t> bytes) {
        std::filesystem::resize_file(path, 0);
        blocked_outside_copy = bus_blocked();
        InputFile::Guard copying;
        blocked_in_copy = bus_blocked();
        for (std::uint8_t b : bytes) sum += b;
        return std::expected<void, Error>{};
    });
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, &before, &after);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), path.string() + ": the file was shortened while it was read");
    EXPECT_EQ(sigismember(&after, SIGBUS), 1);
    EXPECT_TRUE(blocked_outside_copy);
    EXPECT_FALSE(blocked_in_copy);
    EXPECT_EQ(sum, 0u);  // the lost pages read as zeros
}

}  // namespace
}  // namespace zor::cli
