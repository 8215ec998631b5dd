#include "elf/kernel/cache_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zor::elf {
namespace {

TEST(RedisAddress, AcceptedForms) {
    // want lists the expected fields in declaration order: user, password, host, port, db.
    struct Case {
        std::string text;
        RedisAddress want;
        std::string shown;
    };
    const Case cases[] = {
        {"redis://cache.example",
         {"", "", "cache.example", 6379, 0},
         "redis://cache.example:6379/0"},
        {"redis://10.0.0.5:7000/3", {"", "", "10.0.0.5", 7000, 3}, "redis://10.0.0.5:7000/3"},
        {"redis://h/", {"", "", "h", 6379, 0}, "redis://h:6379/0"},
        {"redis://:pw@h", {"", "pw", "h", 6379, 0}, "redis://h:6379/0"},
        {"redis://ci:pw@h:1/2", {"ci", "pw", "h", 1, 2}, "redis://ci@h:1/2"},
        // The last "@" ends the password; escapes are decoded.
        {"redis://u:p@ss/w@h:65535", {"u", "p@ss/w", "h", 65535, 0}, "redis://u@h:65535/0"},
        {"redis://u%3A1:p%25%40@h", {"u:1", "p%@", "h", 6379, 0}, "redis://u:1@h:6379/0"},
        {"redis://[::1]:6380", {"", "", "::1", 6380, 0}, "redis://[::1]:6380/0"},
    };
    // Each field is compared on its own, so a failure shows which part was parsed wrongly.
    for (const Case& c : cases) {
        auto got = parse_redis_address(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error();
        EXPECT_EQ(got->user, c.want.user) << c.text;
        EXPECT_EQ(got->password, c.want.password) << c.text;
        EXPECT_EQ(got->host, c.want.host) << c.text;
        EXPECT_EQ(got->port, c.want.port) << c.text;
        EXPECT_EQ(got->db, c.want.db) << c.text;
        EXPECT_EQ(got->display(), c.shown) << c.text;
    }
}

// The reason never repeats the value: whatever was typed may be a password.
TEST(RedisAddress, RefusedFormsSayWhyWithoutRepeatingTheValue) {
    struct Case {
        std::string text;
        std::string reason;
    };
    const Case cases[] = {
        {"rediss://:Secret1@h", "rediss:// asks for TLS"},
        {"Secret1", "does not begin with redis://"},
        {"http://Secret1", "does not begin with redis://"},
        {"", "does not begin with redis://"},
        {"redis://", "the host is missing"},
        {"redis://:Secret1@", "the host is missing"},
        {"redis://Secret1@h", "a user needs a password"},
        {"redis://u:@h", "the password is empty"},
        {"redis://u:Secret1%zz@h", "not followed by two hexadecimal digits"},
        {"redis://u:Secret1%4@h", "not followed by two hexadecimal digits"},
        {"redis://h:Secret1", "the port is not a number from 1 to 65535"},
        {"redis://h:0", "the port is not a number from 1 to 65535"},
        {"redis://h:65536", "the port is not a number from 1 to 65535"},
        {"redis://h:", "the port is not a number from 1 to 65535"},
        {"redis://h:+1", "the port is not a number from 1 to 65535"},
        {"redis://h/Secret1", "the database is not a number"},
        {"redis://h/1/2", "the database is not a number"},
        {"redis://h/-1", "the database is not a number"},
        {"redis://h?db=Secret1", "the host is not a name or an address"},
        {"redis://ho st", "the host is not a name or an address"},
        {"redis://[::1", "no closing"},
        {"redis://[::1]x", "something follows the IPv6 address"},
        {"redis://[Secret1]", "the IPv6 address is not one"},
    };
    for (const Case& c : cases) {
        auto got = parse_redis_address(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_NE(got.error().find(c.reason), std::string::npos) << c.text << ": " << got.error();
        // Fails if the reason contains the planted text anywhere.
        EXPECT_EQ(got.error().find("Secret1"), std::string::npos) << got.error();
    }
}

TEST(RemoteMode, OnlyTheTwoNames) {
    EXPECT_EQ(parse_remote_mode("read-write"), RemoteMode::ReadWrite);
    EXPECT_EQ(parse_remote_mode("read-only"), RemoteMode::ReadOnly);
    // Matching is exact: an empty string, other spellings, a change of case and a trailing space
    // are all refused.
    for (const char* other : {"", "readonly", "Read-Only", "read-only ", "write"}) {
        EXPECT_FALSE(parse_remote_mode(other)) << other;
    }
}

class RemoteEnvironment : public ::testing::Test {
  protected:
    // Both variables are cleared so later tests start with no remote configured.
    void TearDown() override {
        ::unsetenv("ZOR_KERNEL_CACHE_REMOTE");
        ::unsetenv("ZOR_KERNEL_CACHE_REMOTE_MODE");
    }
};

TEST_F(RemoteEnvironment, UnsetMeansNoRemoteWhateverTheMode) {
    ::unsetenv("ZOR_KERNEL_CACHE_REMOTE");
    ::setenv("ZOR_KERNEL_CACHE_REMOTE_MODE", "nonsense", 1);
    auto config = remote_config_from_environment();
    ASSERT_TRUE(config);
    // The outer expected succeeded and the inner optional is empty.
    EXPECT_FALSE(*config);
}

TEST_F(RemoteEnvironment, ModeDefaultsToReadWriteAndBadValuesNameTheirVariable) {
    ::setenv("ZOR_KERNEL_CACHE_REMOTE", "redis://h:1", 1);
    auto config = remote_config_from_environment();
    ASSERT_TRUE(config && *config);
    EXPECT_EQ((*config)->mode, RemoteMode::ReadWrite);
    // The defaults from RemoteTimeouts carry into the parsed config.
    EXPECT_EQ((*config)->timeouts.connect.count(), 200);
    EXPECT_EQ((*config)->timeouts.operation.count(), 2000);

    ::setenv("ZOR_KERNEL_CACHE_REMOTE_MODE", "read-only", 1);
    config = remote_config_from_environment();
    ASSERT_TRUE(config && *config);
    EXPECT_EQ((*config)->mode, RemoteMode::ReadOnly);

    ::setenv("ZOR_KERNEL_CACHE_REMOTE_MODE", "ro\n", 1);
    config = remote_config_from_environment();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), ElfError::Kind::Config);
    EXPECT_EQ(config.error().display(),
              "configuration error: ZOR_KERNEL_CACHE_REMOTE_MODE is \"ro\\n\"; it must be "
              "read-write or read-only");

    ::setenv("ZOR_KERNEL_CACHE_REMOTE", "redis://:pw@", 1);
    config = remote_config_from_environment();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().display(),
              "configuration error: ZOR_KERNEL_CACHE_REMOTE is not a usable "
              "redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] address: the host is missing");
}

}  // namespace
}  // namespace zor::elf
