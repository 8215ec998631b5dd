#include "common/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace zor::fs {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (stdfs::temp_directory_path() / "zor-fs-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : stdfs::directory_iterator(dir_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    stdfs::path dir_;
};

TEST_F(FsTest, WritesANewFileAndLeavesNoTemporary) {
    auto path = dir_ / "image.bin";
    ASSERT_TRUE(write_file_atomic(path, std::string_view("abc\0def", 7)));
    auto content = read_file(path);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, std::string("abc\0def", 7));
    EXPECT_EQ(entries(), std::vector<std::string>{"image.bin"});
}

// Large writes from page-aligned memory go around the page cache in whole blocks and the rest
// the ordinary way; every split must give back exactly the bytes, whatever the file system
// makes of the direct part (here the test's temporary folder, and /dev/shm where it exists).
TEST_F(FsTest, LargeAlignedWritesComeBackWhole) {
    constexpr std::size_t kPage = 4096;
    const std::size_t big = std::size_t{9} << 20;
    void* memory = nullptr;
    ASSERT_EQ(posix_memalign(&memory, kPage, big + 2 * kPage), 0);
    std::unique_ptr<char, decltype(&std::free)> owner(static_cast<char*>(memory), &std::free);
    for (std::size_t i = 0; i < big + 2 * kPage; ++i)
        owner.get()[i] = static_cast<char>(i * 131 + i / 7);
    struct Case {
        std::size_t skip;  // from the aligned start: 0 keeps the memory aligned
        std::size_t size;
    };
    const Case cases[] = {{0, big},
                          {0, big + 123},
                          {0, big + kPage - 1},
                          {16, big + 5},
                          {0, (std::size_t{8} << 20) - kPage}};
    std::vector<stdfs::path> folders = {dir_};
    if (stdfs::is_directory("/dev/shm")) folders.push_back("/dev/shm");
    for (const auto& folder : folders) {
        const auto path = folder / ("zor-fs-large-" + std::to_string(::getpid()));
        for (const Case& c : cases) {
            const std::string_view bytes(owner.get() + c.skip, c.size);
            ASSERT_TRUE(write_file_atomic(path, bytes)) << folder << " " << c.size;
            auto content = read_file(path);
            ASSERT_TRUE(content);
            EXPECT_TRUE(*content == bytes) << folder << " skip " << c.skip << " size " << c.size;
        }
        // A file written piece by piece after a large piece continues where it stood.
        auto file = OutputFile::open(path);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write(std::string_view(owner.get(), big)));
        ASSERT_TRUE(file->write("tail"));
        ASSERT_TRUE(file->commit());
        auto content = read_file(path);
        ASSERT_TRUE(content);
        EXPECT_EQ(*content, std::string(owner.get(), big) + "tail");
        stdfs::remove(path);
    }
}

TEST_F(FsTest, ReplacingKeepsTheModeOfTheOldFile) {
    auto path = dir_ / "out";
    ASSERT_TRUE(write_file_atomic(path, "old"));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(write_file_atomic(path, "new content"));
    EXPECT_EQ(*read_file(path), "new content");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FsTest, FailureLeavesTheOldFileAndNoTemporary) {
    // A directory where the file should be: the rename fails, nothing else changes.
    auto path = dir_ / "taken";
    stdfs::create_directory(path);
    std::ofstream(path / "keep") << "x";
    auto result = write_file_atomic(path, "data");
    ASSERT_FALSE(result);
    EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
    EXPECT_TRUE(stdfs::exists(path / "keep"));
}

TEST_F(FsTest, MissingDirectoryIsTheSystemError) {
    auto result = write_file_atomic(dir_ / "no" / "such" / "file", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ENOENT);
}

TEST_F(FsTest, PipesAreWrittenDirectly) {
    auto fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = *read_file(fifo); });
    ASSERT_TRUE(write_file_atomic(fifo, "through the pipe"));
    reader.join();
    EXPECT_EQ(got, "through the pipe");
    EXPECT_EQ(entries(), std::vector<std::string>{"fifo"});

    // So is a link to a pipe, as /dev/stdout is (through /proc, to a name that is no file).
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    auto link = dir_ / "stdout";
    stdfs::create_symlink("/proc/self/fd/" + std::to_string(write_end.get()), link);
    ASSERT_TRUE(write_file_atomic(link, "to the link"));
    write_end.reset();
    EXPECT_EQ(*read_all(read_end.get()), "to the link");
}

