#include "cli/profile/serve/http_server.h"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/profile/serve/request_policy.h"
#include "common/log.h"

namespace zor::cli {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// What a connection may hold of requests not yet answered (pipelined ones included): above the
// header limit, so a header that is too long is refused before the buffer is full.
constexpr std::size_t kConnectionBuffer = 96 * 1024;
// After an answer that closes the connection, what the client still sends is read and dropped
// for a moment before the close, so the close does not reset the connection before the client
// has read the answer.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 1 << 20;

double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A request's line and the few fields the server reads; the other fields are looked at and
// forgotten, so a header of many small fields costs nothing beyond its bytes in the buffer.
class RequestHead final : public http::basic_parser<true> {
  public:
    http::verb method = http::verb::unknown;
    std::string target;
    std::string host;
    int hosts = 0;
    bool has_body = false;
    bool line_too_long = false;

  private:
    void on_request_impl(http::verb m, beast::string_view, beast::string_view t, int,
                         beast::error_code&) override {
        method = m;
        if (t.size() > kMaxTargetBytes) {
            line_too_long = true;
        } else {
            target.assign(t.data(), t.size());
        }
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field name, beast::string_view name_text, beast::string_view value,
                       beast::error_code&) override {
        if (name_text.size() + value.size() + 2 > kMaxHeaderLineBytes) fields_too_long = true;
        if (name == http::field::host) {
            ++hosts;
            host.assign(value.data(), std::min(value.size(), kMaxHeaderLineBytes));
        }
        if (name == http::field::transfer_encoding ||
            (name == http::field::content_length && value != "0"))
            has_body = true;
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   beast::error_code&) override {
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}

  public:
    bool fields_too_long = false;
};

// Threads that compute answers, off the I/O thread. Each connection has at most one request
// waiting, so the queue is bounded by the connections the system lets the server hold.
class WorkerPool {
  public:
    // At least one thread, or an error.
    std::expected<void, Error> start(std::size_t workers) {
        for (std::size_t i = 0; i < workers; ++i) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error& e) {
                if (threads_.empty())
                    return std::unexpected(Error(OsError(e.code().value()))
                                               .context("cannot start the server's threads"));
                break;  // fewer workers, as many as the system gives
            }
        }
        return {};
    }
    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() { stop(); }

    void submit(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

    // Jobs not started are dropped; those running are finished; every thread is joined.
    void stop() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(jobs_);
        }
        ready_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
                if (stopping_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::vector<std::thread> threads_;
    std::deque<std::function<void()>> jobs_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool stopping_ = false;
};

// Whether the client hung up while its request waited: the connection was closed from its
// side with nothing more to read. (A client that pipelined requests and then closed its side
// still has them to read, and is answered.)
bool client_hung_up(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    if (p.revents & POLLRDHUP) {
        char c;
        return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    return false;
}

ServeAnswer text_answer(int status, std::string_view text) {
    return {status, "text/plain; charset=utf-8", std::string(text) + "\n"};
}

class Session;

}  // namespace

struct HttpServer::Impl {
    HttpServerOptions options;
    AnswerFunction answer;
    // Declared first, so destroyed last: its handlers own the connections, closed with it.
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    net::steady_timer accept_retry{io};
    std::optional<net::posix::stream_descriptor> signals;
    signalfd_siginfo signal_info{};
    std::uint16_t port = 0;
    // Every connection, to close them all on a stop; touched on the I/O thread only.
    std::vector<std::weak_ptr<Session>> sessions;
    WorkerPool pool;

