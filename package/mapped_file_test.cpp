#include "package/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_cli.h"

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

// The C library adds flags of its own (SA_RESTORER) to every handler it installs: compare only
// the handler and the flags a program asks for.
void expect_same_bus_action(const struct sigaction& after, const struct sigaction& before) {
    constexpr int kProgramFlags = SA_SIGINFO | SA_ONSTACK | SA_RESTART | SA_NODEFER | SA_RESETHAND;
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_EQ(after.sa_flags & kProgramFlags, before.sa_flags & kProgramFlags);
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
        for (std::size_t i = 0; i < m.size(); ++i)
            sum += static_cast<const unsigned char*>(m.data())[i];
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

    expect_same_bus_action(current_bus_action(), before);
}

// Two threads each read their own mapping, both guards active at once. Whichever of the two
// files is shortened, its reader sees the zero pages and a spoiled read, the other reader an
// intact one; neither read ends the process. The handler the program had before is back once
// both reads are over.
TEST(MappedFile, ConcurrentReadsAreEachGuarded) {
    auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    struct Case {
        bool shorten_first;
        bool shorten_second;
    } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "shortened: " << c.shorten_first << ", " << c.shorten_second);
        auto before = current_bus_action();
        const bool shorten[2] = {c.shorten_first, c.shorten_second};
        std::optional<zor::testing::TempFile> files[2];
        std::vector<MappedFile> maps;
        for (int i = 0; i < 2; ++i) {
            files[i].emplace(std::string(4 * page, '\x5a'));
            auto mapped = MappedFile::map(files[i]->fd());
            ASSERT_TRUE(mapped.has_value() && mapped->has_value());
            maps.push_back(std::move(**mapped));
            if (shorten[i]) {
                ASSERT_EQ(::ftruncate(files[i]->fd(), static_cast<off_t>(page)), 0);
            }
        }

        // Both bodies wait for each other before touching their mapping and before returning,
        // so both guards are active while either thread reads.
        std::barrier both(2);
        bool intact[2] = {};
        unsigned last_page[2] = {};
        auto read = [&](int i) {
            const auto* bytes = static_cast<const volatile unsigned char*>(maps[i].data());
            intact[i] = maps[i].read_guarded([&]() {
                both.arrive_and_wait();
                last_page[i] = bytes[4 * page - 1];
                both.arrive_and_wait();
            });
        };
        std::thread second(read, 1);
        read(0);
        second.join();

        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(intact[i], !shorten[i]) << "reader " << i;
            EXPECT_EQ(last_page[i], shorten[i] ? 0u : 0x5au) << "reader " << i;
        }
        expect_same_bus_action(current_bus_action(), before);
    }
}

// A spoiled read leaves nothing behind: the next read on the same thread, of an empty file
// or of one that is whole, is intact.
TEST(MappedFile, SpoiledReadDoesNotSpoilTheNext) {
    auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto shortened = scratch_file(2 * page);
    auto mapped = MappedFile::map(shortened.fd());
    ASSERT_TRUE(mapped.has_value() && mapped->has_value());
    ASSERT_EQ(::ftruncate(shortened.fd(), 0), 0);
    const auto* bytes = static_cast<const volatile unsigned char*>((*mapped)->data());
    unsigned sink = 0;
    EXPECT_FALSE((*mapped)->read_guarded([&]() { sink = bytes[page]; }));

    for (std::size_t size : {std::size_t{0}, page}) {
        auto file = scratch_file(size);
        auto other = MappedFile::map(file.fd());
        ASSERT_TRUE(other.has_value() && other->has_value());
        EXPECT_TRUE((*other)->read_guarded([&]() {
            if (size != 0) sink = static_cast<const volatile unsigned char*>((*other)->data())[0];
        })) << size;
    }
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
