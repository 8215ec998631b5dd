// profile-serve over HTTP on the loopback address: the real binary started on the example
// profile, spoken to through plain sockets so every header can be chosen (or left out).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_cli.h"

namespace {

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool closed_without_answer = false;
};

// Sends `request` as it is and reads until the server closes the connection.
Response http_exchange(std::uint16_t port, const std::string& request) {
    Response out;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        ADD_FAILURE() << "cannot connect: " << std::strerror(errno);
        return out;
    }
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may refuse before reading it all
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::size_t head_end = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || head_end == std::string::npos) {
        out.closed_without_answer = true;
        return out;
    }
    out.status = std::stoi(raw.substr(9, 3));
    std::size_t at = raw.find("\r\n") + 2;
    while (at < head_end) {
        const std::size_t eol = raw.find("\r\n", at);
        const std::string line = raw.substr(at, eol - at);
        const std::size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        at = eol + 2;
    }
    out.body = raw.substr(head_end + 4);
    return out;
}

// profile-serve running in the background, its standard output collected.
class Server {
  public:
    explicit Server(const std::vector<std::string>& extra = {}) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> args = {zor::testing::cli_path(), "profile-serve",
                                         std::string(ZOR_BINARY_DIR) + "/examples/example.profile"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::setenv("NO_COLOR", "1", 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
        // Everything up to the report line; it comes once the server listens.
        while (output_.find("url=") == std::string::npos ||
               output_.find('\n', output_.find("url=")) == std::string::npos) {
            if (!read_some()) break;
        }
        const std::size_t at = output_.find("url=http://127.0.0.1:");
        if (at == std::string::npos) return;
        const std::size_t port_at = at + std::strlen("url=http://127.0.0.1:");
        port_ = static_cast<std::uint16_t>(std::stoi(output_.substr(port_at)));
        const std::size_t token_at = output_.find("?token=", port_at) + 7;
        token_ = output_.substr(token_at, output_.find('\n', token_at) - token_at);
    }

    ~Server() {
        if (pid_ > 0) stop(SIGKILL);
        if (fd_ >= 0) ::close(fd_);
    }

    // Sends the signal and waits for the end; the exit status, or 128 + the signal.
    int stop(int signal) {
        ::kill(pid_, signal);
        while (read_some()) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    const std::string& output() const { return output_; }

    // A GET with a correct Host header and token unless the caller gives its own.
    Response get(const std::string& target, const std::string& headers = "") const {
        return http_exchange(port_, "GET " + target +
                                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                        "\r\n" + headers + "Connection: close\r\n\r\n");
    }
    std::string with_token(const std::string& path, const std::string& params = "") const {
        return path + "?token=" + token_ + params;
    }

  private:
    bool read_some() {
        char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
    std::uint16_t port_ = 0;
    std::string token_;
};

class ServeHttp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new Server(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static Server* server_;
};
Server* ServeHttp::server_ = nullptr;

void expect_safety_headers(const Response& r, const std::string& what) {
    EXPECT_EQ(r.headers.count("cache-control") ? r.headers.at("cache-control") : "", "no-store")
        << what;
    EXPECT_EQ(
        r.headers.count("x-content-type-options") ? r.headers.at("x-content-type-options") : "",
        "nosniff")
        << what;
    ASSERT_TRUE(r.headers.count("content-security-policy")) << what;
    EXPECT_TRUE(r.headers.at("content-security-policy").starts_with("default-src 'none'")) << what;
}

TEST_F(ServeHttp, ReportLineAndToken) {
    ASSERT_NE(server_->port(), 0) << server_->output();
    // 128 random bits as hexadecimal.
    EXPECT_EQ(server_->token().size(), 32u);
    EXPECT_EQ(server_->token().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(Server().token(), server_->token()) << "every run draws its own token";
}

TEST_F(ServeHttp, EachRuleHasItsStatus) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
    const std::string good = server_->with_token("/api/profile");
    struct Case {
        std::string what;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"page", "GET " + server_->with_token("/") + " HTTP/1.1\r\n" + host, 200},
        {"answer", "GET " + good + " HTTP/1.1\r\n" + host, 200},
        {"no token", "GET /api/profile HTTP/1.1\r\n" + host, 403},
        {"no token on the page", "GET / HTTP/1.1\r\n" + host, 403},
        {"wrong token", "GET /api/profile?token=" + std::string(32, '0') + " HTTP/1.1\r\n" + host,
         403},
        {"token cut short",
         "GET /api/profile?token=" + server_->token().substr(0, 31) + " HTTP/1.1\r\n" + host, 403},
        {"token twice", "GET " + good + "&token=" + server_->token() + " HTTP/1.1\r\n" + host, 403},
        {"a wrong token beside the right one",
         "GET " + good + "&token=" + std::string(32, 'f') + " HTTP/1.1\r\n" + host, 403},
        {"parameter twice",
         "GET " + server_->with_token("/api/overview", "&width=5&width=5") + " HTTP/1.1\r\n" + host,
         400},
        {"encoded parameter",
         "GET " + server_->with_token("/api/overview", "&width=%35") + " HTTP/1.1\r\n" + host, 400},
        {"no token on an unknown route", "GET /secret HTTP/1.1\r\n" + host, 403},
        {"localhost",
         "GET " + good + " HTTP/1.1\r\nHost: localhost:" + std::to_string(server_->port()) + "\r\n",
         200},
        {"IPv6 loopback",
         "GET " + good + " HTTP/1.1\r\nHost: [::1]:" + std::to_string(server_->port()) + "\r\n",
         200},
        {"no Host", "GET " + good + " HTTP/1.1\r\n", 403},
        {"another name",
         "GET " + good + " HTTP/1.1\r\nHost: rebind.example:" + std::to_string(server_->port()) +
             "\r\n",
         403},
        {"another port", "GET " + good + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n", 403},
        {"Host without port", "GET " + good + " HTTP/1.1\r\nHost: 127.0.0.1\r\n", 403},
        {"two Hosts", "GET " + good + " HTTP/1.1\r\n" + host + "Host: evil.example\r\n", 403},
        {"POST", "POST " + good + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\n", 405},
        {"DELETE", "DELETE " + good + " HTTP/1.1\r\n" + host, 405},
        {"unknown route", "GET " + server_->with_token("/api/secret") + " HTTP/1.1\r\n" + host,
         404},
        {"a file path", "GET " + server_->with_token("/../etc/passwd") + " HTTP/1.1\r\n" + host,
         404},
        {"malformed parameter",
         "GET " + server_->with_token("/api/overview", "&width=ten") + " HTTP/1.1\r\n" + host, 400},
        {"out of range",
         "GET " + server_->with_token("/api/overview", "&width=16385") + " HTTP/1.1\r\n" + host,
         400},
        {"body on a GET", "GET " + good + " HTTP/1.1\r\n" + host + "Content-Length: 5\r\n", 413},
        {"oversized target",
         "GET " + server_->with_token("/api/profile", "&x=" + std::string(9000, 'a')) +
             " HTTP/1.1\r\n" + host,
         414},
    };
    for (const auto& c : cases) {
        std::string request = c.request + "Connection: close\r\n\r\n";
        if (c.what == "body on a GET") request += "hello";
        const Response r = http_exchange(server_->port(), request);
        EXPECT_EQ(r.status, c.status) << c.what;
        expect_safety_headers(r, c.what);
        if (c.status == 403) {
            EXPECT_EQ(r.body, "forbidden\n") << c.what;
        }
        if (c.status == 400) {
            EXPECT_FALSE(r.body.empty()) << c.what;
        }
    }
}

TEST_F(ServeHttp, OversizedHeadersAreRefused) {
    const Response r = server_->get(server_->with_token("/api/profile"),
                                    "X-Filler: " + std::string(10000, 'a') + "\r\n");
    EXPECT_TRUE(r.closed_without_answer || r.status == 400 || r.status == 431) << r.status;
    EXPECT_NE(r.status, 200);
    // The server goes on answering.
    EXPECT_EQ(server_->get(server_->with_token("/api/profile")).status, 200);
}

TEST_F(ServeHttp, AnswersCarryTheirTypes) {
    // Nothing is compressed, the page included: over the loopback that only delays it.
    Response page = server_->get(server_->with_token("/"), "Accept-Encoding: gzip, br\r\n");
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_FALSE(page.headers.contains("content-encoding"));
    EXPECT_EQ(page.headers["content-length"], std::to_string(page.body.size()));
    EXPECT_NE(page.body.find("{\"served\":true}"), std::string::npos);
    Response profile = server_->get(server_->with_token("/api/profile"));
    EXPECT_EQ(profile.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_TRUE(profile.body.starts_with("{\"clockHz\":")) << profile.body.substr(0, 80);
    Response overview = server_->get(server_->with_token("/api/overview", "&width=10"),
                                     "Accept-Encoding: gzip, br\r\n");
    EXPECT_EQ(overview.headers["content-type"], "application/octet-stream");
    EXPECT_EQ(overview.body.size(), 4u * 10 * 8);
    Response json = server_->get(server_->with_token("/api/active", "&offset=0"),
                                 "Accept-Encoding: gzip, br\r\n");
    EXPECT_TRUE(json.body.starts_with("{\"offset\":0,")) << "not compressed: " << json.body;
}

TEST_F(ServeHttp, ConcurrentClientsGetTheSameAnswers) {
    const std::vector<std::string> targets = {
        server_->with_token("/api/profile"),
        server_->with_token("/api/overview", "&width=333"),
        server_->with_token("/api/timeline", "&start=0&end=1&width=50"),
        server_->with_token("/api/active", "&offset=1"),
    };
    std::vector<std::string> expected;
    for (const auto& t : targets) {
        const Response r = server_->get(t);
        ASSERT_EQ(r.status, 200) << t;
        expected.push_back(r.body);
    }
    constexpr int kClients = 24;
    constexpr int kRequests = 8;
    std::atomic<int> wrong = 0;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kRequests; ++i) {
                const std::size_t which = static_cast<std::size_t>(c + i) % targets.size();
                const Response r = server_->get(targets[which]);
                if (r.status != 200 || r.body != expected[which]) ++wrong;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong, 0);
}

TEST(ServeHttpLifetime, EndsCleanlyOnSigtermAndSigint) {
    for (int signal : {SIGTERM, SIGINT}) {
        Server server;
        ASSERT_NE(server.port(), 0) << server.output();
        // A connection left open does not hold the end back.
        const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server.port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        EXPECT_EQ(server.get(server.with_token("/api/profile")).status, 200);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(server.stop(signal), 0) << server.output();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
        EXPECT_NE(server.output().find("command completed"), std::string::npos) << server.output();
        ::close(idle);
    }
}

TEST(ServeHttpLifetime, ListeningElsewhereNeedsTheAddressAndWarns) {
    Server wildcard({"--address", "0.0.0.0"});
    EXPECT_NE(wildcard.output().find("url=http://127.0.0.1:"), std::string::npos)
        << wildcard.output();
    EXPECT_NE(wildcard.output().find("anyone who can reach the address and holds the token"),
              std::string::npos)
        << wildcard.output();
    // Any address literal with the port, never a name.
    const std::string port = std::to_string(wildcard.port());
    const std::string target = wildcard.with_token("/api/profile");
    EXPECT_EQ(http_exchange(wildcard.port(), "GET " + target + " HTTP/1.1\r\nHost: 192.0.2.1:" +
                                                 port + "\r\nConnection: close\r\n\r\n")
                  .status,
              200);
    EXPECT_EQ(http_exchange(wildcard.port(), "GET " + target + " HTTP/1.1\r\nHost: localhost:" +
                                                 port + "\r\nConnection: close\r\n\r\n")
                  .status,
              403);
    EXPECT_EQ(wildcard.stop(SIGTERM), 0);

    // The loopback default says nothing of the kind.
    Server loopback;
    EXPECT_EQ(loopback.output().find("anyone who can reach"), std::string::npos);
}

// A second server must not share the port (and take some of the first one's requests).
TEST(ServeHttpLifetime, PortInUseIsAnError) {
    Server first;
    ASSERT_NE(first.port(), 0) << first.output();
    const auto second = zor::testing::run_cli(
        {"profile-serve", std::string(ZOR_BINARY_DIR) + "/examples/example.profile", "--port",
         std::to_string(first.port())});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err,
              "Error: cannot listen on 127.0.0.1:" + std::to_string(first.port()) + "\n");
    EXPECT_EQ(zor::testing::report_lines(second.out), "");
}

TEST(ServeHttpLifetime, UsageAndReadErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"profile-serve", "p", "--address", "localhost"}, 2, "numeric IPv4 or IPv6 address"},
        {{"profile-serve", "p", "--address", "[::1]"}, 2, "numeric IPv4 or IPv6 address"},
        {{"profile-serve", "p", "--port", "65536"}, 2, "number too large"},
        {{"profile-serve", "p", "--port", "-1"}, 2, "invalid digit"},
        {{"profile-serve", "/nonexistent/profile"}, 1, "No such file or directory"},
    };
    for (const auto& c : cases) {
        const auto result = zor::testing::run_cli(c.args);
        EXPECT_EQ(result.status, c.status) << c.args.back();
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(zor::testing::report_lines(result.out), "");
    }
}

}  // namespace
