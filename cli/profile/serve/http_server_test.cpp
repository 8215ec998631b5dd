// The HTTP layer alone, over loopback sockets, with an answer function standing in for a
// profile and deadlines short enough to watch them end: requests answered in order on one
// connection, slow or oversized requests refused without holding anyone else up, a client's
// hang-up sparing the work, a stop closing every connection.

#include "cli/profile/serve/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.h"

namespace zor::cli {
namespace {

using namespace std::chrono_literals;

// The token every Running server is given; get() appends it to each request as the token query
// parameter, and the requests that leave it out are the ones refused with 403.
constexpr const char* kToken = "00112233445566778899aabbccddeeff";

fs::UniqueFd connect_to(std::uint16_t port) {
    fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A 10-second receive time-out keeps a Reader from hanging a test when the server sends
    // nothing: recv then fails with a time-out rather than a reset, so Reader does not count the
    // connection as ended.
    timeval timeout{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // EXPECT rather than ASSERT, since a gtest ASSERT cannot sit in a function that returns a
    // value; a failed connect is reported and the descriptor is still returned.
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0)
        << std::strerror(errno);
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes writing to a socket the server has already closed return an error
        // instead of raising SIGPIPE and ending the test process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the server may refuse before reading it all
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One answer as read off the wire: the status code, the head up to and including its last field
// line's CRLF, and a body of Content-Length bytes.
struct Answer {
    int status = 0;
    std::string head;
    std::string body;
};

// Reads answers off a connection one by one, by their Content-Length.
class Reader {
  public:
    explicit Reader(int fd) : fd_(fd) {}

    // nullopt when the connection ends (or times out) before a whole answer.
    std::optional<Answer> next() {
        std::size_t head_end;
        while ((head_end = raw_.find("\r\n\r\n")) == std::string::npos) {
            if (!more()) return std::nullopt;
        }
        Answer a;
        // The head keeps the CRLF of its last field line, so every field, the last included, can
        // be searched for as "Name: value\r\n".
        a.head = raw_.substr(0, head_end + 2);
        // The code is the three characters after "HTTP/1.1 ", which is nine characters long;
        // "HTTP/1.1 414 ..." gives 414.
        a.status = std::stoi(a.head.substr(9, 3));
        const std::size_t length_at = a.head.find("Content-Length: ");
        const std::size_t length =
            length_at == std::string::npos ? 0 : std::stoul(a.head.substr(length_at + 16));
        // The answer is whole once raw_ holds the head, the four bytes of CRLF CRLF and the body:
        // with head_end 100 and length 5, that is 109 bytes.
        while (raw_.size() < head_end + 4 + length) {
            if (!more()) return std::nullopt;
        }
        a.body = raw_.substr(head_end + 4, length);
        // Only this answer is erased; bytes of the next pipelined answer stay in raw_ for the next
        // call.
        raw_.erase(0, head_end + 4 + length);
        return a;
    }

    // Whether the server closed the connection with nothing more sent.
    bool closed() {
        // Drains until recv reports an end, a reset or the time-out, so any byte the server sent
        // after the last answer leaves raw_ non-empty and the result false.
        while (more()) {
        }
        return raw_.empty() && ended_;
    }

  private:
    // One recv of up to 64 KiB, appended to raw_. ended_ is set only by an orderly close or a
    // reset, never by the receive time-out.
    bool more() {
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ended_ = n == 0 || errno == ECONNRESET;
            return false;
        }
        raw_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::string raw_;
    bool ended_ = false;
};

// A whole GET with the token added as the last query parameter, with '?' or '&' as the target
// needs, then a Host field, then `extra` (field lines, each ending in CRLF) and the blank line.
// For get("/a?x=1", p) the target becomes "/a?x=1&token=" plus kToken.
std::string get(const std::string& target, std::uint16_t port, std::string_view extra = "") {
    return "GET " + target + (target.find('?') == std::string::npos ? "?" : "&") +
           "token=" + kToken + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
           std::string(extra) + "\r\n";
}

// A server on a free loopback port, run on its own thread until the test ends.
class Running {
  public:
    // Signals are turned off so the test process's SIGINT and SIGTERM stay unblocked; every
    // response carries the Cache-Control header that the tests look for. A construction failure is
    // thrown, since a constructor cannot return the error.
    Running(AnswerFunction answer, HttpServerOptions options = {}) {
        options.token = kToken;
        options.stop_on_signals = false;
        options.headers = {{"Cache-Control", "no-store"}};
        auto server = HttpServer::listen(std::move(options), std::move(answer));
        if (!server) throw std::runtime_error(server.error().display());
        server_ = std::move(*server);
        thread_ = std::thread([this] { server_->run(); });
    }
    ~Running() { stop(); }
    // Safe to call twice: once joined, thread_ is no longer joinable, so the destructor does
    // nothing after a test's own stop().
    void stop() {
        if (!thread_.joinable()) return;
        server_->stop();
        thread_.join();
    }
    std::uint16_t port() const { return server_->port(); }

  private:
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
};

// The body is the path followed by " name=value" for each parameter; the tests expect the token
// not to be among them, so "/a?x=1" echoes "/a x=1".
ServeAnswer echo(std::string_view path, const ServeParams& params) {
    std::string body(path);
    for (const auto& [name, value] : params) body += " " + name + "=" + value;
    return {200, "text/plain", body};
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
    // The first answer takes longest: the others still come after it.
    Running server([](std::string_view path, const ServeParams& params) {
        // The delay would let the later answers finish first if they were written as they were
        // computed rather than in request order.
        if (path == "/slow") std::this_thread::sleep_for(200ms);
        return echo(path, params);
    });
    const auto fd = connect_to(server.port());
    send_all(fd.get(), get("/slow", server.port()) + get("/a?x=1", server.port()) +
                           get("/b", server.port(), "Connection: close\r\n"));
    Reader reader(fd.get());
    for (const char* want : {"/slow", "/a x=1", "/b"}) {
        const auto a = reader.next();
        ASSERT_TRUE(a) << want;
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->body, want);
        EXPECT_NE(a->head.find("Cache-Control: no-store\r\n"), std::string::npos) << a->head;
        // Server-Timing is not among the configured headers, yet every answer is expected to carry
        // it.
        EXPECT_NE(a->head.find("Server-Timing: app;dur="), std::string::npos) << a->head;
    }
    EXPECT_TRUE(reader.closed());
}

TEST(HttpServer, RequestsOutsideTheLimitsAreRefusedAndClosed) {
    std::atomic<int> answered = 0;
    Running server([&](std::string_view path, const ServeParams& params) {
        ++answered;
        return echo(path, params);
    });
    const std::uint16_t port = server.port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::string many_fields;
    while (many_fields.size() < 40000) many_fields += "a:b\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"a target past its limit", get("/x?pad=" + std::string(9000, 'a'), port), 414},
        {"a request line past the whole header's limit",
         get("/x?pad=" + std::string(40000, 'a'), port), 414},
        {"one long field", get("/x", port, "X-Filler: " + std::string(9000, 'a') + "\r\n"), 431},
        {"many small fields", get("/x", port, many_fields), 431},
        {"not HTTP", "HELLO\r\n\r\n", 400},
        {"a bad Content-Length", get("/x", port, "Content-Length: x\r\n"), 400},
        {"a body", get("/x", port, "Content-Length: 3\r\n") + "abc", 413},
        {"a chunked body", get("/x", port, "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n", 413},
        {"a method other than GET",
         "HEAD /?token=" + std::string(kToken) + " HTTP/1.1\r\n" + host + "\r\n", 405},
        {"no token", "GET / HTTP/1.1\r\n" + host + "\r\n", 403},
    };
    // Each case gets a fresh connection with a valid /after request behind the bad one; closed()
    // shows /after was never answered, and answered staying 0 shows echo never ran.
    for (const auto& c : cases) {
        // A request after the refused one on the same connection is never taken for one.
        const auto fd = connect_to(port);
        send_all(fd.get(), c.request + get("/after", port));
        Reader reader(fd.get());
        const auto a = reader.next();
        ASSERT_TRUE(a) << c.what;
        EXPECT_EQ(a->status, c.status) << c.what;
        EXPECT_NE(a->head.find("Connection: close\r\n"), std::string::npos) << c.what;
        EXPECT_NE(a->head.find("Cache-Control: no-store\r\n"), std::string::npos) << c.what;
        if (c.status == 405) {
            EXPECT_NE(a->head.find("Allow: GET\r\n"), std::string::npos) << a->head;
        }
        EXPECT_TRUE(reader.closed()) << c.what;
    }
    EXPECT_EQ(answered, 0);
    // Within the limits, the same server answers.
    const auto fd = connect_to(port);
    // A target and a field line of about 8000 bytes each, both under 8192 and about 16 KiB
    // together, well within the 32 KiB header limit.
    send_all(fd.get(), get("/x?pad=" + std::string(8000, 'a'), port,
                           "X-Filler: " + std::string(8000, 'a') + "\r\n"));
    const auto a = Reader(fd.get()).next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
}

TEST(HttpServer, SlowClientsAreCutOffAtTheDeadlineWithoutDelayingOthers) {
    HttpServerOptions options;
    options.request_deadline = 400ms;
    // One worker and a 400 ms deadline: the slow clients may be cut off only by the deadline, and
    // the quick client must still be served.
    options.workers = 1;
    Running server(echo, options);
    const std::uint16_t port = server.port();
    // Clients that keep sending a byte of header at a time, well within any per-read time-out.
    std::vector<fs::UniqueFd> slow;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(connect_to(port));
        // A request line and Host field with no blank line after them, so the header never ends.
        send_all(slow.back().get(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    const auto begin = std::chrono::steady_clock::now();
    std::vector<bool> cut(slow.size(), false);
    bool all_cut = false;
    while (!all_cut && std::chrono::steady_clock::now() - begin < 5s) {
        all_cut = true;
        for (std::size_t i = 0; i < slow.size(); ++i) {
            if (cut[i]) continue;
            // A send can still succeed just after the server closes, before the reset comes back,
            // so a client may be counted as cut one round late.
            if (::send(slow[i].get(), "X", 1, MSG_NOSIGNAL) != 1) cut[i] = true;
            all_cut = all_cut && cut[i];
        }
        // Meanwhile another client is answered at once.
        const auto fd = connect_to(port);
        const auto asked = std::chrono::steady_clock::now();
        send_all(fd.get(), get("/now", port));
        const auto a = Reader(fd.get()).next();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->body, "/now");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
        std::this_thread::sleep_for(50ms);
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(all_cut) << "slow clients still connected after 5 s";
    // No slow client may be cut before roughly its deadline; the 100 ms slack allows for timer
    // granularity.
    EXPECT_GE(took, 300ms);
}

TEST(HttpServer, WorkForAClientThatHungUpIsNotDone) {
    std::latch release(1);
    std::atomic<int> heavy = 0;
    HttpServerOptions options;
    options.workers = 1;
    Running server(
        [&](std::string_view path, const ServeParams& params) {
            // With one worker held here, the six /heavy requests below queue behind /hold while
            // their clients hang up.
            if (path == "/hold") release.wait();
            if (path == "/heavy") ++heavy;
            return echo(path, params);
        },
        options);
    const std::uint16_t port = server.port();
    const auto holder = connect_to(port);
    send_all(holder.get(), get("/hold", port));
    std::this_thread::sleep_for(100ms);  // the only worker is held
    for (int i = 0; i < 6; ++i) {
        const auto fd = connect_to(port);
        send_all(fd.get(), get("/heavy", port));
    }  // each client hangs up at once
    std::this_thread::sleep_for(200ms);
    release.count_down();
    const auto held = Reader(holder.get()).next();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, "/hold");
    // A client still there is answered after them.
    const auto fd = connect_to(port);
    send_all(fd.get(), get("/heavy", port));
    const auto a = Reader(fd.get()).next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "/heavy");
    // Only the last client, still connected, ran the answer function for /heavy; the six that hung
    // up never did.
    EXPECT_EQ(heavy, 1);
}

TEST(HttpServer, AnAnswerThatFailsIsA500AndTheServerGoesOn) {
    Running server([](std::string_view path, const ServeParams& params) -> ServeAnswer {
        if (path == "/big") throw std::bad_alloc();
        return echo(path, params);
    });
    const auto fd = connect_to(server.port());
    send_all(fd.get(), get("/big", server.port()) + get("/small", server.port()));
    Reader reader(fd.get());
    const auto failed = reader.next();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    // The thrown bad_alloc becomes a 500 with this body, and the connection stays open for the
    // pipelined /small.
    EXPECT_EQ(failed->body, "internal error\n");
    const auto next = reader.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "/small");
}

TEST(HttpServer, StopClosesEveryConnectionAtOnce) {
    HttpServerOptions options;
    // A 60 s deadline, so within this test only stop() can close the connections.
    options.request_deadline = 60s;
    Running server(echo, options);
    const auto idle = connect_to(server.port());
    const auto partway = connect_to(server.port());
    // An unfinished header, so the connection is in the middle of a request when the stop comes.
    send_all(partway.get(), "GET / HTTP/1.1\r\nHost: 127.0.0.1:");
    std::this_thread::sleep_for(100ms);
    const auto begin = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_TRUE(Reader(idle.get()).closed());
    EXPECT_TRUE(Reader(partway.get()).closed());
}

TEST(HttpServer, APortInUseSaysWhy) {
    Running first(echo);
    HttpServerOptions options;
    options.port = first.port();
    // Set here as well, because this server is not started through Running.
    options.stop_on_signals = false;
    const auto second = HttpServer::listen(options, echo);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(),
              "cannot listen on 127.0.0.1:" + std::to_string(first.port()));
    ASSERT_NE(second.error().cause(), nullptr);
    // The error's cause carries the system's reason, here the port already being in use.
    EXPECT_EQ(second.error().cause()->display(), OsError(EADDRINUSE).display());
}

}  // namespace
}  // namespace zor::cli