// A pipe, not a file: its length is only known by reading it to the end.
TEST_F(FsTest, ReadAllRefusesMoreThanItsLimit) {
    struct Case {
        std::size_t length;
        std::size_t limit;
        bool fits;
    } cases[] = {{8, 8, true},           {9, 8, false},          {0, 0, true},
                 {1, 0, false},          {200000, 200000, true}, {200001, 200000, false},
                 {200000, 150000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, limit " + std::to_string(c.limit));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const std::string content(c.length, 'z');
        std::thread writer([&] {
            // The reader may stop early; what it left unread is dropped with the pipe.
            ::signal(SIGPIPE, SIG_IGN);
            for (std::size_t done = 0; done < content.size();) {
                const ssize_t n = ::write(fds[1], content.data() + done, content.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fds[1]);
        });
        auto got = read_all(fds[0], c.limit);
        ::close(fds[0]);
        writer.join();
        if (c.fits) {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(*got, content);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().code(), EFBIG);
        }
    }
}

TEST_F(FsTest, SymbolicLinksAreWrittenThroughToTheirTarget) {
    struct Case {
        const char* what;
        std::string link_target;  // as stored in the link
        stdfs::path file;         // where the content must land
        bool file_exists;
    };
    stdfs::create_directory(dir_ / "real");
    const Case cases[] = {
        {"absolute link", (dir_ / "real" / "a.html").string(), dir_ / "real" / "a.html", true},
        {"relative link", "real/b.html", dir_ / "real" / "b.html", true},
        {"dangling link", "real/c.html", dir_ / "real" / "c.html", false},
    };
    for (const Case& c : cases) {
        if (c.file_exists) std::ofstream(c.file) << "old";
        auto link = dir_ / (std::string("link-") + c.file.filename().string());
        stdfs::create_symlink(c.link_target, link);
        ASSERT_TRUE(write_file_atomic(link, "new")) << c.what;
        EXPECT_TRUE(stdfs::is_symlink(link)) << c.what;
        EXPECT_EQ(*read_file(c.file), "new") << c.what;
    }
    std::vector<std::string> real;
    for (const auto& e : stdfs::directory_iterator(dir_ / "real"))
        real.push_back(e.path().filename());
    std::sort(real.begin(), real.end());
    EXPECT_EQ(real, (std::vector<std::string>{"a.html", "b.html", "c.html"}));
}

TEST_F(FsTest, ANameAtTheFileSystemLimitStillHasRoomForItsTemporary) {
    auto path = dir_ / std::string(250, 'n');
    ASSERT_TRUE(write_file_atomic(path, "data"));
    EXPECT_EQ(*read_file(path), "data");
    auto file = AtomicFile::create(dir_ / std::string(255, 'k'));
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->commit());
}

// Runs `body` in a child process without root's privileges (root may write anything), and
// returns its exit status.
int run_unprivileged(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(FsTest, TheFilesOwnPermissionDecidesAndAReadOnlyFolderIsWrittenInPlace) {
    struct Case {
        const char* what;
        mode_t folder_mode;
        int file_mode;  // -1: no file yet
        int error;      // 0: written
    };
    const Case cases[] = {
        {"write-protected file in a writable folder", 0777, 0444, EACCES},
        {"writable file in a read-only folder", 0555, 0666, 0},
        {"new file in a read-only folder", 0555, -1, EACCES},
        {"writable file in a writable folder", 0777, 0666, 0},
        // Its replacement may not be read either, not even while it is flushed.
        {"write-only file in a writable folder", 0777, 0222, 0},
    };
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    int n = 0;
    for (const Case& c : cases) {
        auto folder = dir_ / std::to_string(n++);
        stdfs::create_directory(folder);
        auto path = folder / "out.html";
        if (c.file_mode >= 0) {
            std::ofstream(path) << "old";
            ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.file_mode)), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        struct stat before {};
        ::stat(path.c_str(), &before);
        int status = run_unprivileged([&] {
            auto r = write_file_atomic(path, "new");
            return r ? 0 : r.error().code();
        });
        EXPECT_EQ(status, c.error) << c.what;
        if (c.file_mode >= 0) {
            EXPECT_EQ(*read_file(path), c.error == 0 ? "new" : "old") << c.what;
            struct stat after {};
            ::stat(path.c_str(), &after);
            if (c.folder_mode == 0555) {
                EXPECT_EQ(after.st_ino, before.st_ino) << c.what;  // written in place
            }
        } else {
            EXPECT_FALSE(stdfs::exists(path)) << c.what;
        }
        ::chmod(folder.c_str(), 0755);
        std::vector<std::string> left;
        for (const auto& e : stdfs::directory_iterator(folder)) left.push_back(e.path().filename());
        EXPECT_EQ(left.size(), c.file_mode >= 0 || c.error == 0 ? 1u : 0u) << c.what;
    }
}

