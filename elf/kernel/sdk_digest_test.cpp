/*
 * Tests the two content digests that sdk_digest offers: tool_content_digest for one tool file, and
 * sdk_tree_digest for a whole SDK folder. Both keep each file's digest in a memo folder, keyed by
 * the file's identity. The tests plant false digests in those memos to show when a memo is read
 * and when the file is hashed again. ToolDigest works on a one-line shell script in a scratch
 * folder. SdkTree builds a small SDK per test and calls SetUp again inside its case loop, so each
 * change is compared with an untouched tree.
 */
#include "elf/kernel/sdk_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/fs.h"
#include "tests/support/helpers.h"

namespace zor::elf {
namespace {

namespace sfs = std::filesystem;

// Each test gets a scratch folder holding a brinc script, and the digest is taken of that script.
class ToolDigest : public ::testing::Test {
  protected:
    void SetUp() override {
        tool_ = dir_ / "brinc";
        // This text is repeated in the sha256 expectations below, so changing it here alone breaks
        // those checks.
        std::ofstream(tool_) << "#!/bin/sh\necho compiler\n";
    }

    // Returns the memo files written so far, or an empty list before the memo folder exists.
    std::vector<sfs::path> memos() const {
        std::vector<sfs::path> files;
        if (!sfs::exists(dir_ / "memo")) return files;
        for (const auto& e : sfs::directory_iterator(dir_ / "memo")) files.push_back(e.path());
        return files;
    }

    // scratch_ is declared before dir_ so that it is constructed first, because dir_'s initializer
    // reads its path.
    testing::ScratchDir scratch_{"zor-tool-digest"};
    const sfs::path dir_ = scratch_.path();
    sfs::path tool_;
};

TEST_F(ToolDigest, IsTheContentsDigestAndIsRememberedPerIdentity) {
    auto first = tool_content_digest(tool_, dir_ / "memo");
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, *sha256("#!/bin/sh\necho compiler\n"));
    auto files = memos();
    // One tool under one identity gives exactly one memo file.
    ASSERT_EQ(files.size(), 1u);
    // The memo holds the hex digest and a newline, which is the format the planted memos below
    // copy.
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
    // A memo that does not parse falls back to hashing the tool, so the real digest comes back
    // rather than an error.
    EXPECT_EQ(*tool_content_digest(tool_, dir_ / "memo"), *first);
}

// A planted memo is believed only while the tool keeps the identity it was written under.
TEST_F(ToolDigest, ATouchedOrReplacedToolIsHashedAgain) {
    ASSERT_TRUE(tool_content_digest(tool_, dir_ / "memo"));
    std::ofstream(memos()[0], std::ios::trunc) << to_hex(*sha256("planted")) << "\n";

    // The same bytes written again: a new change time, so a new identity, and the real digest.
    std::ofstream(tool_, std::ios::trunc) << "#!/bin/sh\necho compiler\n";
    // Moving the write time 5 seconds forward keeps the new identity apart from the old one even
    // though the bytes are the same.
    sfs::last_write_time(tool_, sfs::last_write_time(tool_) + std::chrono::seconds(5));
    EXPECT_EQ(*tool_content_digest(tool_, dir_ / "memo"), *sha256("#!/bin/sh\necho compiler\n"));
    // The new identity gets a memo file of its own beside the old one, rather than overwriting it.
    EXPECT_EQ(memos().size(), 2u);

    // Different contents also give a new identity, so the new text's own digest is returned.
    std::ofstream(tool_, std::ios::trunc) << "#!/bin/sh\necho other compiler\n";
    EXPECT_EQ(*tool_content_digest(tool_, dir_ / "memo"),
              *sha256("#!/bin/sh\necho other compiler\n"));
}

TEST_F(ToolDigest, AMissingToolIsIoAndAnUnwritableMemoOnlyCostsTheSaving) {
    auto missing = tool_content_digest(dir_ / "absent", dir_ / "memo");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ElfError::Kind::Io);
    // A regular file where the memo folder should be means no memo can be saved, but the digest is
    // still returned.
    std::ofstream(dir_ / "memo-is-a-file") << "x";
    auto digest = tool_content_digest(tool_, dir_ / "memo-is-a-file");
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, *sha256("#!/bin/sh\necho compiler\n"));
}