    void accept();
    void wait_for_signal();
    void close_connections();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, HttpServer::Impl& server)
        : stream_(std::move(socket)), buffer_(kConnectionBuffer), server_(server) {}

    void read_request() {
        head_.emplace();
        head_->header_limit(server_.options.header_limit);
        stream_.expires_after(server_.options.request_deadline);
        http::async_read_header(
            stream_, buffer_, *head_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

  private:
    void on_head(beast::error_code ec) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            // Only the request line tells 414 from 431: is it whole within the limit?
            const auto data = buffer_.cdata();
            const std::string_view seen(static_cast<const char*>(data.data()),
                                        std::min(data.size(), kMaxTargetBytes + 64));
            const bool line_whole = seen.find("\r\n") != std::string_view::npos ||
                                    seen.find('\n') != std::string_view::npos;
            return refuse(line_whole ? text_answer(431, "request header too large")
                                     : text_answer(414, "request target too long"));
        }
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == net::error::operation_aborted || ec == net::error::connection_reset ||
            ec == net::error::eof)
            return;  // the client went or took too long: the connection closes with this
        if (ec) return refuse(text_answer(400, "bad request"));

        const RequestHead& head = *head_;
        if (head.line_too_long) return refuse(text_answer(414, "request target too long"));
        if (head.fields_too_long) return refuse(text_answer(431, "request header too large"));
        const auto& options = server_.options;
        if (head.hosts != 1 || !host_allowed(head.host, options.address, server_.port))
            return refuse(text_answer(403, "forbidden"));
        auto target = authorised_target(head.target, options.token);
        if (!target) return refuse(text_answer(403, "forbidden"));
        if (head.method != http::verb::get)
            return refuse(text_answer(405, "only GET"), {{"Allow", "GET"}});
        // The body is not read: the connection closes after the answer.
        if (head.has_body) return refuse(text_answer(413, "no request body is accepted"));
        compute(std::move(*target), head.keep_alive());
    }

    // Answers on a worker; the answer comes back to this connection on the I/O thread.
    void compute(RequestTarget target, bool keep_alive) {
        const int fd = stream_.socket().native_handle();
        server_.pool.submit([self = shared_from_this(), fd, target = std::move(target),
                             keep_alive]() mutable {
            auto executor = self->stream_.get_executor();
            if (client_hung_up(fd)) {
                // Nothing computed; the connection is let go on the I/O thread.
                net::post(executor, [self = std::move(self)] {});
                return;
            }
            const auto begin = std::chrono::steady_clock::now();
            const double cpu_begin = thread_cpu_ms();
            ServeAnswer answer;
            try {
                answer = self->server_.answer(target.path, target.params);
            } catch (const std::exception&) {
                // Memory running out while answering fails that one request, not the server.
                answer = text_answer(500, "internal error");
            }
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - begin;
            // The server's own time, apart from the transfer, and the processor time of it
            // (what a busy machine does not stretch): the browser's tools and the benchmark
            // read them.
            std::string timing = fmt::format("app;dur={:.3f}, cpu;dur={:.3f}", took.count(),
                                             thread_cpu_ms() - cpu_begin + answer.helper_cpu_ms);
            net::post(executor, [self = std::move(self), answer = std::move(answer),
                                 timing = std::move(timing), keep_alive]() mutable {
                self->write(std::move(answer), keep_alive, {{"Server-Timing", timing}});
            });
        });
    }

    void refuse(ServeAnswer answer, std::vector<std::pair<std::string, std::string>> extra = {}) {
        // What follows a refused request cannot be trusted to start a request of its own.
        write(std::move(answer), false, std::move(extra));
    }

    void write(ServeAnswer answer, bool keep_alive,
               std::vector<std::pair<std::string, std::string>> extra) {
        response_.emplace(static_cast<http::status>(answer.status), 11);
        auto& r = *response_;
        r.set(http::field::content_type, answer.content_type);
        for (const auto& [name, value] : server_.options.headers) r.set(name, value);
        for (const auto& [name, value] : extra) r.set(name, value);
        if (!answer.side.empty()) r.set("X-Profile-Side", answer.side);
        r.body() = std::move(answer.body);
        r.keep_alive(keep_alive);
        r.prepare_payload();
        stream_.expires_after(server_.options.write_deadline);
        http::async_write(
            stream_, r, [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                self->response_.reset();
                if (ec) return;
                if (keep_alive) return self->read_request();
                self->linger();
            });
    }

    // Says it is done sending, then drops what the client still sends until it closes its
    // side, for a moment at most.
    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLingerTime);
        drain();
    }

    void drain() {
        stream_.async_read_some(net::buffer(drop_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->lingered_ += n;
                                    if (!ec && self->lingered_ < kLingerBytes) self->drain();
                                });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    HttpServer::Impl& server_;
    std::optional<RequestHead> head_;
    std::optional<http::response<http::string_body>> response_;
    std::array<char, 4096> drop_{};
    std::size_t lingered_ = 0;
};

}  // namespace

