#include "elf/kernel/cache_remote.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/fs.h"
#include "elf/kernel/cache.h"

namespace zor::elf {
namespace {

namespace sfs = std::filesystem;

class ToolDigest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = sfs::temp_directory_path() /
               ("zor-tool-digest-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        sfs::remove_all(dir_);
        sfs::create_directories(dir_);
        tool_ = dir_ / "brinc";
        std::ofstream(tool_) << "#!/bin/sh\necho compiler\n";
    }
    void TearDown() override { sfs::remove_all(dir_); }

    std::vector<sfs::path> memos() const {
        std::vector<sfs::path> files;
        if (!sfs::exists(dir_ / "memo")) return files;
        for (const auto& e : sfs::directory_iterator(dir_ / "memo")) files.push_back(e.path());
        return files;
    }

    sfs::path dir_, tool_;
};

TEST_F(ToolDigest, IsTheContentsDigestAndIsRememberedPerIdentity) {
    auto first = tool_content_digest(tool_, dir_ / "memo");
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, *sha256("#!/bin/sh\necho compiler\n"));
    auto files = memos();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(*fs::read_file(files[0]), to_hex(*first) + "\n");

    // The memo is what is used while the identity holds (planted here, to show it is read).
    const Sha256Digest planted = *sha256("planted");
    std::ofstream(files[0], std::ios::trunc) << to_hex(planted) << "\n";
    EXPECT_EQ(*tool_content_digest(tool_, dir_ / "memo"), planted);
    // A symbolic link to the tool is the same identity.
    sfs::create_symlink(tool_, dir_ / "link");
    EXPECT_EQ(*tool_content_digest(dir_ / "link", dir_ / "memo"), planted);

    // A memo that is not a digest is not believed.
    std::ofstream(files[0], std::ios::trunc) << "garbage\n";
    EXPECT_EQ(*tool_content_digest(tool_, dir_ / "memo"), *first);
}

TEST_F(ToolDigest, ATouchedOrReplacedToolIsHashedAgain) {
    ASSERT_TRUE(tool_content_digest(tool_, dir_ / "memo"));
    std::ofstream(memos()[0], std::ios::trunc) << to_hex(*sha256("planted")) << "\n";

    // The same bytes written again: a new change time, so a new identity, and the real digest.
    std::ofstream(tool_, std::ios::trunc) << "#!/bin/sh\necho compiler\n";
    sfs::last_write_time(tool_, sfs::last_write_time(tool_) + std::chrono::seconds(5));
    EXPECT_EQ(*tool_content_digest(tool_, dir_ / "memo"), *sha256("#!/bin/sh\necho compiler\n"));
    EXPECT_EQ(memos().size(), 2u);

    std::ofstream(tool_, std::ios::trunc) << "#!/bin/sh\necho other compiler\n";
    EXPECT_EQ(*tool_content_digest(tool_, dir_ / "memo"),
              *sha256("#!/bin/sh\necho other compiler\n"));
}

TEST_F(ToolDigest, AMissingToolIsIoAndAnUnwritableMemoOnlyCostsTheSaving) {
    auto missing = tool_content_digest(dir_ / "absent", dir_ / "memo");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ElfError::Kind::Io);
    std::ofstream(dir_ / "memo-is-a-file") << "x";
    auto digest = tool_content_digest(tool_, dir_ / "memo-is-a-file");
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, *sha256("#!/bin/sh\necho compiler\n"));
}

// Same target, source and flags with tools of the same contents elsewhere: the same remote key,
// while the local keys differ. Different flags or tool contents: another remote key.
TEST_F(ToolDigest, TheRemoteKeyNamesToolsByContent) {
    const sfs::path source = dir_ / "k.kc";
    std::ofstream(source) << "void k(void) {}\n";
    for (const char* copy : {"a", "b"}) {
        sfs::create_directories(dir_ / copy);
        for (const char* tool : {"brinc", "brin-objdump"}) {
            std::ofstream(dir_ / copy / tool) << "tool " << tool << "\n";
        }
    }
    sfs::last_write_time(dir_ / "b/brinc",
                         sfs::last_write_time(dir_ / "b/brinc") - std::chrono::hours(1));
    const auto keys = [&](const char* copy, std::vector<std::string> flags) {
        Sha256 remote;
        begin_remote_key(remote);
        auto local = kernel_cache_key(
            {"zor21", source, flags, dir_ / copy / "brinc", dir_ / copy / "brin-objdump"}, nullptr,
            &remote);
        auto key = finish_remote_key(remote, dir_ / copy / "brinc", dir_ / copy / "brin-objdump",
                                     dir_ / "memo");
        return std::pair(*local, remote_key_text(*key));
    };
    auto a = keys("a", {}), b = keys("b", {}), flagged = keys("a", {"-g"});
    EXPECT_NE(a.first, b.first);
    EXPECT_EQ(a.second, b.second);
    EXPECT_TRUE(a.second.starts_with("zor-kernel:v1:")) << a.second;
    EXPECT_EQ(a.second.size(), 14u + 64u);
    EXPECT_NE(flagged.second, a.second);
    // The local key is as it always was, whether or not a remote key is fed alongside.
    EXPECT_EQ(*kernel_cache_key({"zor21", source, {}, dir_ / "a/brinc", dir_ / "a/brin-objdump"}),
              a.first);
    std::ofstream(dir_ / "b/brinc", std::ios::app) << "patched\n";
    EXPECT_NE(keys("b", {}).second, a.second);
}

}  // namespace
}  // namespace zor::elf
