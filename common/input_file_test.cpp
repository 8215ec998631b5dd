#include "common/input_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/helpers.h"
#include "tests/support/run_cli.h"

namespace zor {
namespace {

std::size_t page_size() {
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A temporary file of `bytes` bytes of 0x5a, open for reading and writing.
zor::testing::TempFile scratch_file(std::size_t bytes) {
    return zor::testing::TempFile(std::string(bytes, '\x5a'));
}

// The input behind the scratch file's descriptor, mapped (or read) whole.
InputFile mapped(const zor::testing::TempFile& file, std::size_t limit = SIZE_MAX) {
    auto input = InputFile::borrow(file.fd());
    EXPECT_TRUE(input);
    auto r = input->map(limit);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return std::move(*input);
}

std::string text(const InputFile& input) {
    return std::string(reinterpret_cast<const char*>(input.bytes().data()), input.bytes().size());
}

const volatile unsigned char* volatile_bytes(const InputFile& input) {
    return reinterpret_cast<const volatile unsigned char*>(input.bytes().data());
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

using zor::testing::FilledPipe;

TEST(InputFile, ARegularFileIsMappedWholeAndPageAligned) {
    auto file = zor::testing::TempFile(std::string("object\0bytes", 12));
    InputFile input = mapped(file);
    EXPECT_TRUE(input.mapped());
    EXPECT_EQ(text(input), std::string("object\0bytes", 12));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(input.bytes().data()) % page_size(), 0u);
    // The mapping outlives the descriptor it was made from.
    auto owned = InputFile::open(file.path());
    ASSERT_TRUE(owned && owned->map());
    InputFile moved = std::move(*owned);
    EXPECT_EQ(text(moved), std::string("object\0bytes", 12));
}

// What is not a regular file read from its start is read, not mapped: from where the
// descriptor stands, up to the caller's limit.
TEST(InputFile, WhatCannotBeMappedIsRead) {
    auto empty = zor::testing::TempFile("");
    InputFile from_empty = mapped(empty);
    EXPECT_FALSE(from_empty.mapped());
    EXPECT_TRUE(from_empty.bytes().empty());

    auto prefixed = zor::testing::TempFile("12345678rest");
    ASSERT_EQ(::lseek(prefixed.fd(), 8, SEEK_SET), 8);
    InputFile behind_prefix = mapped(prefixed);
    EXPECT_FALSE(behind_prefix.mapped());
    EXPECT_EQ(text(behind_prefix), "rest");

    for (std::size_t length : {0, 7, 8}) {
        const FilledPipe pipe(std::string(length, 'o'));
        auto input = InputFile::borrow(pipe.fd());
        ASSERT_TRUE(input);
        EXPECT_FALSE(input->mappable());
        ASSERT_TRUE(input->map(8)) << length;
        EXPECT_EQ(text(*input), std::string(length, 'o'));
    }
    const FilledPipe longer("123456789");
    auto input = InputFile::borrow(longer.fd());
    ASSERT_TRUE(input);
    auto r = input->map(8);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), EFBIG);
}

TEST(InputFile, OpenAndReadFailuresAreTheSystemsErrors) {
    const std::string dir = ::testing::TempDir();
    auto missing = InputFile::open(dir + "/no-such-input");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ENOENT);
    auto folder = InputFile::open(dir);
    ASSERT_TRUE(folder);
    auto r = folder->map();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), EISDIR);
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Copies for a reader that keeps every byte: the same from a mapping as from memory read in;
// a range the file no longer has (shortened under the reader) or never had reads as zeros and
// spoils the read.
TEST(InputFile, CopyOutCopiesARangeOfTheContent) {
    std::string content(3 * page_size(), '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    auto file = zor::testing::TempFile(content);
    const FilledPipe pipe(content);
    auto piped = InputFile::borrow(pipe.fd());
    ASSERT_TRUE(piped && piped->map());
    const InputFile inputs[] = {mapped(file), std::move(*piped)};
    for (const InputFile& input : inputs) {
        SCOPED_TRACE(input.mapped() ? "mapped" : "read");
        std::string out;
        EXPECT_TRUE(input.read_guarded(
            [&] { out = as_text(input.copy_out(page_size() - 1, page_size() + 3)); }));
        EXPECT_EQ(out, content.substr(page_size() - 1, page_size() + 3));
        EXPECT_TRUE(input.read_guarded([&] { out = as_text(input.copy_out(7, 0)); }));
        EXPECT_EQ(out, "");
    }
    ASSERT_EQ(::ftruncate(file.fd(), static_cast<off_t>(page_size())), 0);
    std::string out;
    EXPECT_FALSE(
        inputs[0].read_guarded([&] { out = as_text(inputs[0].copy_out(page_size() - 4, 8)); }));
    EXPECT_EQ(out, content.substr(page_size() - 4, 4) + std::string(4, '\0'));
    const struct {
        std::uint64_t offset;
        std::string expected;
    } past_the_end[] = {
        {content.size() - 2, content.substr(content.size() - 2) + std::string(2, '\0')},
        {content.size() + 5, std::string(4, '\0')},
    };
    for (const auto& c : past_the_end) {
        EXPECT_FALSE(
            inputs[1].read_guarded([&] { out = as_text(inputs[1].copy_out(c.offset, 4)); }));
        EXPECT_EQ(out, c.expected);
    }
}

// How many of the pages under `bytes` are mapped into this process now.
std::size_t mapped_pages(std::span<const std::byte> bytes) {
    fs::UniqueFd pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    EXPECT_GE(pagemap.get(), 0);
    const auto first = reinterpret_cast<std::uintptr_t>(bytes.data()) / page_size();
    std::size_t present = 0;
    for (std::size_t i = 0; i < bytes.size() / page_size(); ++i) {
        std::uint64_t entry = 0;
        EXPECT_EQ(::pread(pagemap.get(), &entry, sizeof entry,
                          static_cast<off_t>((first + i) * sizeof entry)),
                  static_cast<ssize_t>(sizeof entry));
        present += entry >> 63;
    }
    return present;
}

// A reader that copies a file out part by part does not keep it mapped as well (one fault maps
// a whole window of the file): what it copied is let go once a batch's worth has been copied,
// and what it touches again reads the same bytes.
TEST(InputFile, CopyOutLetsGoOfTheMappingItCopiedInBatches) {
    const std::size_t page = page_size();
    const std::size_t batch_pages = InputFile::kReleaseBatch / page;
    const std::size_t pages = batch_pages + 64;
    auto file = zor::testing::TempFile("");
    ASSERT_EQ(::ftruncate(file.fd(), static_cast<off_t>(pages * page)), 0);
    for (std::size_t p : {std::size_t{19}, std::size_t{20}, batch_pages / 2, batch_pages + 25}) {
        const char mark = static_cast<char>(p % 251 + 1);
        ASSERT_EQ(::pwrite(file.fd(), &mark, 1, static_cast<off_t>(p * page + 7)), 1);
    }
    // An independent reader of a range of the file.
    auto file_range = [&](std::size_t offset, std::size_t size) {
        std::string out(size, 'x');
        EXPECT_EQ(::pread(file.fd(), out.data(), size, static_cast<off_t>(offset)),
                  static_cast<ssize_t>(size));
        return out;
    };
    const InputFile input = mapped(file);
    unsigned sum = 0;
    for (std::size_t i = 0; i < pages * page; i += page) sum += volatile_bytes(input)[i];
    ASSERT_EQ(mapped_pages(input.bytes()), pages);

    // Less than a batch: nothing is let go yet.
    std::string small;
    ASSERT_TRUE(
        input.read_guarded([&] { small = as_text(input.copy_out(20 * page - 1, 10 * page + 2)); }));
    EXPECT_EQ(small, file_range(20 * page - 1, 10 * page + 2));
    EXPECT_EQ(mapped_pages(input.bytes()), pages);

    // The batch is full: every whole page from the first copy's to the end of this one goes.
    std::string big;
    ASSERT_TRUE(input.read_guarded(
        [&] { big = as_text(input.copy_out(30 * page, (batch_pages - 10) * page + 100)); }));
    EXPECT_EQ(big, file_range(30 * page, (batch_pages - 10) * page + 100));
    EXPECT_EQ(mapped_pages(input.bytes().first((batch_pages + 20) * page)), 0u);
    EXPECT_EQ(mapped_pages(input.bytes().subspan((batch_pages + 20) * page)), 44u);
    // A touch maps the same bytes again.
    EXPECT_EQ(volatile_bytes(input)[20 * page + 7], 20 % 251 + 1);
    EXPECT_TRUE(input.intact());
    EXPECT_EQ(sum, 0u);
}

TEST(InputFile, ReadsTheWholeFileUnderTheGuard) {
    auto file = scratch_file(page_size() + 3);
    const InputFile input = mapped(file);
    ASSERT_EQ(input.bytes().size(), page_size() + 3);
    unsigned sum = 0;
    EXPECT_TRUE(input.read_guarded([&]() {
        for (std::byte b : input.bytes()) sum += static_cast<unsigned>(b);
    }));
    EXPECT_EQ(sum, 0x5au * (page_size() + 3));
}

// Another process shortening the file while it is read must not end this one: the lost pages
// read as zeros and the read is reported as spoiled. The handler that was there before is back
// afterwards.
TEST(InputFile, FileShortenedDuringTheReadIsReportedNotFatal) {
    const std::size_t page = page_size();
    auto file = scratch_file(4 * page);
    const InputFile input = mapped(file);
    const auto* bytes = volatile_bytes(input);
    auto before = current_bus_action();

    ASSERT_EQ(::ftruncate(file.fd(), static_cast<off_t>(page)), 0);
    unsigned first = 0, lost = 0;
    bool intact = input.read_guarded([&]() {
        first = bytes[0];
        lost = bytes[2 * page + 7] + bytes[4 * page - 1];
    });
    EXPECT_FALSE(intact);
    EXPECT_EQ(first, 0x5au);
    EXPECT_EQ(lost, 0u);

    // Reading only what is still there is intact again.
    EXPECT_TRUE(input.read_guarded([&]() { first = bytes[page - 1]; }));
    EXPECT_EQ(first, 0x5au);

    expect_same_bus_action(current_bus_action(), before);
}

// Two threads each read their own mapping, both guards active at once. Whichever of the two
// files is shortened, its reader sees the zero pages and a spoiled read, the other reader an
// intact one; neither read ends the process. The handler the program had before is back once
// both reads are over.
TEST(InputFile, ConcurrentReadsAreEachGuarded) {
    const std::size_t page = page_size();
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
        for (int i = 0; i < 2; ++i) files[i].emplace(std::string(4 * page, '\x5a'));

        // Each thread maps its own input (the fault of a mapping reaches the thread that
        // mapped it). Both bodies wait for each other before touching their mapping and before
        // returning, so both guards are active while either thread reads.
        std::barrier both(2);
        bool intact[2] = {};
        unsigned last_page[2] = {};
        auto read = [&](int i) {
            const InputFile input = mapped(*files[i]);
            if (shorten[i]) {
                EXPECT_EQ(::ftruncate(files[i]->fd(), static_cast<off_t>(page)), 0);
            }
            const auto* bytes = volatile_bytes(input);
            intact[i] = input.read_guarded([&]() {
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
TEST(InputFile, SpoiledReadDoesNotSpoilTheNext) {
    const std::size_t page = page_size();
    auto shortened = scratch_file(2 * page);
    const InputFile input = mapped(shortened);
    ASSERT_EQ(::ftruncate(shortened.fd(), 0), 0);
    unsigned sink = 0;
    EXPECT_FALSE(input.read_guarded([&]() { sink = volatile_bytes(input)[page]; }));

    for (std::size_t size : {std::size_t{0}, page}) {
        auto file = scratch_file(size);
        const InputFile other = mapped(file);
        EXPECT_TRUE(other.read_guarded([&]() {
            if (size != 0) sink = volatile_bytes(other)[0];
        })) << size;
    }
}

// Several inputs mapped at once (object-link's) under one guard: a fault spoils only the input
// whose page it hit, and moving an input keeps it watched.
TEST(InputFile, OneGuardWatchesEveryInputOfTheThread) {
    const std::size_t page = page_size();
    auto kept = scratch_file(2 * page);
    auto cut = scratch_file(2 * page);
    std::vector<InputFile> inputs;
    inputs.push_back(mapped(kept));
    inputs.push_back(mapped(cut));
    ASSERT_EQ(::ftruncate(cut.fd(), 0), 0);
    unsigned sum = 0;
    bool spoiled = false;
    {
        InputFile::Guard guard;
        for (const InputFile& input : inputs) sum += volatile_bytes(input)[page];
        spoiled = guard.spoiled();
    }
    EXPECT_TRUE(spoiled);
    EXPECT_EQ(sum, 0x5au);
    EXPECT_TRUE(inputs[0].intact());
    EXPECT_FALSE(inputs[1].intact());
    InputFile::Guard calm;
    EXPECT_FALSE(calm.spoiled());
}

// The handler is ours only while a guard lives, nested or not; a thread that blocks SIGBUS
// (as device commands block every signal) has it open inside the guard only.
TEST(InputFile, TheGuardInstallsTheHandlerAndOpensTheSignalForItsScopeOnly) {
    const auto blocked = [] {
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        return sigismember(&now, SIGBUS) == 1;
    };
    const auto before = current_bus_action();
    sigset_t bus, old;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    for (bool block : {false, true}) {
        SCOPED_TRACE(block ? "blocked" : "open");
        ASSERT_EQ(pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &bus, &old), 0);
        {
            InputFile::Guard outer;
            EXPECT_NE(current_bus_action().sa_handler, before.sa_handler);
            EXPECT_FALSE(blocked());
            {
                InputFile::Guard inner;
                EXPECT_FALSE(blocked());
            }
            EXPECT_NE(current_bus_action().sa_handler, before.sa_handler) << "outer still active";
            EXPECT_FALSE(blocked());
        }
        expect_same_bus_action(current_bus_action(), before);
        EXPECT_EQ(blocked(), block);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
}

}  // namespace
}  // namespace zor

namespace zor {
namespace {

// A reader's helper thread watches the input with a ThreadWatch of its own: a page lost under
// it reads as zeros there and spoils the read of the thread that mapped the input.
TEST(InputFile, AHelperThreadsFaultSpoilsTheInputsRead) {
    const std::size_t page = page_size();
    for (bool shorten : {false, true}) {
        auto file = scratch_file(2 * page);
        const InputFile input = mapped(file);
        if (shorten) {
            ASSERT_EQ(::ftruncate(file.fd(), 0), 0);
        }
        unsigned seen = 1;
        const bool intact = input.read_guarded([&]() {
            std::jthread helper([&]() {
                InputFile::Guard guard;
                InputFile::ThreadWatch watch(input);
                seen = volatile_bytes(input)[page];
            });
        });
        EXPECT_EQ(intact, !shorten) << shorten;
        EXPECT_EQ(seen, shorten ? 0u : 0x5au) << shorten;
    }
}

// Parts let go of read the same bytes again; parts outside the mapping are left alone.
TEST(InputFile, PartsLetGoReadTheSameAgain) {
    const std::size_t page = page_size();
    auto file = scratch_file(4 * page);
    const InputFile input = mapped(file);
    const auto bytes = input.bytes();
    std::vector<unsigned char> before(volatile_bytes(input), volatile_bytes(input) + bytes.size());
    input.read_ahead(bytes);
    input.let_go(bytes.subspan(page / 2, 2 * page));
    const std::byte outside[8] = {};
    input.let_go(outside);
    EXPECT_TRUE(input.read_guarded([&]() {
        for (std::size_t i = 0; i < bytes.size(); ++i)
            ASSERT_EQ(volatile_bytes(input)[i], before[i]) << i;
    }));
}

}  // namespace
}  // namespace zor
