#include "elf/kernel/redis.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/sigpipe.h"
#include "common/text.h"

namespace zor::elf {

namespace {

using Clock = std::chrono::steady_clock;
using Failure = std::unexpected<std::string>;

// A server's own words, fit for one log line.
std::string server_text(std::string_view text) {
    constexpr std::size_t kShown = 200;
    std::string shown = text::escaped(text.substr(0, kShown));
    if (text.size() > kShown) shown += "...";
    return shown;
}

// Waits until `fd` is ready for `events` or the deadline passes (false).
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

struct Lookup {
    std::string host;
    addrinfo hints{};
    gaicb request{};
};

// Lookups that outlived their time-out and could not be cancelled: the resolver thread still
// writes into them, so they live as long as the process.
std::vector<std::unique_ptr<Lookup>>& abandoned_lookups() {
    static std::vector<std::unique_ptr<Lookup>> lookups;
    return lookups;
}

std::string numeric_host(const sockaddr* address, socklen_t size) {
    char text[INET6_ADDRSTRLEN] = {};
    if (::getnameinfo(address, size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
        return {};
    }
    return text;
}

// The host's addresses as numeric text. A literal address is taken as it is; a name is looked
// up asynchronously, so that a slow resolver costs at most `limit`.
std::expected<std::vector<std::string>, std::string> resolve(const std::string& host,
                                                             std::chrono::milliseconds limit) {
    in6_addr v6{};
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
        ::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return std::vector<std::string>{host};
    }
    auto lookup = std::make_unique<Lookup>();
    lookup->host = host;
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* list[] = {&lookup->request};
    if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
        return Failure(fmt::format("cannot look up the host: {}", ::gai_strerror(rc)));
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>((limit - seconds).count()) * 1000000L};
    const gaicb* const waiting[] = {&lookup->request};
    ::gai_suspend(waiting, 1, &wait);
    int rc = ::gai_error(&lookup->request);
    if (rc == EAI_INPROGRESS) {
        if (::gai_cancel(&lookup->request) != EAI_CANCELED) {
            abandoned_lookups().push_back(std::move(lookup));
        }
        return Failure(fmt::format("the host was not looked up within {} ms", limit.count()));
    }
    if (rc != 0) return Failure(fmt::format("cannot look up the host: {}", ::gai_strerror(rc)));
    std::vector<std::string> addresses;
    for (addrinfo* a = lookup->request.ar_result; a != nullptr; a = a->ai_next) {
        std::string text = numeric_host(a->ai_addr, a->ai_addrlen);
        if (!text.empty()) addresses.push_back(std::move(text));
    }
    ::freeaddrinfo(lookup->request.ar_result);
    if (addresses.empty()) return Failure(std::string("the host has no address"));
    return addresses;
}

}  // namespace

struct RedisConnection::Reply {
    struct Free {
        void operator()(redisReply* reply) const { freeReplyObject(reply); }
    };
    std::unique_ptr<redisReply, Free> reply;

    redisReply* operator->() const { return reply.get(); }
    std::string_view text() const { return {reply->str, reply->len}; }
};

void RedisConnection::Free::operator()(redisContext* context) const {
    redisFree(context);
}

RedisConnection::RedisConnection(RedisConnection&&) noexcept = default;
RedisConnection& RedisConnection::operator=(RedisConnection&&) noexcept = default;
RedisConnection::~RedisConnection() = default;

