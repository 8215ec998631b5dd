#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace zor::fs