TEST_F(FsTest, ReadFileReportsMissingFiles) {
    auto result = read_file(dir_ / "absent");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "No such file or directory");
}

TEST_F(FsTest, AtomicFileAppearsWholeOnlyOnCommit) {
    auto path = dir_ / "kernel.o";
    std::ofstream(path) << "old";
    auto file = AtomicFile::create(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->temporary_path().parent_path(), dir_);
    ASSERT_EQ(::write(file->fd(), "new bytes", 9), 9);
    EXPECT_EQ(*read_file(path), "old");
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(*read_file(path), "new bytes");
    EXPECT_EQ(file->fd(), -1);
    EXPECT_EQ(entries(), std::vector<std::string>{"kernel.o"});
    EXPECT_FALSE(file->commit());  // only once
}

TEST_F(FsTest, AtomicFileDroppedBeforeCommitLeavesNothing) {
    auto path = dir_ / "kernel.json";
    {
        auto file = AtomicFile::create(path);
        ASSERT_TRUE(file);
        ASSERT_EQ(::write(file->fd(), "{", 1), 1);
        auto moved = std::move(*file);  // the moved-from value must not remove anything
    }
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(FsTest, AtomicFileCommitsWhatAToolPutAtTheTemporaryPath) {
    // A tool told to write to the temporary path may replace the file instead of filling it.
    auto path = dir_ / "kernel.gp";
    auto file = AtomicFile::create(path);
    ASSERT_TRUE(file);
    std::ofstream(dir_ / "other") << "written by the tool";
    ASSERT_EQ(::rename((dir_ / "other").c_str(), file->temporary_path().c_str()), 0);
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(*read_file(path), "written by the tool");
    EXPECT_EQ(entries(), std::vector<std::string>{"kernel.gp"});
}

TEST_F(FsTest, AtomicFileFailedCommitRemovesTheTemporary) {
    auto path = dir_ / "taken";
    stdfs::create_directory(path);
    std::ofstream(path / "keep") << "x";
    auto file = AtomicFile::create(path);
    ASSERT_TRUE(file);
    auto result = file->commit();
    ASSERT_FALSE(result);
    EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
    auto missing = AtomicFile::create(dir_ / "no" / "dir");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ENOENT);
}

TEST_F(FsTest, OutputFileAppearsWholeOnlyOnCommitAndADroppedOneLeavesTheOldFile) {
    auto path = dir_ / "trace.json";
    std::ofstream(path) << "old";
    {
        auto dropped = OutputFile::open(path);
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(dropped->write("half"));
    }
    EXPECT_EQ(*read_file(path), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"trace.json"});

    auto file = OutputFile::open(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("first, "));
    ASSERT_TRUE(file->write("second"));
    EXPECT_EQ(*read_file(path), "old");
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(*read_file(path), "first, second");
    EXPECT_EQ(entries(), std::vector<std::string>{"trace.json"});
    EXPECT_FALSE(file->write("late"));
}

TEST_F(FsTest, OutputFileStreamsIntoAPipeAsThePiecesCome) {
    auto fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string first_piece;
    std::string rest;
    std::atomic<bool> first_arrived{false};
    std::thread reader([&] {
        UniqueFd fd(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
        char buf[5];
        // The first piece arrives before the second is written: nothing waits for commit.
        auto n = read_some(fd.get(), buf);
        first_piece.assign(buf, n.value_or(0));
        first_arrived = true;
        rest = read_all(fd.get()).value_or("?");
    });
    auto file = OutputFile::open(fifo);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("piece"));
    while (!first_arrived) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(file->write(" and more"));
    ASSERT_TRUE(file->commit());
    reader.join();
    EXPECT_EQ(first_piece, "piece");
    EXPECT_EQ(rest, " and more");
}