std::expected<RedisConnection, std::string> RedisConnection::open(const RedisAddress& address,
                                                                  const RemoteTimeouts& timeouts) {
    auto addresses = resolve(address.host, timeouts.resolve);
    if (!addresses) return Failure(addresses.error());
    std::string why;
    for (const std::string& host : *addresses) {
        std::unique_ptr<redisContext, Free> context(
            redisConnectNonBlock(host.c_str(), address.port));
        if (!context) return Failure(std::string("out of memory"));
        if (context->err != 0) {
            why = fmt::format("cannot connect: {}", context->errstr);
            continue;
        }
        if (!wait_for(context->fd, POLLOUT, Clock::now() + timeouts.connect)) {
            why = fmt::format("no connection within {} ms", timeouts.connect.count());
            continue;
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(context->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error != 0) {
            why = fmt::format("cannot connect: {}", std::strerror(error));
            continue;
        }
        RedisConnection connection(std::move(context), timeouts);
        if (!address.password.empty()) {
            auto auth = address.user.empty()
                            ? connection.command({"AUTH", address.password})
                            : connection.command({"AUTH", address.user, address.password});
            if (!auth) return Failure(auth.error());
            if (auth.value()->type == REDIS_REPLY_ERROR) {
                return Failure(
                    fmt::format("authentication refused: {}", server_text(auth->text())));
            }
        }
        if (address.db != 0) {
            auto select = connection.command({"SELECT", std::to_string(address.db)});
            if (!select) return Failure(select.error());
            if (select.value()->type == REDIS_REPLY_ERROR) {
                return Failure(fmt::format("database {} refused: {}", address.db,
                                           server_text(select->text())));
            }
        }
        return connection;
    }
    return Failure(why);
}

std::expected<RedisConnection::Reply, std::string> RedisConnection::command(
    std::initializer_list<std::string_view> args, std::size_t reply_limit) {
    redisContext* c = context_.get();
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (std::string_view arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
        REDIS_OK) {
        return Failure(fmt::format("cannot send: {}", c->errstr));
    }
    const auto deadline = Clock::now() + timeouts_.operation;
    const auto timed_out = [&] {
        return Failure(fmt::format("no answer within {} ms", timeouts_.operation.count()));
    };
    // hiredis writes with write(): a server that closed the connection must cost an error, not
    // the process. The mask returns as it was as soon as the write is done.
    for (int done = 0; !done;) {
        int rc = REDIS_OK;
        {
            SigpipeBlocked no_sigpipe;
            rc = redisBufferWrite(c, &done);
        }
        if (rc != REDIS_OK) return Failure(fmt::format("connection lost: {}", c->errstr));
        if (!done && !wait_for(c->fd, POLLOUT, deadline)) return timed_out();
    }
    for (;;) {
        void* reply = nullptr;
        if (redisGetReplyFromReader(c, &reply) != REDIS_OK) {
            return Failure(fmt::format("the server's answer is not Redis: {}", c->errstr));
        }
        if (reply != nullptr)
            return Reply{std::unique_ptr<redisReply, Reply::Free>(static_cast<redisReply*>(reply))};
        // The reply's header and the bulk's line end ride on top of the value itself.
        if (c->reader->len - c->reader->pos > reply_limit + 64) {
            return Failure(std::string("the server's answer is larger than asked for"));
        }
        if (!wait_for(c->fd, POLLIN, deadline)) return timed_out();
        if (redisBufferRead(c) != REDIS_OK) {
            return Failure(fmt::format("connection lost: {}", c->errstr));
        }
    }
}

std::expected<std::uint64_t, std::string> RedisConnection::string_length(std::string_view key) {
    auto reply = command({"STRLEN", key});
    if (!reply) return Failure(reply.error());
    if (reply.value()->type == REDIS_REPLY_ERROR) {
        return Failure(fmt::format("STRLEN refused: {}", server_text(reply->text())));
    }
    if (reply.value()->type != REDIS_REPLY_INTEGER || reply.value()->integer < 0) {
        return Failure(std::string("STRLEN answered something other than a length"));
    }
    return static_cast<std::uint64_t>(reply.value()->integer);
}

std::expected<std::string, std::string> RedisConnection::read_prefix(std::string_view key,
                                                                     std::uint64_t size) {
    if (size == 0) return std::string();
    auto reply = command({"GETRANGE", key, "0", std::to_string(size - 1)}, size);
    if (!reply) return Failure(reply.error());
    if (reply.value()->type == REDIS_REPLY_ERROR) {
        return Failure(fmt::format("GETRANGE refused: {}", server_text(reply->text())));
    }
    if (reply.value()->type != REDIS_REPLY_STRING) {
        return Failure(std::string("GETRANGE answered something other than bytes"));
    }
    return std::string(reply->text());
}

std::expected<void, std::string> RedisConnection::set(std::string_view key,
                                                      std::string_view value) {
    auto reply = command({"SET", key, value});
    if (!reply) return Failure(reply.error());
    if (reply.value()->type == REDIS_REPLY_ERROR) {
        return Failure(fmt::format("SET refused: {}", server_text(reply->text())));
    }
    return {};
}

}  // namespace zor::elf
