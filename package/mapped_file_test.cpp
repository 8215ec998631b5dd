#include "package/mapped_file.h"
#include "tests/support/run_cli.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace zor::package {
namespace {

// A temporary file of `bytes` bytes of 0x5a, open for reading and writing.
zor::testing::TempFile scratch_file(std::size_t bytes) {
    return zor::testing::TempFile(std::string(bytes, '\x5a'));
}

struct sigaction current_bus_action() {
    struct sigaction action {};
    ::sigaction(SIGBUS, nullptr, &action);
    return action;
}

TEST(MappedFile, ReadsTheWholeFile) {
    auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto file = scratch_file(page + 3);
    auto mapped = MappedFile::map(file.fd());
    ASSERT_TRUE(mapped.has_value());
    ASSERT_TRUE(mapped->has_value());
    const auto& m = **mapped;
    ASSERT_EQ(m.size(), page + 3);
    unsigned sum = 0;
    EXPECT_TRUE(m.read_guarded([&]() {
        for (std::size_t i = 0; i < m.size(); ++i) sum += static_cast<const unsigned char*>(m.data())[i];
    }));
    EXPECT_EQ(sum, 0x5au * (page + 3));
}

// Another process shortening the file while it is read must not end this one: the lost pages
// read as zeros and the read is reported as spoiled. The handler that was there before is back
// afterwards.
TEST(MappedFile, FileShortenedDuringTheReadIsReportedNotFatal) {
    auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto file = scratch_file(4 * page);
    auto mapped = MappedFile::map(file.fd());
    ASSERT_TRUE(mapped.has_value());
    ASSERT_TRUE(mapped->has_value());
    const auto& m = **mapped;
    const auto* bytes = static_cast<const volatile unsigned char*>(m.data());
    auto before = current_bus_action();

    ASSERT_EQ(::ftruncate(file.fd(), static_cast<off_t>(page)), 0);
    unsigned first = 0, lost = 0;
    bool intact = m.read_guarded([&]() {
        first = bytes[0];
        lost = bytes[2 * page + 7] + bytes[4 * page - 1];
    });
    EXPECT_FALSE(intact);
    EXPECT_EQ(first, 0x5au);
    EXPECT_EQ(lost, 0u);

    // Reading only what is still there is intact again.
    EXPECT_TRUE(m.read_guarded([&]() { first = bytes[page - 1]; }));
    EXPECT_EQ(first, 0x5au);

    auto after = current_bus_action();
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_EQ(after.sa_flags, before.sa_flags);
}

TEST(MappedFile, NotARegularFileIsNotMapped) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto mapped = MappedFile::map(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(mapped.has_value());
    EXPECT_FALSE(mapped->has_value());
}

}  // namespace
}  // namespace zor::package