// A scratch SDK: launchers in bin/, the real compiler and headers elsewhere in the tree, and
// example kernels.
class SdkTree : public ::testing::Test {
  public:
    // Removes any leftover tree and rebuilds it under the temp folder, named by process id and
    // test name, and resets cache_root_. Calling it again therefore restores the starting state.
    void SetUp() override {
        dir_ = sfs::temp_directory_path() /
               ("zor-sdk-tree-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        sfs::remove_all(dir_);
        for (const char* sub : {"sdk/bin", "sdk/libexec", "sdk/include", "sdk/kernels"}) {
            sfs::create_directories(dir_ / sub);
        }
        // bin/brinc only execs ../libexec/brinc, so the tree digest has to reach files outside
        // bin/ to cover the compiler's real bytes.
        write("sdk/bin/brinc", "#!/bin/sh\nexec \"$(dirname \"$0\")/../libexec/brinc\" \"$@\"\n");
        sfs::permissions(dir_ / "sdk/bin/brinc", sfs::perms::owner_all);
        write("sdk/libexec/brinc", "real compiler 1\n");
        write("sdk/include/zor.h", "#define ZOR 1\n");
        write("sdk/kernels/saxpy.c", "// example\n");
        // By default the cache root sits inside the SDK, so every digest must leave it out.
        cache_root_ = dir_ / "sdk/cache";
    }

    sfs::path cache_root_;

    void write(const std::string& relative, const std::string& text) {
        std::ofstream(dir_ / relative, std::ios::trunc | std::ios::binary) << text;
    }
    // The memo folder dir_/memo lies outside sdk/, so writing memos never changes the tree being
    // hashed.
    std::expected<Sha256Digest, ElfError> digest(const SdkReadLimit& limit = {}) {
        return sdk_tree_digest(dir_ / "sdk", cache_root_, dir_ / "memo", limit);
    }
    // A failed digest becomes a test failure, and a default digest is returned so that the case
    // loop keeps going.
    Sha256Digest must_digest() {
        auto d = digest();
        EXPECT_TRUE(d) << (d ? "" : d.error().display());
        return d ? *d : Sha256Digest{};
    }

    void TearDown() override { sfs::remove_all(dir_); }
    sfs::path dir_;
};

TEST_F(SdkTree, CoversEveryToolchainFileButNotKernelSourcesNorTheCache) {
    const Sha256Digest base = must_digest();
    struct Case {
        const char* what;
        // change edits the fixture's tree, and changes says whether the digest must then differ
        // from base.
        std::function<void(SdkTree&)> change;
        bool changes;
    };
    const Case cases[] = {
        {"the real compiler outside bin/",
         [](SdkTree& t) { t.write("sdk/libexec/brinc", "real compiler 2\n"); }, true},
        {"a header", [](SdkTree& t) { t.write("sdk/include/zor.h", "#define ZOR 2\n"); }, true},
        {"a new file", [](SdkTree& t) { t.write("sdk/include/new.h", ""); }, true},
        {"a file's mode",
         [](SdkTree& t) {
             // Adding owner_exec alters only the mode, so a changed digest shows that modes are
             // hashed.
             sfs::permissions(t.dir_ / "sdk/include/zor.h", sfs::perms::owner_exec,
                              sfs::perm_options::add);
         },
         true},
        {"a symbolic link",
         [](SdkTree& t) { sfs::create_symlink("../include/zor.h", t.dir_ / "sdk/bin/zor.h"); },
         true},
        {"an example kernel", [](SdkTree& t) { t.write("sdk/kernels/saxpy.c", "// edited\n"); },
         false},
        {"an examples folder",
         [](SdkTree& t) {
             // An examples/ folder is left out, like kernels/.
             sfs::create_directories(t.dir_ / "sdk/examples");
             t.write("sdk/examples/a.c", "x");
         },
         false},
        {"the cache root inside the SDK",
         [](SdkTree& t) {
             sfs::create_directories(t.dir_ / "sdk/cache/0123");
             t.write("sdk/cache/0123/kernel.gp", "x");
         },
         false},
        {"the SDK's own folder as the cache root",
         [](SdkTree& t) {
             sfs::create_directories(t.dir_ / "sdk" / std::string(64, 'a'));
             t.write("sdk/" + std::string(64, 'a') + "/kernel.gp", "x");
             sfs::create_directories(t.dir_ / "sdk/tool-digests");
             t.write("sdk/tool-digests/memo", "x");
             // The digest reads cache_root_, so pointing it at sdk/ makes the 64-character folder
             // and tool-digests/ belong to the cache, and both are skipped. The next SetUp resets
             // it.
             t.cache_root_ = t.dir_ / "sdk";
         },
         false},
        {"a touch that keeps the contents",
         [](SdkTree& t) {
             // Only the write time moves, so an unchanged digest shows that contents are hashed,
             // not times.
             sfs::last_write_time(
                 t.dir_ / "sdk/libexec/brinc",
                 sfs::last_write_time(t.dir_ / "sdk/libexec/brinc") + std::chrono::hours(1));
         },
         false},
        {"a pipe (never read)",
         [](SdkTree& t) { ASSERT_EQ(::mkfifo((t.dir_ / "sdk/fifo").c_str(), 0600), 0); }, false},
    };
    for (const Case& c : cases) {
        // Rebuilding the tree undoes the previous case's change, so each case is compared with
        // base alone.
        SetUp();
        c.change(*this);
        Sha256Digest changed = must_digest();
        EXPECT_EQ(changed != base, c.changes) << c.what;
    }
}

// Two installations of the same SDK at other places and times have one digest; a link out
// of the tree is taken by its text, not followed.
TEST_F(SdkTree, IsTheSameForACopyElsewhereAndDoesNotFollowLinksOut) {
    // The lib link has an absolute target outside sdk/. copy_symlinks keeps that text in the copy,
    // so both trees hash the same link text.
    sfs::create_symlink(dir_ / "outside", dir_ / "sdk/lib");
    write("outside", "v1");
    const Sha256Digest here = must_digest();
    sfs::create_directories(dir_ / "copy");
    sfs::copy(dir_ / "sdk", dir_ / "copy/sdk",
              sfs::copy_options::recursive | sfs::copy_options::copy_symlinks);
    // An older write time on the copied header shows that times do not enter the digest.
    sfs::last_write_time(dir_ / "copy/sdk/include/zor.h",
                         sfs::last_write_time(dir_ / "sdk/include/zor.h") - std::chrono::hours(5));
    // The copy is digested with its own cache root but the same memo folder as the original.
    auto copied = sdk_tree_digest(dir_ / "copy/sdk", dir_ / "cache", dir_ / "memo");
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(*copied, here);
    // Changing what the link points to leaves the digest as it was, because the link is not
    // followed.
    write("outside", "v2");
    EXPECT_EQ(must_digest(), here);
}

// Once read, a file's digest is taken from the memo while its identity holds: a warm machine
// pays a stat walk. (A planted memo shows that it is what is used.)
TEST_F(SdkTree, AWarmWalkUsesTheRememberedDigests) {
    const Sha256Digest cold = must_digest();
    std::vector<sfs::path> memos;
    for (const auto& e : sfs::directory_iterator(dir_ / "memo")) memos.push_back(e.path());
    // The whole tree's file digests go into a single memo file.
    ASSERT_EQ(memos.size(), 1u);
    std::string table = *fs::read_file(memos[0]);
    // Three newline-ended lines, one for each toolchain file: the launcher, the real compiler and
    // the header.
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 3) << table;  // kernels/ not read
    const std::string real = to_hex(*sha256("real compiler 1\n"));
    ASSERT_NE(table.find(real), std::string::npos) << table;
    // Swaps the compiler's digest for a planted one. The next digest differs from cold only if
    // this line is trusted.
    table.replace(table.find(real), real.size(), to_hex(*sha256("planted")));
    std::ofstream(memos[0], std::ios::trunc) << table;
    EXPECT_NE(must_digest(), cold);

