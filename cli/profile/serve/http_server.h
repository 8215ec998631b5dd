#pragma once
// profile-serve's HTTP layer: listens, reads requests, applies the rules every request goes
// through (request_policy.h), hands the rest to an answer function on a bounded pool of worker
// threads and writes the answers back. It knows no profile.
//
// One I/O thread reads and writes every connection asynchronously, so a client that sends its
// request slowly holds only its socket and buffer, never a worker: each request must have come
// whole within a deadline, its header within a size limit. Requests on one connection are
// answered one at a time, in order (pipelining). A stop (a signal, or stop()) closes every
// connection at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/profile/serve/answer.h"
#include "common/error.h"

namespace zor::cli {

// The answer to an authorised GET of `path` with `params`; called on a worker thread, from
// several at once. May throw std::bad_alloc (that request fails with 500).
using AnswerFunction = std::function<ServeAnswer(std::string_view path, const ServeParams& params)>;

// A request target longer than this is refused with 414, a header line with 431.
inline constexpr std::size_t kMaxTargetBytes = 8192;
inline constexpr std::size_t kMaxHeaderLineBytes = 8192;

struct HttpServerOptions {
    std::string address = "127.0.0.1";  // numeric IPv4 or IPv6
    std::uint16_t port = 0;             // 0: a free port
    std::string token;
    // Headers every response carries besides its type and length.
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t workers = 8;
    // The whole header of a request (the request line and every field) at most this long.
    std::uint32_t header_limit = 32 * 1024;
    // From the moment the server waits for a request (an idle connection included) until its
    // header has come whole; and for writing one answer.
    std::chrono::milliseconds request_deadline{10'000};
    std::chrono::milliseconds write_deadline{60'000};
    // SIGINT and SIGTERM stop the server. They are blocked in the calling thread (and so in
    // every thread the server starts) from listen() on, and stay blocked: a second Ctrl-C
    // while stopping must not end the run with another status.
    bool stop_on_signals = true;
};

class HttpServer {
  public:
    // Binds and listens, with the system's listen queue. Errors: "cannot listen on HOST:PORT"
    // caused by the system's reason.
    static std::expected<std::unique_ptr<HttpServer>, Error> listen(HttpServerOptions options,
                                                                    AnswerFunction answer);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    // The port listened on (the one chosen when 0 was asked for).
    std::uint16_t port() const;
    // Serves until stop() or a stop signal; then every connection is closed and the answers
    // being computed are finished (not sent) before it returns.
    void run();
    // Safe from any thread, also before run().
    void stop();

    struct Impl;

  private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zor::cli