void HttpServer::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors, most likely: try again shortly instead of spinning.
            log::debug(log::target::stack, "cannot accept a connection", {{"error", ec.message()}});
            accept_retry.expires_after(std::chrono::milliseconds(100));
            accept_retry.async_wait([this](beast::error_code e) {
                if (!e) accept();
            });
            return;
        }
        // An answer is written in one go, but without this its last segment would wait for
        // the client's delayed acknowledgement of the one before (40 ms on Linux).
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto session = std::make_shared<Session>(std::move(socket), *this);
        // Connections that ended are forgotten once they are as many as those open.
        if (sessions.size() >= 64 && sessions.size() == sessions.capacity())
            std::erase_if(sessions, [](const auto& s) { return s.expired(); });
        sessions.push_back(session);
        session->read_request();
        accept();
    });
}

void HttpServer::Impl::close_connections() {
    for (const auto& weak : sessions) {
        if (auto session = weak.lock()) session->close();
    }
    sessions.clear();
}

void HttpServer::Impl::wait_for_signal() {
    signals->async_read_some(net::buffer(&signal_info, sizeof signal_info), [this](beast::error_code
                                                                                       ec,
                                                                                   std::size_t) {
        if (ec) return;
        log::info(log::target::stack, "stopping the server", {{"signal", signal_info.ssi_signo}});
        io.stop();
    });
}

std::expected<std::unique_ptr<HttpServer>, Error> HttpServer::listen(HttpServerOptions options,
                                                                     AnswerFunction answer) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->answer = std::move(answer);
    const auto& o = impl->options;
    auto failed = [&](const beast::error_code& ec) {
        return std::unexpected(
            Error(OsError(ec.value()))
                .context(fmt::format("cannot listen on {}:{}", url_host(o.address), o.port)));
    };
    if (o.stop_on_signals) {
        // Blocked before any thread starts, so every thread has them blocked and only the
        // signal descriptor sees them.
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
        const int fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
        if (fd < 0)
            return std::unexpected(Error(OsError::last()).context("cannot watch for signals"));
        impl->signals.emplace(impl->io, fd);
    }
    beast::error_code ec;
    const auto address = net::ip::make_address(o.address, ec);
    if (ec) return failed(ec);
    const tcp::endpoint endpoint(address, o.port);
    auto& acceptor = impl->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return failed(ec);
    // Only SO_REUSEADDR (a restart binds at once): never SO_REUSEPORT, which would let a second
    // server bind the same port and take some of the requests.
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return failed(ec);
    impl->port = acceptor.local_endpoint(ec).port();
    if (ec) return failed(ec);
    if (auto started = impl->pool.start(o.workers); !started)
        return std::unexpected(started.error());
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
    // Answers being computed refer to the connections: finished before these go.
    impl_->pool.stop();
}

std::uint16_t HttpServer::port() const {
    return impl_->port;
}

void HttpServer::run() {
    impl_->accept();
    if (impl_->signals) impl_->wait_for_signal();
    impl_->io.run();
    // The I/O thread has stopped: no handler runs while the workers finish and every
    // connection is closed.
    impl_->pool.stop();
    impl_->close_connections();
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
}

void HttpServer::stop() {
    impl_->io.stop();
}

}  // namespace zor::cli
