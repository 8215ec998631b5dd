// profile-serve over HTTP on the loopback address: the real binary started on the example
// profile, spoken to through plain sockets so every header can be chosen (or left out).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_cli.h"

namespace {

// The parsed first answer on a connection. Headers go into a map, so a repeated name keeps its
// last value. The body is everything after the first blank line, including any later pipelined
// answers, and is not cut at Content-Length.
struct Response {
    int status = 0;
    // Lower-casing lets the tests look headers up whatever case the server uses.
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    // Set when the bytes read do not begin with a status line and a complete header block, e.g.
    // when the server closed the connection without writing anything.
    bool closed_without_answer = false;
};

// Sends `request` as it is and reads until the server closes the connection.
Response http_exchange(std::uint16_t port, const std::string& request) {
    Response out;
    // A fresh connection per call; the caller's request should end with Connection: close, since
    // the reading below stops only at the server's close.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With the 20 s receive timeout, a server that never closes ends the read loop with an error
    // instead of hanging the test.
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        ADD_FAILURE() << "cannot connect: " << std::strerror(errno);
        return out;
    }
    for (std::size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may refuse before reading it all
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buffer[65536];
    for (;;) {
        // Reads until end of stream, an error, or the receive timeout.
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
    // "HTTP/1.1 " is nine characters, so the three status digits follow, e.g. "HTTP/1.1 403
    // Forbidden" gives 403.
    out.status = std::stoi(raw.substr(9, 3));
    // Starts at the line after the status line and walks each header line up to the blank line.
    std::size_t at = raw.find("\r\n") + 2;
    while (at < head_end) {
        const std::size_t eol = raw.find("\r\n", at);
        const std::string line = raw.substr(at, eol - at);
        const std::size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The value starts at the first non-space after the colon.
        out.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        at = eol + 2;
    }
    // Skips the four bytes of the blank line that ends the headers.
    out.body = raw.substr(head_end + 4);
    return out;
}

// Reads what is there on `fd` into `out`; false at its end.
bool read_some(int fd, std::string& out) {
    // Returns false for a closed descriptor (-1), end of stream or an error. The read blocks until
    // data comes, so a drain loop ends only when the child closes its end.
    if (fd < 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// profile-serve running in the background, its standard output and error collected apart.
class Server {
  public:
    // Starts profile-serve and blocks until it has printed its url line, then takes the port and
    // token from it. port() stays 0 if no url line appears, which tests check first.
    explicit Server(const std::vector<std::string>& extra = {},
                    const std::string& profile = std::string(ZOR_BINARY_DIR) +
                                                 "/examples/example.profile") {
        int out[2], err[2];
        // O_CLOEXEC keeps the spare pipe ends out of the child after exec. The copies made by dup2
        // onto 1 and 2 do not carry the flag, so only those stay open.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> args = {zor::testing::cli_path(), "profile-serve", profile};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        // In the child, standard output and error go to the pipes, NO_COLOR is set in its
        // environment, and 127 is the exit status if execv fails.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::setenv("NO_COLOR", "1", 1);
            // argv points into args, which stays alive in the child until execv replaces the
            // process.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The parent has closed its write ends, so end of stream on these pipes appears only once
        // the child closes them.
        out_fd_ = out[0];
        err_fd_ = err[0];
        // Everything up to the url line; it comes once the server listens.
        while (output_.find('\n', output_.find("url=")) == std::string::npos) {
            // Until a url line ends in a newline, the loop keeps reading. While "url=" is absent,
            // its find gives npos, and so does the newline search from npos.
            if (!read_some(out_fd_, output_)) break;
        }
        const std::size_t at = output_.find("url=http://");
        if (at == std::string::npos) return;
        const std::size_t slash = output_.find("/?token=", at);
        // Searching back from "/?token=" finds the colon before the port, even for a bracketed
        // IPv6 host.
        const std::size_t colon = output_.rfind(':', slash);
        port_ = static_cast<std::uint16_t>(std::stoi(output_.substr(colon + 1)));
        const std::size_t token_at = slash + 8;
        // The token runs from after "/?token=" to the end of the line.
        token_ = output_.substr(token_at, output_.find('\n', token_at) - token_at);
    }

    // Kills and reaps a server that is still running, so no child outlives its Server object.
    ~Server() {
        // stop() sets pid_ to -1, so a server already stopped is not signalled again.
        if (pid_ > 0) stop(SIGKILL);
        for (int fd : {out_fd_, err_fd_})
            if (fd >= 0) ::close(fd);
    }

    // Sends the signal(s) and waits for the end; the exit status, or 128 + the signal.
    int stop(int signal, int times = 1) {
        // times > 1 sends the signal back to back, as two quick presses of Ctrl-C would.
        for (int i = 0; i < times; ++i) ::kill(pid_, signal);
        // Drains both pipes to their ends before waitpid, so output() and errors() hold everything
        // the server printed.
        while (read_some(out_fd_, output_)) {
        }
        while (read_some(err_fd_, errors_)) {
        }
        // 128 + signal number is the shell's convention for a process ended by a signal.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // As a script does that reads the url line and goes.
    void close_output() {
        ::close(out_fd_);
        // After this, read_some on standard output returns false at once, and the server's later
        // writes find no reader on the pipe.
        out_fd_ = -1;
    }

    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    // Standard output: the url line alone.
    const std::string& output() const { return output_; }
    // Standard error: the log lines; whole once stopped.
    const std::string& errors() const { return errors_; }

    // A GET with a correct Host header and token unless the caller gives its own.
    Response get(const std::string& target, const std::string& headers = "") const {
        // The caller's headers go before Connection: close, which makes the server close the
        // connection after answering, as http_exchange needs.
        return http_exchange(port_, "GET " + target +
                                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                        "\r\n" + headers + "Connection: close\r\n\r\n");
    }
    // Extra parameters must begin with "&", since the token is always the first.
    std::string with_token(const std::string& path, const std::string& params = "") const {
        return path + "?token=" + token_ + params;
    }

  private:
    // -1 once stopped; the destructor tests it before killing.
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string output_;
    std::string errors_;
    // 0 until the url line has been parsed.
    std::uint16_t port_ = 0;
    std::string token_;
};

// Every TEST_F in this suite shares one server, started once for the suite. These tests must
// neither stop nor pause it; those that do start their own Server.
class ServeHttp : public ::testing::Test {
  protected:
    // Raw new and delete, because the server has to outlive each test and end with the suite.
    static void SetUpTestSuite() { server_ = new Server(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static Server* server_;
};
Server* ServeHttp::server_ = nullptr;

// Checks headers every answer must carry, error answers included. A missing header compares as an
// empty string, so the check reports it instead of throwing.
void expect_safety_headers(const Response& r, const std::string& what) {
    EXPECT_EQ(r.headers.count("cache-control") ? r.headers.at("cache-control") : "", "no-store")
        << what;
    EXPECT_EQ(
        r.headers.count("x-content-type-options") ? r.headers.at("x-content-type-options") : "",
        "nosniff")
        << what;
    // The ASSERT returns before at() would throw on a missing header.
    ASSERT_TRUE(r.headers.count("content-security-policy")) << what;
    EXPECT_TRUE(r.headers.at("content-security-policy").starts_with("default-src 'none'")) << what;
}

// The token is 32 lower-case hex digits.
TEST_F(ServeHttp, ReportLineAndToken) {
    ASSERT_NE(server_->port(), 0) << server_->output();
    // 128 random bits as hexadecimal.
    EXPECT_EQ(server_->token().size(), 32u);
    EXPECT_EQ(server_->token().find_first_not_of("0123456789abcdef"), std::string::npos);
    // The temporary Server is started, compared and killed within this statement.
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
    // Requests are built without their ending; the loop adds Connection: close and the blank line.
    // An unknown route without a token gets 403, not 404, so the token is checked before the
    // route. A Host of localhost or [::1] passes on this loopback server. An encoded digit, a
    // repeated parameter or a second token is refused rather than decoded or merged.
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
        // Only this case declares a length of 5 and sends those five bytes after the headers, yet
        // a GET with a body is refused with 413.
        if (c.what == "body on a GET") request += "hello";
        const Response r = http_exchange(server_->port(), request);
        EXPECT_EQ(r.status, c.status) << c.what;
        expect_safety_headers(r, c.what);
        // Every refusal over the token or Host header has the same short body, whatever the cause.
        if (c.status == 403) {
            EXPECT_EQ(r.body, "forbidden\n") << c.what;
        }
        if (c.status == 400) {
            EXPECT_FALSE(r.body.empty()) << c.what;
        }
    }
}

// A 10000-byte header may end in 400, in 431 or in a close without an answer. Any of these passes,
// but the server must go on answering afterwards.
TEST_F(ServeHttp, OversizedHeadersAreRefused) {
    const Response r = server_->get(server_->with_token("/api/profile"),
                                    "X-Filler: " + std::string(10000, 'a') + "\r\n");
    // closed_without_answer leaves status at 0, which also satisfies the check after it.
    EXPECT_TRUE(r.closed_without_answer || r.status == 400 || r.status == 431) << r.status;
    EXPECT_NE(r.status, 200);
    // The server goes on answering.
    EXPECT_EQ(server_->get(server_->with_token("/api/profile")).status, 200);
}

// Each answer type is checked for its Content-Type and for arriving uncompressed even when the
// client offers gzip and br.
TEST_F(ServeHttp, AnswersCarryTheirTypes) {
    // Nothing is compressed, the page included: over the loopback that only delays it.
    Response page = server_->get(server_->with_token("/"), "Accept-Encoding: gzip, br\r\n");
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_FALSE(page.headers.contains("content-encoding"));
    // The read lasts until the close, so the whole body was received and its size must equal the
    // declared length.
    EXPECT_EQ(page.headers["content-length"], std::to_string(page.body.size()));
    // The page carries this marker in its body.
    EXPECT_NE(page.body.find("{\"served\":true}"), std::string::npos);
    Response profile = server_->get(server_->with_token("/api/profile"));
    EXPECT_EQ(profile.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_TRUE(profile.body.starts_with("{\"clockHz\":")) << profile.body.substr(0, 80);
    Response overview = server_->get(server_->with_token("/api/overview", "&width=10"),
                                     "Accept-Encoding: gzip, br\r\n");
    EXPECT_EQ(overview.headers["content-type"], "application/octet-stream");
    // Four kinds times 10 columns times 8-byte doubles gives 320 bytes.
    EXPECT_EQ(overview.body.size(), 4u * 10 * 8);
    Response json = server_->get(server_->with_token("/api/active", "&offset=0"),
                                 "Accept-Encoding: gzip, br\r\n");
    // Starting with readable JSON shows the body was not compressed despite Accept-Encoding.
    EXPECT_TRUE(json.body.starts_with("{\"offset\":0,")) << "not compressed: " << json.body;
}

// 24 threads each send 8 requests through the shared server. (c + i) % 4 starts each thread on a
// different target, so every target is requested at once by several clients. Each answer must
// match the one fetched alone beforehand.
TEST_F(ServeHttp, ConcurrentClientsGetTheSameAnswers) {
    const std::vector<std::string> targets = {
        server_->with_token("/api/profile"),
        server_->with_token("/api/overview", "&width=333"),
        server_->with_token("/api/timeline", "&start=0&end=1&width=50"),
        server_->with_token("/api/active", "&offset=1"),
    };
    // The reference bodies are fetched one at a time before any thread starts.
    std::vector<std::string> expected;
    for (const auto& t : targets) {
        const Response r = server_->get(t);
        ASSERT_EQ(r.status, 200) << t;
        expected.push_back(r.body);
    }
    constexpr int kClients = 24;
    constexpr int kRequests = 8;
    // Atomic because every client thread may add to it.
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
    // All threads are joined before the count is read.
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong, 0);
}

// A non-blocking connect normally returns EINPROGRESS, which is not a failure here. A failed
// blocking connect is recorded with ADD_FAILURE, but the descriptor is still returned.
int connect_loopback(std::uint16_t port, bool blocking = true) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (r != 0 && !(errno == EINPROGRESS && !blocking)) {
        ADD_FAILURE() << "cannot connect: " << std::strerror(errno);
    }
    return fd;
}

// The server's peak resident memory so far, in KiB.
long peak_rss_kib(pid_t pid) {
    // Reads the VmHWM line of Linux's /proc status file, e.g. "VmHWM:    5120 kB". stol skips the
    // leading spaces and stops at " kB".
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Returns -1 if the line is missing, e.g. once the process is gone.
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

// Each signal case gets a fresh server, since stopping it ends the process. The server must exit
// with status 0 in under 5 s and log both lines. Standard output must hold the url line alone: its
// first newline is its last character.
TEST(ServeHttpLifetime, EndsCleanlyOnSigtermAndSigint) {
    struct Case {
        const char* what;
        int signal;
        int times;
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, 1}, {"Ctrl-C", SIGINT, 1}, {"two quick Ctrl-C", SIGINT, 2}};
    for (const auto& c : cases) {
        // A local Server, so the suite's shared one is left running.
        Server server;
        ASSERT_NE(server.port(), 0) << server.output();
        // Connections left open, one idle and one part-way through its request, do not hold
        // the end back.
        const int idle = connect_loopback(server.port());
        // The partial request stops inside a header value, so the server is left waiting for the
        // rest of the line.
        const int partway = connect_loopback(server.port());
        const std::string part = "GET " + server.with_token("/api/profile") +
                                 " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                 "\r\nX-Slow: ";
        ASSERT_EQ(::send(partway, part.data(), part.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(part.size()));
        EXPECT_EQ(server.get(server.with_token("/api/profile")).status, 200);
        const auto begin = std::chrono::steady_clock::now();
        // A status of 0 rules out death by the signal itself, which stop() would report as 128 +
        // signal.
        EXPECT_EQ(server.stop(c.signal, c.times), 0) << c.what << "\n" << server.errors();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << c.what;
        EXPECT_NE(server.errors().find("stopping the server"), std::string::npos)
            << server.errors();
        EXPECT_NE(server.errors().find("command completed"), std::string::npos) << server.errors();
        // Standard output holds the url line alone.
        EXPECT_EQ(server.output().find('\n'), server.output().size() - 1) << server.output();
        ::close(idle);
        ::close(partway);
    }
}

// A script reads the url with `grep -m1` and closes the pipe: the end is still clean.
TEST(ServeHttpLifetime, AClosedStandardOutputChangesNothing) {
    // After standard output is closed, the server must still answer, exit with 0 on SIGTERM, and
    // log nothing starting with "Error".
    Server server;
    ASSERT_NE(server.port(), 0) << server.output();
    server.close_output();
    EXPECT_EQ(server.get(server.with_token("/api/profile")).status, 200);
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.errors();
    EXPECT_EQ(server.errors().find("Error"), std::string::npos) << server.errors();
}

TEST(ServeHttpLifetime, ListeningElsewhereNeedsTheAddressAndWarns) {
    // Listening on the wildcard address, the printed url still points at 127.0.0.1. The Host
    // header is accepted as an address literal with the right port and refused as a name, even
    // localhost, which the loopback server accepts.
    Server wildcard({"--address", "0.0.0.0"});
    EXPECT_NE(wildcard.output().find("url=http://127.0.0.1:"), std::string::npos)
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
    // The warning must appear on standard error.
    EXPECT_NE(wildcard.errors().find("anyone who can reach the address and holds the token"),
              std::string::npos)
        << wildcard.errors();

    // A loopback address, however it is written, says nothing of the kind.
    for (const char* address : {"127.0.0.1", "::ffff:127.0.0.1", "127.0.0.2"}) {
        Server loopback({"--address", address});
        ASSERT_NE(loopback.port(), 0) << address << ": " << loopback.output();
        EXPECT_EQ(loopback.stop(SIGTERM), 0) << address;
        EXPECT_EQ(loopback.errors().find("anyone who can reach"), std::string::npos)
            << address << ": " << loopback.errors();
        EXPECT_NE(loopback.errors().find("serving profile"), std::string::npos)
            << loopback.errors();
    }
}

// A second server must not share the port (and take some of the first one's requests); it
// says why it cannot listen.
TEST(ServeHttpLifetime, PortInUseIsAnError) {
    // The first server keeps its port while the second run exits on its own, which run_cli waits
    // for.
    Server first;
    ASSERT_NE(first.port(), 0) << first.output();
    const auto second = zor::testing::run_cli(
        {"profile-serve", std::string(ZOR_BINARY_DIR) + "/examples/example.profile", "--port",
         std::to_string(first.port())});
    EXPECT_EQ(second.status, 1);
    // Standard error is compared whole: the address and port, then the system's EADDRINUSE text as
    // the cause.
    EXPECT_EQ(second.err, "Error: cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                              "\n\nCaused by:\n    " + std::strerror(EADDRINUSE) + "\n");
    EXPECT_EQ(zor::testing::report_lines(second.out), "");
}

TEST(ServeHttpLifetime, UsageAndReadErrors) {
    // A file that exists but is not a Cap'n Proto message, so reading fails in the decoder rather
    // than in opening the file.
    const std::string bad = ::testing::TempDir() + "/not-a.profile";
    {
        std::ofstream out(bad);
        out << "garbage";
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the whole of standard error when it starts with "Error"
    };
    // Usage errors exit with 2 and are matched as substrings. Path "p" is never opened, because
    // option checking fails before any read. Read errors exit with 1 and are compared whole.
    const Case cases[] = {
        {{"profile-serve", "p", "--address", "localhost"}, 2, "numeric IPv4 or IPv6 address"},
        {{"profile-serve", "p", "--address", "[::1]"}, 2, "numeric IPv4 or IPv6 address"},
        {{"profile-serve", "p", "--port", "65536"}, 2, "number too large"},
        {{"profile-serve", "p", "--port", "-1"}, 2, "invalid digit"},
        // The file is named, and each cause shown once.
        {{"profile-serve", "/nonexistent/profile"},
         1,
         "Error: read /nonexistent/profile\n\nCaused by:\n    No such file or directory\n"},
        {{"profile-serve", bad},
         1,
         "Error: read " + bad +
             "\n\nCaused by:\n    Cap'n Proto error: Message did not contain a root pointer.\n"},
    };
    for (const auto& c : cases) {
        const auto result = zor::testing::run_cli(c.args);
        EXPECT_EQ(result.status, c.status) << c.args.back();
        // Only expected strings that begin with "Error" are complete; the others are fragments.
        if (c.err.starts_with("Error")) {
            EXPECT_EQ(result.err, c.err);
        } else {
            EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        }
        EXPECT_EQ(zor::testing::report_lines(result.out), "");
    }
}

// Clients that send their request a byte at a time hold nothing a legitimate client needs: it is
// answered at once all along.
TEST(ServeHttpAttacks, SlowClientsDoNotLockOthersOut) {
    // Two rounds of 8 and then 300 held-open partial requests. Within each round, a real request
    // must still be answered within 3 s, at least five times over 2.5 s.
    Server server;
    ASSERT_NE(server.port(), 0) << server.output();
    for (int clients : {8, 300}) {
        SCOPED_TRACE(std::to_string(clients) + " slow clients");
        std::vector<int> slow;
        // The partial request ends after the Host line, without the blank line, so each connection
        // stays mid-request.
        const std::string start = "GET " + server.with_token("/api/profile") +
                                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                  "\r\n";
        for (int i = 0; i < clients; ++i) {
            slow.push_back(connect_loopback(server.port()));
            ::send(slow.back(), start.data(), start.size(), MSG_NOSIGNAL);
        }
        const auto begin = std::chrono::steady_clock::now();
        int answered = 0;
        while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(2500)) {
            // Each round adds one byte to every held request's header. MSG_DONTWAIT keeps a full
            // socket buffer from stalling the loop.
            for (int fd : slow) ::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            const auto asked = std::chrono::steady_clock::now();
            // A real client's request, timed on its own.
            const Response r = server.get(server.with_token("/api/overview", "&width=10"));
            EXPECT_EQ(r.status, 200);
            EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
            ++answered;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        // About 250 ms per round over 2.5 s allows roughly ten answers; five is the floor.
        EXPECT_GE(answered, 5);
        for (int fd : slow) ::close(fd);
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A header of many small fields is refused once it passes the limit, without the server's
// memory growing with it; the server goes on answering.
TEST(ServeHttpAttacks, ManySmallHeadersAreRefusedEarly) {
    // Sends an endless header of tiny fields on one connection. The server must cut it off before
    // 16 MiB has been sent and answer 431 if it answers at all. Its peak memory must grow by less
    // than 16 MiB.
    Server server;
    ASSERT_NE(server.port(), 0) << server.output();
    ASSERT_EQ(server.get(server.with_token("/api/profile")).status, 200);
    // Measured after one answered request, so the first request's own cost is not counted against
    // this test.
    const long before = peak_rss_kib(server.pid());
    ASSERT_GT(before, 0);
    const int fd = connect_loopback(server.port());
    const std::string start = "GET " + server.with_token("/api/profile") +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                              "\r\n";
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    // "a:b\r\n" is 5 bytes, so the block stops at 209716 fields, just over 1 MiB, and is sent
    // again and again.
    std::string fields;
    while (fields.size() < (1 << 20)) fields += "a:b\r\n";
    std::size_t sent = 0;
    // Up to 64 MiB, until the server has closed the connection.
    while (sent < (std::size_t{64} << 20)) {
        // Stops once the server has closed the connection, which makes send fail.
        const ssize_t n = ::send(fd, fields.data(), fields.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    // Up to 16 MiB is allowed in flight, since socket buffers take some bytes before the server
    // reads them.
    EXPECT_LT(sent, std::size_t{16} << 20) << "the server took the header on and on";
    // An empty answer means the server closed without writing, which is also accepted.
    if (!answer.empty()) {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 80);
    }
    // VmHWM is a peak, so this catches any growth during the flood, even one freed afterwards.
    EXPECT_LT(peak_rss_kib(server.pid()) - before, 16 * 1024) << "KiB more at the peak";
    EXPECT_EQ(server.get(server.with_token("/api/profile")).status, 200);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// Connections wait in the system's listen queue, not a short one of the server's: with the
// server paused, as many as the system allows complete their handshake.
TEST(ServeHttpAttacks, TheListenQueueIsTheSystems) {
    // somaxconn caps listen queues on Linux. The test uses up to 300 clients and needs more than
    // 16 to mean anything.
    long somaxconn = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
    const int clients = static_cast<int>(std::min(300L, somaxconn));
    ASSERT_GT(clients, 16);
    // A local server, since this test pauses the process.
    Server server;
    ASSERT_NE(server.port(), 0) << server.output();
    ::kill(server.pid(), SIGSTOP);
    // SIGSTOP has paused the server, so no connection is accepted. A handshake can complete only
    // in the kernel's listen queue.
    std::vector<pollfd> waiting;
    // Non-blocking connects, so all handshakes proceed at once.
    for (int i = 0; i < clients; ++i)
        waiting.push_back({connect_loopback(server.port(), false), POLLOUT, 0});
    // A handshake the queue has no room for is retried after a second: well past this.
    const auto begin = std::chrono::steady_clock::now();
    // poll rewrites revents on each call, so the count is rebuilt from scratch every round.
    int connected = 0;
    while (connected < clients &&
           std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(800)) {
        ::poll(waiting.data(), waiting.size(), 50);
        // POLLOUT on a connecting socket means its handshake has finished.
        connected = 0;
        for (const auto& p : waiting) connected += (p.revents & POLLOUT) != 0;
    }
    ::kill(server.pid(), SIGCONT);
    // Every client must have completed within 800 ms, well before the one-second retry.
    EXPECT_EQ(connected, clients);
    for (const auto& p : waiting) ::close(p.fd);
    EXPECT_EQ(server.get(server.with_token("/api/profile")).status, 200);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// Two requests go out in one write; only the second asks to close. http_exchange parses only the
// first answer, so the second must follow in its body.
TEST_F(ServeHttp, PipelinedRequestsAreAnsweredInOrder) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
    const std::string first = server_->with_token("/api/overview", "&width=3");
    const std::string second = server_->with_token("/api/active", "&offset=0");
    // The first request has no Connection header, so the server keeps the connection open for the
    // second.
    const Response r = http_exchange(server_->port(), "GET " + first + " HTTP/1.1\r\n" + host +
                                                          "\r\nGET " + second + " HTTP/1.1\r\n" +
                                                          host + "Connection: close\r\n\r\n");
    ASSERT_EQ(r.status, 200);
    // The first answer is 4 kinds x 3 columns of doubles; the second follows it.
    EXPECT_EQ(r.headers.at("content-length"), "96");
    // 96 bytes is 4 kinds times 3 columns times 8-byte doubles.
    ASSERT_GE(r.body.size(), 96u);
    // Whatever follows the first answer's 96 body bytes must be the complete second answer.
    const std::string rest = r.body.substr(96);
    // The second answer starts right after the first, with its own status line, and its body is
    // the JSON for offset 0.
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest.substr(0, 80);
    EXPECT_NE(rest.find("\r\n\r\n{\"offset\":0,"), std::string::npos) << rest;
}

}  // namespace
