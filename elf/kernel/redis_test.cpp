// The Redis connection against small servers of the test's own on loopback sockets: ones that
// never answer, answer garbage or hang up. (The real server is in tests/kernel.)

#include "elf/kernel/redis.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/fake_redis.h"

namespace zor::elf {
namespace {

using namespace std::chrono_literals;

// A listening loopback socket; `serve` gets each accepted connection on a thread.
class FakeServer {
  public:
    explicit FakeServer(std::function<void(int)> serve = nullptr) {
        const testing::LoopbackListener listener = testing::listen_on_loopback(8);
        fd_ = listener.fd;
        port_ = listener.port;
        if (serve) {
            thread_ = std::thread([this, serve] {
                int client = ::accept(fd_, nullptr, nullptr);
                if (client >= 0) serve(client);
            });
        }
    }
    ~FakeServer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    RedisAddress address() const { return RedisAddress{"", "", "127.0.0.1", port_, 0}; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The fake servers' own writes must not raise SIGPIPE when the client has gone.
ssize_t send_some(int fd, const void* data, std::size_t size) {
    return ::send(fd, data, size, MSG_NOSIGNAL);
}

const RemoteTimeouts kShort{1000ms, 200ms, 300ms, 3000ms};

std::expected<RedisConnection, RedisError> open(const RedisAddress& address,
                                                const RemoteTimeouts& timeouts = kShort) {
    return RedisConnection::open(address, timeouts,
                                 RedisConnection::Clock::now() + timeouts.budget);
}

TEST(RedisConnection, NothingListeningFailsAtConnect) {
    RedisAddress address;
    {
        FakeServer gone;
        address = gone.address();
    }
    auto c = open(address);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().reason.find("cannot connect"), std::string::npos) << c.error().reason;
}

// The kernel completes the handshake for a listener that never accepts: only the operation's
// deadline ends the wait.
TEST(RedisConnection, AServerThatNeverAnswersCostsOneOperationTimeOut) {
    FakeServer silent;
    auto c = open(silent.address());
    ASSERT_TRUE(c) << c.error().reason;
    auto start = std::chrono::steady_clock::now();
    auto length = c->string_length("k");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(length);
    EXPECT_EQ(length.error().reason, "no answer within 300 ms");
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
}

// One byte every 100 ms keeps every single read short of any socket time-out; the operation's
// deadline still ends it.
TEST(RedisConnection, ADripFeedingServerIsCutOffAtTheDeadline) {
    FakeServer drip([](int fd) {
        char buf[256];
        (void)::read(fd, buf, sizeof buf);
        for (int i = 0; i < 30 && send_some(fd, i == 0 ? "$" : "9", 1) == 1; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        ::close(fd);
    });
    auto c = open(drip.address());
    ASSERT_TRUE(c) << c.error().reason;
    auto start = std::chrono::steady_clock::now();
    auto value = c->read_prefix("k", 10);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().reason, "no answer within 300 ms");
}

TEST(RedisConnection, RepliesThatAreNotWhatWasAskedFor) {
    struct Case {
        std::string reply;
        std::string error;
    };
    const Case cases[] = {
        {"HTTP/1.1 400 Bad Request\r\n\r\n",
         "the server answered with something that is not Redis"},
        {"+OK\r\n", "STRLEN answered something other than a length"},
        {"-ERR no\r\n", "STRLEN refused: ERR"},
        {"", "connection lost"},
    };
    for (const Case& c : cases) {
        FakeServer server([&](int fd) {
            char buf[256];
            (void)::read(fd, buf, sizeof buf);
            (void)send_some(fd, c.reply.data(), c.reply.size());
            ::close(fd);
        });
        auto connection = open(server.address());
        ASSERT_TRUE(connection) << connection.error().reason;
        auto length = connection->string_length("k");
        ASSERT_FALSE(length) << c.reply;
        EXPECT_NE(length.error().reason.find(c.error), std::string::npos)
            << c.reply << length.error().reason;
    }
}

// A bulk reply announced larger than asked for is refused as it arrives, not collected.
TEST(RedisConnection, AnOversizedReplyIsRefusedWhileItArrives) {
    FakeServer flood([](int fd) {
        char buf[256];
        (void)::read(fd, buf, sizeof buf);
        std::string header = "$100000000\r\n", chunk(1 << 16, 'x');
        (void)send_some(fd, header.data(), header.size());
        for (int i = 0; i < 64 && send_some(fd, chunk.data(), chunk.size()) > 0; ++i) {
        }
        ::close(fd);
    });
    auto c = open(flood.address());
    ASSERT_TRUE(c) << c.error().reason;
    auto value = c->read_prefix("k", 1000);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().reason, "the server's answer is larger than asked for");
}

// The server hangs up before a large SET is written: the write that follows fails with EPIPE
// and raises SIGPIPE, which must neither end the process nor stay pending, and the signal mask
// and disposition must be as before.
TEST(RedisConnection, AServerHangingUpDuringAWriteCostsAnErrorNotTheProcess) {
    FakeServer hangs_up([](int fd) { ::close(fd); });
    auto c = open(hangs_up.address());
    ASSERT_TRUE(c) << c.error().reason;
    std::this_thread::sleep_for(100ms);  // the hang-up has arrived

    sigset_t mask_before, mask_after;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
    auto stored = c->set("k", std::string(16 << 20, 'v'));
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().reason.find("connection lost"), std::string::npos)
        << stored.error().reason;

    pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
    EXPECT_EQ(sigismember(&mask_after, SIGPIPE), sigismember(&mask_before, SIGPIPE));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    struct sigaction action {};
    sigaction(SIGPIPE, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}

TEST(RedisConnection, LooksUpHostNames) {
    FakeServer silent;
    RedisAddress address = silent.address();
    address.host = "localhost";
    EXPECT_TRUE(open(address, kShort)) << "localhost";
    address.host = "no-such-host.invalid";
    auto c = open(address);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().reason.starts_with("cannot look up the host") ||
                c.error().reason.starts_with("the host was not looked up within"))
        << c.error().reason;
}

// None of the commands used answers with an aggregate: one announced with 2^31 elements is
// refused by its first byte, at once, not allocated and freed at the deadline.
TEST(RedisConnection, RepliesOfAKindNoCommandHasAreRefusedBeforeTheyAreParsed) {
    struct Case {
        std::string reply;
        std::string error;
    };
    const Case cases[] = {
        {"*2147483647\r\n", "the server answered with an array"},
        {"*2\r\n*2147483647\r\n", "the server answered with an array"},
        {"%2147483647\r\n", "the server answered with a map"},
        {"~2147483647\r\n", "the server answered with a set"},
        {">3\r\n", "the server answered with a push message"},
        {"|1\r\n", "the server answered with attributes"},
        {"?\r\n", "the server answered with something that is not Redis"},
    };
    for (const Case& c : cases) {
        zor::testing::FakeRedis server({.hook = [&](const std::vector<std::string>&) {
            return zor::testing::FakeReply{c.reply};
        }});
        RedisAddress address{"", "", "127.0.0.1", static_cast<std::uint16_t>(server.port()), 0};
        auto connection = open(address);
        ASSERT_TRUE(connection) << connection.error().reason;
        auto start = std::chrono::steady_clock::now();
        auto length = connection->string_length("k");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms) << c.reply;
        ASSERT_FALSE(length) << c.reply;
        EXPECT_EQ(length.error().reason, c.error) << c.reply;
    }
}

TEST(RedisErrorCode, OnlyAnUpperCaseFirstWordIsShown) {
    const std::pair<std::string, std::string> cases[] = {
        {"WRONGPASS invalid username-password pair or user is disabled.", "WRONGPASS"},
        {"NOAUTH Authentication required.", "NOAUTH"},
        {"WRONGTYPE Operation against a key holding the wrong kind of value", "WRONGTYPE"},
        {"ERR", "ERR"},
        {"OOM command not allowed", "OOM"},
        {"invalid password pw-secret", "an error"},
        {"Wrongpass x", "an error"},
        {"", "an error"},
        {"E", "an error"},
        {"ERR\tpw-secret", "an error"},
        {"ERR\npw", "an error"},
        {std::string("ERR\0pw", 6), "an error"},
        {std::string(40, 'A'), "an error"},
        {"1ERR x", "an error"},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(redis_error_code(text), code) << text;
}

// The connection's overall deadline (the compile's remote budget) ends a wait before the
// command's own time-out, and says so.
TEST(RedisConnection, TheBudgetEndsAWaitBeforeTheCommandTimeOut) {
    FakeServer silent;
    const RemoteTimeouts timeouts{1000ms, 200ms, 2000ms, 400ms};
    auto c = RedisConnection::open(silent.address(), timeouts,
                                   RedisConnection::Clock::now() + timeouts.budget);
    ASSERT_TRUE(c) << c.error().reason;
    auto start = std::chrono::steady_clock::now();
    auto length = c->string_length("k");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(length);
    EXPECT_EQ(length.error().reason, "the remote's time budget of 400 ms for this compile ran out");
    EXPECT_LT(took, 1s);

    c->limit(RedisConnection::Clock::now());
    EXPECT_FALSE(c->string_length("k"));
}

TEST(RedisConnection, AConnectionTheServerClosedIsNotAlive) {
    zor::testing::FakeRedis server({.idle_timeout = 100ms});
    RedisAddress address{"", "", "127.0.0.1", static_cast<std::uint16_t>(server.port()), 0};
    auto c = open(address);
    ASSERT_TRUE(c) << c.error().reason;
    ASSERT_TRUE(c->string_length("k"));
    EXPECT_TRUE(c->alive());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(c->alive());
    auto lost = c->string_length("k");
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().lost) << lost.error().reason;
}

// A refusal carries the server's code, never the rest of its text.
TEST(RedisConnection, ARefusalCarriesTheCodeOnly) {
    zor::testing::FakeRedis server({.hook = [](const std::vector<std::string>& command) {
        return std::optional(zor::testing::FakeReply{zor::testing::FakeRedis::error(
            "WRONGTYPE the key " + command.back() + " holds a list")});
    }});
    RedisAddress address{"", "", "127.0.0.1", static_cast<std::uint16_t>(server.port()), 0};
    auto c = open(address);
    ASSERT_TRUE(c) << c.error().reason;
    auto length = c->string_length("secret-key");
    ASSERT_FALSE(length);
    EXPECT_EQ(length.error().reason, "STRLEN refused: WRONGTYPE");
    EXPECT_EQ(length.error().code, "WRONGTYPE");
    EXPECT_FALSE(length.error().lost);
}

}  // namespace
}  // namespace zor::elf
