/*
 * Tests three things: the local cache root chosen from environment variables, the local key, and
 * the remote key. The local key is a SHA-256 over a fixed byte sequence: tag, target, source,
 * flags and the identity of each tool. A scratch SDK holds two tool files whose sizes and
 * modification times are known, so expected keys can be rebuilt by hand with le() and hex_sha256()
 * and compared. Other tests change one input at a time and check that the key changes, or check
 * that the source's name, location and symlinked tool paths do not matter. The remote key is
 * checked over length-prefixed fields with a namespace.
 */
#include "elf/kernel/cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace zor::elf {
namespace {

namespace stdfs = std::filesystem;

// Sets or removes environment variables for one scope and puts the old values back.
class ScopedEnv {
  public:
    // Each variable's previous value, or its absence, is saved before the new one is set, so the
    // destructor can restore exactly what was there.
    ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    ~ScopedEnv() {
        // A variable that was unset before is unset again rather than set to an empty value.
        for (const auto& [name, value] : saved_) set(name, value);
    }

  private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(KernelCacheRoot, FirstPresentVariableWins) {
    using Env = std::map<std::string, std::optional<std::string>>;
    struct Case {
        Env env;
        stdfs::path root;
    };
    const std::nullopt_t unset = std::nullopt;
    // Cases run in priority order. An empty variable still counts as present and gives a relative
    // path. The TMPDIR and /tmp fallbacks use the directory name "zor-stack-kernels" rather than
    // "zor-stack/kernels".
    const Case cases[] = {
        {{{"ZOR_KERNEL_CACHE", "/c"}, {"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}}, "/c"},
        // Present but empty still wins: entries then go into the working directory.
        {{{"ZOR_KERNEL_CACHE", ""}, {"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}}, ""},
        {{{"ZOR_KERNEL_CACHE", "rel/cache"}, {"HOME", "/h"}}, "rel/cache"},
        {{{"ZOR_KERNEL_CACHE", unset}, {"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}},
         "/x/zor-stack/kernels"},
        {{{"ZOR_KERNEL_CACHE", unset}, {"XDG_CACHE_HOME", ""}, {"HOME", "/h"}},
         "zor-stack/kernels"},
        {{{"ZOR_KERNEL_CACHE", unset}, {"XDG_CACHE_HOME", unset}, {"HOME", "/home/u"}},
         "/home/u/.cache/zor-stack/kernels"},
        {{{"ZOR_KERNEL_CACHE", unset},
          {"XDG_CACHE_HOME", unset},
          {"HOME", unset},
          {"TMPDIR", "/scratch"}},
         "/scratch/zor-stack-kernels"},
        {{{"ZOR_KERNEL_CACHE", unset},
          {"XDG_CACHE_HOME", unset},
          {"HOME", unset},
          {"TMPDIR", unset}},
         "/tmp/zor-stack-kernels"},
    };
    for (const Case& c : cases) {
        // Each case's variables are restored when env leaves scope, so a case does not leak into
        // the next one or into later tests.
        ScopedEnv env(c.env);
        EXPECT_EQ(kernel_cache_root(), c.root) << c.root;
    }
}

// A scratch SDK with two tool files whose size and modification time the test sets.
class KernelKeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep concurrent runs and separate tests out of each
        // other's directories. Any leftover directory is removed first.
        dir_ = stdfs::path(::testing::TempDir()) /
               ("kernel_key_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_ / "bin");
        // The two scripts are 10 and 17 bytes long; these sizes appear as le(10, 8) and le(17, 8)
        // in the expected key bytes.
        write(brinc(), "#!/bin/sh\n");
        write(objdump(), "#!/bin/sh\nexit 0\n");
        set_mtime(brinc(), 1700000000, 123456789);
        set_mtime(objdump(), 1600000000, 5);
        write(source(), "kernel body\n");
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    static void write(const stdfs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    static void set_mtime(const stdfs::path& path, time_t seconds, long nanoseconds) {
        // Sets both the access time and the modification time. Flags 0 means a symlink is followed
        // to its target.
        timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    stdfs::path brinc() const { return dir_ / "bin/brinc"; }
    stdfs::path objdump() const { return dir_ / "bin/brin-objdump"; }
    stdfs::path source() const { return dir_ / "kernel.c"; }

    std::string key(const std::vector<std::string>& flags, const stdfs::path& source) const {
        auto k = kernel_cache_key({"zor21", source, flags, brinc(), objdump()});
        EXPECT_TRUE(k) << (k ? "" : k.error().display());
        // Returns an empty string on failure, so the caller's comparison fails instead of
        // dereferencing an error.
        return k ? *k : std::string();
    }
    std::string key(const std::vector<std::string>& flags = {}) const {
        return key(flags, source());
    }

    stdfs::path dir_;
};

std::string le(std::uint64_t value, int bytes) {
    std::string out;
    // Writes the low `bytes` bytes, least significant first. For example, le(10, 8) is 0x0A
    // followed by seven zero bytes, and le(123456789, 4) keeps only the low four bytes.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
}

std::string hex_sha256(const std::string& bytes) {
    auto digest = sha256(bytes);
    return digest ? to_hex(*digest) : "";
}

TEST_F(KernelKeyTest, KeyIsTheDigestOfTheDocumentedByteSequence) {
    // Each tool contributes its canonical path, its size as 8 bytes, its modification seconds as 8
    // bytes and its nanoseconds as 4 bytes.
    std::string identities = stdfs::canonical(brinc()).string() + le(10, 8) + le(1700000000, 8) +
                             le(123456789, 4) + stdfs::canonical(objdump()).string() + le(17, 8) +
                             le(1600000000, 8) + le(5, 4);
    // The tag, the target and the source bytes follow one another, with a zero byte after the
    // target and another after the source.
    std::string prefix =
        std::string("zor-stack-kernel-cache-v1") + "zor21" + '\0' + "kernel body\n" + '\0';
    // No optimisation flag: "-O2" goes in without a terminator.
    EXPECT_EQ(key(), hex_sha256(prefix + "-O2" + identities));
    // User flags come after the default "-O2", each ending in a zero byte.
    EXPECT_EQ(key({"-g", "-DN=4"}),
              hex_sha256(prefix + "-O2" + "-g" + '\0' + "-DN=4" + '\0' + identities));
    // A user level replaces the default; an explicit -O2 is an ordinary flag.
    EXPECT_EQ(key({"-O3"}), hex_sha256(prefix + "-O3" + '\0' + identities));
    EXPECT_EQ(key({"-O2"}), hex_sha256(prefix + "-O2" + '\0' + identities));
    EXPECT_EQ(key().size(), 64u);
}

TEST_F(KernelKeyTest, EveryKeyInputChangesTheKey) {
    const std::string base = key({"-g", "-DN=4"});
    std::set<std::string> seen{base};
    auto distinct = [&](const std::string& k, const char* what) {
        EXPECT_TRUE(seen.insert(k).second) << what << " did not change the key";
    };
    distinct(key({"-DN=4", "-g"}), "reordered flags");
    distinct(key({"-g", "-DN=4", "-ffast-math"}), "an added flag");
    distinct(key({"-g"}), "a removed flag");
    // An empty flag still adds its terminating zero byte, so it changes the key.
    distinct(key({"-g", "-DN=4", ""}), "an added empty flag");
    // The terminators separate flags, so "-g-DN=4" as one flag differs from "-g" and "-DN=4" as
    // two.
    distinct(key({"-g-DN=4"}), "joined flags");
    distinct(key({}), "no flags");
    distinct(key({"-O2"}), "explicit -O2");
    distinct(key({"-O2", "-g", "-DN=4"}), "explicit -O2 before the flags");

    write(source(), "kernel bodY\n");
    distinct(key({"-g", "-DN=4"}), "one source byte");
    // Restoring the bytes restores the key, even though the file was written again: only the
    // source's content counts.
    write(source(), "kernel body\n");
    EXPECT_EQ(key({"-g", "-DN=4"}), base);

    set_mtime(brinc(), 1700000000, 123456790);
    distinct(key({"-g", "-DN=4"}), "touching brinc");
    set_mtime(brinc(), 1700000000, 123456789);
    EXPECT_EQ(key({"-g", "-DN=4"}), base);

    // The new content keeps the same 17-byte size, so only the changed modification time can
    // distinguish this tool.
    write(objdump(), "#!/bin/sh\nexit 1\n");  // same size, new content: mtime shows it
    set_mtime(objdump(), 1600000001, 5);
    distinct(key({"-g", "-DN=4"}), "replacing brin-objdump");
}

TEST_F(KernelKeyTest, SourceNameAndLocationAreNotPartOfTheKey) {
    const std::string base = key({"-g"});
    stdfs::create_directories(dir_ / "elsewhere");
    write(dir_ / "elsewhere/renamed.kc", "kernel body\n");
    EXPECT_EQ(key({"-g"}, dir_ / "elsewhere/renamed.kc"), base);
}

TEST_F(KernelKeyTest, ToolIdentityFollowsSymbolicLinks) {
    stdfs::create_directories(dir_ / "real");
    write(dir_ / "real/brinc-1", "#!/bin/sh\n");
    write(dir_ / "real/brinc-2", "#!/bin/sh\n");
    set_mtime(dir_ / "real/brinc-1", 1700000000, 123456789);
    set_mtime(dir_ / "real/brinc-2", 1700000000, 123456789);

    // The tool is replaced by links to two targets with equal size and time; only the canonical
    // path differs between them.
    stdfs::remove(brinc());
    stdfs::create_symlink(dir_ / "real/brinc-1", brinc());
    std::string first = key();
    // Same size and time, other target: the canonical path tells them apart.
    stdfs::remove(brinc());
    stdfs::create_symlink(dir_ / "real/brinc-2", brinc());
    EXPECT_NE(key(), first);

    Sha256 through_link, direct;
    // Hashing the identity through the link gives the same digest as hashing the resolved target
    // directly.
    ASSERT_TRUE(hash_tool_identity(through_link, brinc()));
    ASSERT_TRUE(hash_tool_identity(direct, stdfs::canonical(dir_ / "real/brinc-2")));
    auto linked = through_link.finish();
    auto named = direct.finish();
    ASSERT_TRUE(linked && named);
    EXPECT_EQ(*linked, *named);
}

TEST_F(KernelKeyTest, ModificationTimeBeforeTheEpochCountsAsZero) {
    // At -5 seconds and 250 ns, both the seconds and the nanoseconds are hashed as zero.
    set_mtime(brinc(), -5, 250);
    Sha256 hash;
    ASSERT_TRUE(hash_tool_identity(hash, brinc()));
    std::string expected = stdfs::canonical(brinc()).string() + le(10, 8) + le(0, 8) + le(0, 4);
    EXPECT_EQ(to_hex(*hash.finish()), hex_sha256(expected));
}

TEST_F(KernelKeyTest, MissingInputsAreIoErrors) {
    struct Case {
        stdfs::path source, brinc, objdump;
        const char* what;
    };
    const Case cases[] = {
        {dir_ / "absent.c", brinc(), objdump(), "missing source"},
        {dir_ / "bin", brinc(), objdump(), "source is a directory"},
        {source(), dir_ / "bin/absent", objdump(), "missing brinc"},
        {source(), brinc(), dir_ / "bin/absent", "missing brin-objdump"},
        {source(), dir_ / "dangling", objdump(), "dangling link"},
    };
    // The dangling link is created after the cases are built; the cases refer to it only by path.
    stdfs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    for (const Case& c : cases) {
        auto k = kernel_cache_key({"zor21", c.source, {}, c.brinc, c.objdump});
        ASSERT_FALSE(k) << c.what;
        EXPECT_EQ(k.error().kind(), ElfError::Kind::Io) << c.what;
        EXPECT_TRUE(k.error().display().starts_with("I/O error: ")) << k.error().display();
    }
}

TEST_F(KernelKeyTest, OneReadGivesTheSourceDigestToo) {
    // The 200000-byte source is large, and the source digest returned through the third argument
    // must equal a separate digest of the same bytes.
    write(source(), std::string(200000, 'k'));
    Sha256Digest digest{};
    auto local = kernel_cache_key({"zor21", source(), {}, brinc(), objdump()}, nullptr, &digest);
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, key());
    EXPECT_EQ(digest, *sha256(std::string(200000, 'k')));
}

std::string field(const std::string& bytes) {
    // Each field is an 8-byte little-endian length followed by its bytes.
    return le(bytes.size(), 8) + bytes;
}

std::string digest_bytes(const std::string& text) {
    auto d = *sha256(text);
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

RemoteKeyInputs remote_inputs(const std::string& source, const std::vector<std::string>& flags,
                              std::string_view name_space = "") {
    // Fixed tool and SDK digests, so only the source, the flags and the namespace vary between
    // cases.
    return RemoteKeyInputs{"zor21",          *sha256(source),    flags,
                           *sha256("brinc"), *sha256("objdump"), *sha256("sdk"),
                           name_space};
}

TEST(RemoteKey, IsTheDigestOfLengthPrefixedFields) {
    const std::vector<std::string> flags{"-g"};
    auto key = remote_cache_key(remote_inputs("body", flags, "team-a"));
    ASSERT_TRUE(key);
    // The flag count le(2, 8) includes the default "-O2" ahead of "-g". The namespace is the last
    // field.
    const std::string expected =
        std::string("zor-kernel-remote-key-v2") + field("zor21") + field(digest_bytes("body")) +
        le(2, 8) + field("-O2") + field("-g") + field(digest_bytes("brinc")) +
        field(digest_bytes("objdump")) + field(digest_bytes("sdk")) + field("team-a");
    EXPECT_EQ(to_hex(*key), hex_sha256(expected));
    // The text form is "zor-kernel:v2:" followed by the key in hex.
    EXPECT_EQ(remote_key_text(*key), "zor-kernel:v2:" + to_hex(*key));
}

// Inputs that the old feed (a zero byte after the source, "-O2" without one) ran together
// name different entries now; the same compile named two ways is one entry.
TEST(RemoteKey, DifferentCompilesNeverShareAKey) {
    struct Case {
        const char* what;
        RemoteKeyInputs a, b;
        bool same;
    };
    const std::vector<std::string> none, o3_oy{"-O3", "-Oy"}, oy{"-Oy"}, three{"3"}, o23{"-O23"},
        ab{"a", "b"}, joined{std::string("a\0b", 3)}, o2{"-O2"}, g{"-g"};
    const std::string source = "kernel body\n";
    // Unlike the local key, an explicit "-O2" gives the same remote key as no flags. The
    // namespace, as its own field, cannot be confused with a flag.
    const Case cases[] = {
        {"a source ending in \\0-O3 with -Oy, and the source with -O3 -Oy",
         remote_inputs(source + std::string("\0-O3", 4), oy), remote_inputs(source, o3_oy), false},
        {"-- 3 and -- -O23", remote_inputs(source, three), remote_inputs(source, o23), false},
        {"two flags and one holding a zero byte", remote_inputs(source, ab),
         remote_inputs(source, joined), false},
        {"another namespace", remote_inputs(source, g, "rev-1"), remote_inputs(source, g, "rev-2"),
         false},
        {"the namespace and a flag", remote_inputs(source, g, ""),
         remote_inputs(source, none, "-g"), false},
        {"the default level and an explicit -O2 (one command line)", remote_inputs(source, none),
         remote_inputs(source, o2), true},
    };
    for (const Case& c : cases) {
        auto a = remote_cache_key(c.a), b = remote_cache_key(c.b);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a == *b, c.same) << c.what;
    }
    RemoteKeyInputs other_sdk = remote_inputs(source, none);
    // Changing only the SDK digest changes the key.
    other_sdk.sdk = *sha256("another sdk");
    EXPECT_NE(*remote_cache_key(other_sdk), *remote_cache_key(remote_inputs(source, none)));
}

}  // namespace
}  // namespace zor::elf
