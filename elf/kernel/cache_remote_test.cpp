// The remote level's use of a server against a stand-in server of the test's own, for what a
// real server never does: answers of the wrong kind, echoed passwords, idle connections closed
// while the tools run, slow answers. (The real server is in tests/kernel.)

#include "elf/kernel/cache_remote.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "elf/kernel/cache.h"
#include "tests/support/fake_redis.h"

namespace zor::elf {
namespace {

using namespace std::chrono_literals;
using zor::testing::FakeRedis;
using zor::testing::FakeReply;

// Every zor_elf line as "LEVEL message field=value ...".
class LineSink final : public log::Sink {
  public:
    bool enabled(std::string_view, log::Level) const override { return true; }
    void write(std::string_view target, log::Level level, std::string_view message,
               std::initializer_list<log::Field> fields) override {
        if (target != "zor_elf") return;
        // Appended piece by piece: GCC 12 at -O2 sees an impossible length in `"x" + temporary`
        // (a -Wstringop-overflow false positive).
        std::string line = level == log::Level::Warn ? "WARN " : "other ";
        line += message;
        for (const log::Field& f : fields) {
            if (const auto* text = std::get_if<std::string>(&f.value)) {
                line += ' ';
                line += f.name;
                line += '=';
                line += *text;
            }
        }
        lines.push_back(std::move(line));
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& l : lines) {
            if (l.starts_with("WARN ")) out.push_back(l);
        }
        return out;
    }
    std::vector<std::string> lines;
};

const Sha256Digest kKey = *sha256("the key");

class RemoteCache : public ::testing::Test {
  protected:
    void SetUp() override { log::set_sink(&sink_); }
    void TearDown() override { log::set_sink(nullptr); }

    static RemoteConfig config(const FakeRedis& server, std::string password = "",
                               RemoteTimeouts timeouts = {}) {
        RemoteConfig c;
        c.address = RedisAddress{"", std::move(password), "127.0.0.1",
                                 static_cast<std::uint16_t>(server.port()), 0};
        c.timeouts = timeouts;
        return c;
    }
    static KernelEntryFiles files() { return KernelEntryFiles{"gp", "not an object", "{}"}; }

    LineSink sink_;
};

TEST_F(RemoteCache, AnArrayAnnouncedOnStrlenIsRefusedAtOnce) {
    FakeRedis server({.hook = [](const std::vector<std::string>& command) {
        if (command[0] != "STRLEN") return std::optional<FakeReply>();
        return std::optional(FakeReply{"*2147483647\r\n"});
    }});
    RemoteKernelCache remote(config(server));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(remote.fetch(kKey));
    remote.store(kKey, files());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    auto warned = sink_.warnings();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("operation=look up reason=the server answered with an array"),
              std::string::npos)
        << warned[0];
}

// A server that echoes what AUTH was sent in its error: whatever the password holds, no line
// shows it, raw or escaped.
TEST_F(RemoteCache, AnEchoedPasswordIsNeverShown) {
    const std::string passwords[] = {
        "back\\slash",           "new\nline",           "a\ttab",     std::string("nul\0byte", 8),
        "latin1 \xe9\xff bytes", std::string(250, 'p'), "\"quoted\"",
        "UPPERCASEPW",  // a first word the server could make look like a code
    };
    for (const std::string& password : passwords) {
        FakeRedis server({.hook = [](const std::vector<std::string>& command) {
            if (command[0] != "AUTH") return std::optional<FakeReply>();
            return std::optional(
                FakeReply{"-" + command.back() + " invalid password " + command.back() + "\r\n"});
        }});
        sink_.lines.clear();
        RemoteKernelCache remote(config(server, password));
        EXPECT_FALSE(remote.fetch(kKey));
        remote.store(kKey, files());
        auto warned = sink_.warnings();
        ASSERT_EQ(warned.size(), 1u) << text::escaped(password);
        EXPECT_NE(warned[0].find("reason=authentication refused: "), std::string::npos);
        for (const std::string& line : sink_.lines) {
            EXPECT_EQ(line.find(password), std::string::npos) << line;
            EXPECT_EQ(line.find(text::escaped(password)), std::string::npos) << line;
        }
    }
}

