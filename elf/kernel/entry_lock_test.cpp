/*
 * Runs EntryLock against a fresh scratch directory. The first test checks that a second acquire is
 * refused while the first is held, even in one process, because each acquire opens its own
 * descriptor. It then checks that a release during a wait hands the lock over. The second test
 * holds the lock in a forked child and checks that the kernel frees it on SIGKILL. The last test
 * checks that a directory that cannot be opened is an error, not an empty result.
 */
#include "elf/kernel/entry_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/helpers.h"

namespace zor::elf {
namespace {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;

class EntryLockTest : public ::testing::Test {
  protected:
    testing::ScratchDir scratch_{"zor-entry-lock"};
    const sfs::path dir_ = scratch_.path();
};

TEST_F(EntryLockTest, ASecondHolderWaitsAtMostItsBound) {
    // Starts true, so the check below shows that a free lock resets it to false.
    bool waited = true;
    auto first = EntryLock::acquire(dir_, 0ms, &waited);
    ASSERT_TRUE(first && *first);
    EXPECT_FALSE(waited);

    auto start = std::chrono::steady_clock::now();
    auto second = EntryLock::acquire(dir_, 200ms, &waited);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second) << "two holders at once";
    EXPECT_TRUE(waited);
    // The sleeps are 5, 10, 20, 40 and 80 ms, then min(100, 45) ms clipped to the deadline: 200 ms
    // in all, so nothing is returned before the bound.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);

    // Released while the other waits: it has it then.
    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        // Destroying the EntryLock closes its descriptor, which releases the flock while the third
        // acquire is polling.
        first->reset();
    });
    auto third = EntryLock::acquire(dir_, 5s, &waited);
    release.join();
    ASSERT_TRUE(third);
    EXPECT_TRUE(*third);
    EXPECT_TRUE(waited);
}

// The kernel releases the lock of a holder that died: nobody waits for a killed compile.
TEST_F(EntryLockTest, AKilledHoldersLockIsReleased) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child takes the lock and reports through the pipe, so the parent never tests before
        // the child holds it.
        auto lock = EntryLock::acquire(dir_, 0ms);
        (void)::write(ready[1], lock && *lock ? "y" : "n", 1);
        ::pause();
        ::_exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 'y');
    auto busy = EntryLock::acquire(dir_, 0ms);
    ASSERT_TRUE(busy);
    // A held lock with a zero wait is an empty optional, not an error.
    EXPECT_FALSE(*busy);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // SIGKILL and waitpid have closed the child's descriptor, so a single try succeeds.
    auto mine = EntryLock::acquire(dir_, 0ms);
    ASSERT_TRUE(mine);
    EXPECT_TRUE(*mine);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(EntryLockTest, AMissingDirectoryIsIo) {
    // open() fails here, so the result is an error rather than an empty optional.
    auto lock = EntryLock::acquire(dir_ / "absent", 0ms);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), ElfError::Kind::Io);
}

}  // namespace
}  // namespace zor::elf
