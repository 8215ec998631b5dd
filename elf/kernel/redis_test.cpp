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

namespace zor::elf {
namespace {

using namespace std::chrono_literals;

// A listening loopback socket; `serve` gets each accepted connection on a thread.
class FakeServer {
  public:
    explicit FakeServer(std::function<void(int)> serve = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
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

const RemoteTimeouts kShort{1000ms, 200ms, 300ms};

TEST(RedisConnection, NothingListeningFailsAtConnect) {
    RedisAddress address;
    {
        FakeServer gone;
        address = gone.address();
    }
    auto c = RedisConnection::open(address, kShort);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().find("cannot connect"), std::string::npos) << c.error();
}

// The kernel completes the handshake for a listener that never accepts: only the operation's
// deadline ends the wait.
TEST(RedisConnection, AServerThatNeverAnswersCostsOneOperationTimeOut) {
    FakeServer silent;
    auto c = RedisConnection::open(silent.address(), kShort);
    ASSERT_TRUE(c) << c.error();
    auto start = std::chrono::steady_clock::now();
    auto length = c->string_length("k");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(length);
    EXPECT_EQ(length.error(), "no answer within 300 ms");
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
    auto c = RedisConnection::open(drip.address(), kShort);
    ASSERT_TRUE(c) << c.error();
    auto start = std::chrono::steady_clock::now();
    auto value = c->read_prefix("k", 10);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), "no answer within 300 ms");
}

TEST(RedisConnection, RepliesThatAreNotWhatWasAskedFor) {
    struct Case {
        std::string reply;
        std::string error;
    };
    const Case cases[] = {
        {"HTTP/1.1 400 Bad Request\r\n\r\n", "the server's answer is not Redis"},
        {"+OK\r\n", "STRLEN answered something other than a length"},
        {"-ERR no\r\n", "STRLEN refused: ERR no"},
        {"", "connection lost"},
    };
    for (const Case& c : cases) {
        FakeServer server([&](int fd) {
            char buf[256];
            (void)::read(fd, buf, sizeof buf);
            (void)send_some(fd, c.reply.data(), c.reply.size());
            ::close(fd);
        });
        auto connection = RedisConnection::open(server.address(), kShort);
        ASSERT_TRUE(connection) << connection.error();
        auto length = connection->string_length("k");
        ASSERT_FALSE(length) << c.reply;
        EXPECT_NE(length.error().find(c.error), std::string::npos) << c.reply << length.error();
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
    auto c = RedisConnection::open(flood.address(), kShort);
    ASSERT_TRUE(c) << c.error();
    auto value = c->read_prefix("k", 1000);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), "the server's answer is larger than asked for");
}

// The server hangs up before a large SET is written: the write that follows fails with EPIPE
// and raises SIGPIPE, which must neither end the process nor stay pending, and the signal mask
// and disposition must be as before.
TEST(RedisConnection, AServerHangingUpDuringAWriteCostsAnErrorNotTheProcess) {
    FakeServer hangs_up([](int fd) { ::close(fd); });
    auto c = RedisConnection::open(hangs_up.address(), kShort);
    ASSERT_TRUE(c) << c.error();
    std::this_thread::sleep_for(100ms);  // the hang-up has arrived

    sigset_t mask_before, mask_after;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
    auto stored = c->set("k", std::string(16 << 20, 'v'));
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().find("connection lost"), std::string::npos) << stored.error();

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
    EXPECT_TRUE(RedisConnection::open(address, kShort)) << "localhost";
    address.host = "no-such-host.invalid";
    auto c = RedisConnection::open(address, kShort);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().starts_with("cannot look up the host") ||
                c.error().starts_with("the host was not looked up within"))
        << c.error();
}

}  // namespace
}  // namespace zor::elf