// The server closes connections idle for 200 ms; the compile between look-up and store takes
// longer. The store finds the connection closed and opens another.
TEST_F(RemoteCache, TheStoreReconnectsWhenTheLookUpsConnectionWasClosed) {
    FakeRedis server({.idle_timeout = 200ms});
    RemoteKernelCache remote(config(server));
    EXPECT_FALSE(remote.fetch(kKey));
    std::this_thread::sleep_for(500ms);
    remote.store(kKey, files());
    EXPECT_TRUE(sink_.warnings().empty()) << sink_.warnings()[0];
    EXPECT_TRUE(server.value(remote_key_text(kKey)).has_value());
    EXPECT_EQ(server.connections(), 2);
}

// A list under the key: the look-up ignores it with a warning, and the store replaces it on the
// same connection.
TEST_F(RemoteCache, AWrongTypeValueIsIgnoredAndReplaced) {
    bool replaced = false;
    FakeRedis server({.hook = [&](const std::vector<std::string>& command) {
        if (command[0] == "SET") replaced = true;
        if (command[0] != "STRLEN" || replaced) return std::optional<FakeReply>();
        return std::optional(FakeReply{
            FakeRedis::error("WRONGTYPE Operation against a key holding the wrong kind of value")});
    }});
    RemoteKernelCache remote(config(server));
    EXPECT_FALSE(remote.fetch(kKey));
    remote.store(kKey, files());
    auto warned = sink_.warnings();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].starts_with("WARN remote kernel cache entry ignored")) << warned[0];
    EXPECT_NE(warned[0].find("WRONGTYPE"), std::string::npos);
    EXPECT_TRUE(server.value(remote_key_text(kKey)).has_value());
    EXPECT_EQ(server.connections(), 1);
}

// Every answer takes 700 ms; the budget is 1 s for look-up and store together: the store is cut
// at the budget, with one warning, and the remote costs the budget, not two answers' time each.
TEST_F(RemoteCache, ASlowServerCostsTheBudgetAtMost) {
    FakeRedis slow({.hook = [&](const std::vector<std::string>& command) {
        std::optional<FakeReply> reply;
        if (command[0] == "STRLEN") reply = FakeReply{":0\r\n", 700ms};
        if (command[0] == "SET") reply = FakeReply{"+OK\r\n", 700ms};
        return reply;
    }});
    RemoteKernelCache remote(config(slow, "", RemoteTimeouts{1000ms, 200ms, 2000ms, 1000ms}));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(remote.fetch(kKey));
    std::this_thread::sleep_for(300ms);  // the compile: not charged
    remote.store(kKey, files());
    auto took = std::chrono::steady_clock::now() - start - 300ms;
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 1400ms);
    auto warned = sink_.warnings();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("operation=store reason=the remote's time budget of 1000 ms for this "
                             "compile ran out"),
              std::string::npos)
        << warned[0];
    const auto commands = slow.commands();
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const auto& c) { return c[0] == "SET"; }),
              1)
        << "a store cut by the budget was tried again";

    // A look-up cut by the budget leaves the remote alone: the store is not tried.
    sink_.lines.clear();
    FakeRedis slower({.hook = [&](const std::vector<std::string>& command) {
        std::optional<FakeReply> reply;
        if (command[0] == "STRLEN") reply = FakeReply{":0\r\n", 450ms};
        return reply;
    }});
    RemoteKernelCache spent(config(slower, "", RemoteTimeouts{1000ms, 200ms, 2000ms, 400ms}));
    EXPECT_FALSE(spent.fetch(kKey));
    spent.store(kKey, files());
    ASSERT_EQ(sink_.warnings().size(), 1u);
    EXPECT_NE(sink_.warnings()[0].find("operation=look up"), std::string::npos);
    for (const auto& command : slower.commands()) EXPECT_NE(command[0], "SET");
}

TEST_F(RemoteCache, AValueOverTheLimitIsNeverSent) {
    FakeRedis server;
    RemoteKernelCache remote(config(server));
    remote.store(kKey, KernelEntryFiles{std::string(kRemoteEntryLimit, 'g'), "", ""});
    auto warned = sink_.warnings();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].starts_with("WARN kernel artifact not stored in the remote cache"));
    EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace zor::elf