TEST(ReadSomeTest, ASignalDuringTheReadIsNotAnError) {
    // A handler installed without SA_RESTART makes a blocked read fail with EINTR.
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    const pthread_t reader = ::pthread_self();
    std::thread interrupter([&] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::pthread_kill(reader, SIGUSR1);
        }
        EXPECT_EQ(::write(write_end.get(), "x", 1), 1);
    });
    char buf[8];
    auto n = read_some(read_end.get(), buf);
    interrupter.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(buf[0], 'x');

    write_end.reset();
    EXPECT_EQ(read_some(read_end.get(), buf), 0u);  // the end of the input
    auto bad = read_some(-1, buf);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), EBADF);
}

TEST_F(FsTest, AtomicFileTemporaryHasTheModeAskedForOrTheUmasksDefault) {
    struct Case {
        const char* what;
        std::optional<mode_t> mode;
        mode_t expected;
    };
    const mode_t saved = ::umask(027);
    const Case cases[] = {
        {"default", std::nullopt, 0640},
        {"private", 0600, 0600},
        {"asked for exactly, whatever the umask", 0666, 0666},
    };
    for (const Case& c : cases) {
        auto file = AtomicFile::create(dir_ / "out", c.mode);
        ASSERT_TRUE(file) << c.what;
        struct stat st {};
        ASSERT_EQ(::fstat(file->fd(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected) << c.what;
    }
    ::umask(saved);
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(FsTest, UniqueFdCloseReportsWhatCloseReports) {
    UniqueFd fd(::open(dir_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    const int number = fd.get();
    EXPECT_TRUE(fd.close());
    EXPECT_EQ(fd.get(), -1);
    EXPECT_EQ(::fcntl(number, F_GETFD), -1);  // really closed, not only forgotten
    EXPECT_TRUE(fd.close());                  // closing nothing succeeds

    // A number that is no open descriptor: close fails with EBADF, and it is given up all the
    // same, so nothing closes it a second time.
    UniqueFd stale(number);
    auto closed = stale.close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code(), EBADF);
    EXPECT_EQ(stale.get(), -1);
}

// Our own descriptors and temporaries, in a folder of their own as every file test.
using OwnFilesTest = FsTest;

// The spellings of our own descriptors, through links of our own too; anything else names none.
TEST_F(OwnFilesTest, PathsThatNameOurOwnDescriptors) {
    stdfs::create_symlink("/dev/stdout", dir_ / "to-stdout");
    stdfs::create_symlink("/proc/self/fd/7", dir_ / "to-seven");
    std::ofstream(dir_ / "plain") << "x";
    const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/4";
    const std::string other = "/proc/" + std::to_string(getppid()) + "/fd/1";
    struct Case {
        std::string path;
        std::optional<int> fd;
    };
    const Case cases[] = {
        {"/dev/stdout", 1},
        {"/dev/stderr", 2},
        {"/dev/stdin", 0},
        {"/dev/fd/1", 1},
        {"/dev/fd/12", 12},
        {"/proc/self/fd/1", 1},
        {"/dev/./fd/../fd/3", 3},
        {own, 4},
        {(dir_ / "to-stdout").string(), 1},
        {(dir_ / "to-seven").string(), 7},
        {other, std::nullopt},  // another process's descriptor
        {"/dev/fd/x", std::nullopt},
        {"/dev/fd/", std::nullopt},
        {"/dev/null", std::nullopt},
        {(dir_ / "plain").string(), std::nullopt},
        {(dir_ / "missing").string(), std::nullopt},
        {"-", std::nullopt},  // a file named "-": the command line decides what it means
    };
    for (const auto& c : cases) EXPECT_EQ(own_descriptor(c.path), c.fd) << c.path;
}

// Written where the descriptor stands: a log that standard output appends to keeps its lines,
// a file already written to keeps what came before, and nothing is renamed over either.
TEST_F(OwnFilesTest, AnOwnDescriptorIsWrittenWhereItStands) {
    auto log = dir_ / "existing.log";
    std::ofstream(log) << "kept line\n";
    struct stat before {};
    ASSERT_EQ(stat(log.c_str(), &before), 0);
    UniqueFd appending(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(appending.get(), 0);
    const std::string spelling = "/dev/fd/" + std::to_string(appending.get());
    auto file = OutputFile::open(spelling);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("trace\n"));
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(*read_file(log), "kept line\ntrace\n");
    struct stat after {};
    ASSERT_EQ(stat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(entries(), std::vector<std::string>{"existing.log"});
    // The descriptor itself stays open for its owner.
    EXPECT_EQ(::write(appending.get(), "more\n", 5), 5);
    EXPECT_EQ(*read_file(log), "kept line\ntrace\nmore\n");

    // A descriptor that is not open is an error, not a file created under that name.
    auto closed = OutputFile::open("/dev/fd/987");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code(), EBADF);
}

// A terminating signal during a write removes the temporary and still ends the process by
// that signal. An ignored signal stays ignored.
TEST_F(OwnFilesTest, ATerminatingSignalRemovesThePendingTemporary) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const struct rlimit no_core { 0, 0 };
            setrlimit(RLIMIT_CORE, &no_core);
            auto file = OutputFile::open(dir_ / "out");
            if (!file || !file->write("partial")) _exit(2);
            raise(signal);
            _exit(3);  // not reached
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_TRUE(entries().empty()) << ::testing::PrintToString(entries());
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGHUP, SIG_IGN);
        auto file = OutputFile::open(dir_ / "out");
        if (!file || !file->write("whole")) _exit(2);
        raise(SIGHUP);
        _exit(file->commit() ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(*read_file(dir_ / "out"), "whole");
}

// Only our temporaries that are old and that no writer holds are swept.
TEST_F(OwnFilesTest, TheSweepTakesOnlyAbandonedTemporaries) {
    auto age = [&](const std::string& name, std::chrono::seconds by) {
        auto when = std::chrono::system_clock::now() - by;
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(when);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0), 0);
    };
    for (const char* name :
         {".zor-abandoned.tmp", ".zor-fresh.tmp", "zor-other.tmp", ".zor-x.txt", ".zor-held.tmp"}) {
        std::ofstream(dir_ / name) << "x";
    }
    for (const char* name : {".zor-abandoned.tmp", "zor-other.tmp", ".zor-x.txt", ".zor-held.tmp"})
        age(name, std::chrono::hours(2));
    stdfs::create_directory(dir_ / ".zor-folder.tmp");
    // A live writer in another process holds its temporary locked, however old it is.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int fd = ::open((dir_ / ".zor-held.tmp").c_str(), O_WRONLY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(2);
        (void)!::write(ready[1], "r", 1);
        pause();
        _exit(0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    sweep_stale_temporaries(dir_, std::chrono::seconds(60));
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(entries(),
              (std::vector<std::string>{".zor-folder.tmp", ".zor-fresh.tmp", ".zor-held.tmp",
                                        ".zor-x.txt", "zor-other.tmp"}));
    // Once its writer is gone, it is abandoned too.
    sweep_stale_temporaries(dir_, std::chrono::seconds(60));
    EXPECT_EQ(entries(), (std::vector<std::string>{".zor-folder.tmp", ".zor-fresh.tmp",
                                                   ".zor-x.txt", "zor-other.tmp"}));
}

// A temporary being written is locked from its creation to its rename, so a concurrent sweep
// with no age limit at all leaves it alone.
TEST_F(OwnFilesTest, AWritersOwnTemporaryIsNeverSwept) {
    auto file = OutputFile::open(dir_ / "out");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("data"));
    pid_t sweeper = fork();
    ASSERT_GE(sweeper, 0);
    if (sweeper == 0) {
        sweep_stale_temporaries(dir_, std::chrono::seconds(-10));
        _exit(0);
    }
    ASSERT_EQ(waitpid(sweeper, nullptr, 0), sweeper);
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(*read_file(dir_ / "out"), "data");
}

}  // namespace
}  // namespace zor::fs