    // A file rewritten with other contents is another identity: read again.
    write("sdk/libexec/brinc", "real compiler 1\n");
    EXPECT_EQ(must_digest(), cold);
}

TEST_F(SdkTree, AColdReadPastItsBoundStopsAndTheNextCarriesOn) {
    // A separate memo folder keeps this reference run from warming the memos that the bounded runs
    // below use.
    const auto full = sdk_tree_digest(dir_ / "sdk", dir_ / "sdk/cache", dir_ / "full-memo");
    ASSERT_TRUE(full);
    write("sdk/include/big.h", std::string(100, 'x'));

    // 64 bytes a compile: the small files first, then the big one never fits.
    const SdkReadLimit small{.files = 100, .bytes = 64};
    int stops = 0;
    std::expected<Sha256Digest, ElfError> d;
    // Stops at the first success, or after 5 tries. Each failing try still keeps the digests of
    // the small files it managed to read within 64 bytes.
    for (int i = 0; i < 5 && !(d = digest(small)); ++i) {
        ++stops;
        EXPECT_EQ(d.error().kind(), ElfError::Kind::Io);
        EXPECT_NE(d.error().display().find("more than 64 bytes not read before"), std::string::npos)
            << d.error().display();
    }
    // The 100-byte header exceeds the 64-byte bound on every try, so all 5 tries fail.
    EXPECT_FALSE(d) << "a 100-byte file cannot be read under a 64-byte bound";
    sfs::remove(dir_ / "sdk/include/big.h");
    // With the big file gone, the small files remembered by the failed tries make this run succeed
    // and match the unbounded digest.
    d = digest(small);
    ASSERT_TRUE(d) << "what was read before counts: " << d.error().display();
    EXPECT_EQ(*d, *full);

    // A bound of 2 files fails on the 3-file tree whatever the byte bound.
    auto many = digest({.files = 2, .bytes = 1 << 20});
    ASSERT_FALSE(many);
    EXPECT_NE(many.error().display().find("holds more than 2 files"), std::string::npos);
}

TEST_F(SdkTree, UnusedMemosArePruned) {
    sfs::create_directories(dir_ / "memo");
    write("memo/old", "x");
    write("memo/recent", "y");
    // old is dated 31 days back, while recent keeps its fresh write time.
    sfs::last_write_time(dir_ / "memo/old",
                         sfs::file_time_type::clock::now() - std::chrono::hours(24 * 31));
    // Writing a memo prunes the folder: the 31-day-old memo is removed and the fresh one stays.
    must_digest();  // writes a memo, which prunes
    EXPECT_FALSE(sfs::exists(dir_ / "memo/old"));
    EXPECT_TRUE(sfs::exists(dir_ / "memo/recent"));
}

}  // namespace
}  // namespace zor::elf
