/*
 * Implements RedisConnection over a non-blocking hiredis context. open resolves the host (a
 * literal as is, a name through getaddrinfo_a within a bound) and tries each address in order. For
 * each it waits for the connect and checks SO_ERROR, then sends AUTH and SELECT as configured.
 * command() formats the arguments into hiredis's buffer, flushes it with SIGPIPE blocked, and
 * reads the reply. While reading it rejects a bad first byte before parsing and a buffered answer
 * larger than the caller allows. Every wait goes through wait(), which polls until the earlier of
 * the command deadline and the connection's deadline_. The typed helpers turn replies into values,
 * and a refusal carries only the server's code.
 */
#include "elf/kernel/redis.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/sigpipe.h"

namespace zor::elf {

namespace {

using Clock = std::chrono::steady_clock;
using Failure = std::unexpected<RedisError>;

// The code stays empty: these failures are never a server's refusal.
Failure failure(std::string reason, bool lost = false) {
    return Failure(RedisError{std::move(reason), {}, lost});
}

// Waits until `fd` is ready for `events` or the deadline passes (false).
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Rounded up, so 0.3 ms left polls for 1 ms instead of ending the wait early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        // Any revents counts, error and hang-up included; the following write, read or SO_ERROR
        // check reports the failure.
        if (n > 0) return true;
        // After EINTR or a poll that timed out, the loop recomputes what is left, and the check
        // above ends it at the deadline.
        if (n < 0 && errno != EINTR) return false;
    }
}

// Kept together on the heap because the request points into host and hints, which must not move
// while the asynchronous lookup runs.
struct Lookup {
    std::string host;
    addrinfo hints{};
    gaicb request{};
};

// Lookups that outlived their time-out and could not be cancelled: the resolver thread may
// still write into them at any time, exit included, so they are never freed (the list itself
// is never destroyed either).
void abandon(std::unique_ptr<Lookup> lookup) {
    static auto* const abandoned = new std::vector<std::unique_ptr<Lookup>>();
    abandoned->push_back(std::move(lookup));
}

std::string numeric_host(const sockaddr* address, socklen_t size) {
    // INET6_ADDRSTRLEN is large enough for IPv4 text as well.
    char text[INET6_ADDRSTRLEN] = {};
    if (::getnameinfo(address, size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
        return {};
    }
    return text;
}

// The host's addresses as numeric text. A literal address is taken as it is; a name is looked
// up asynchronously, so that a slow resolver costs at most `limit`.
std::expected<std::vector<std::string>, RedisError> resolve(const std::string& host,
                                                            std::chrono::milliseconds limit) {
    in6_addr v6{};
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
        ::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        // A literal needs no lookup and no time, so it is accepted even when the limit is zero.
        return std::vector<std::string>{host};
    }
    // With no time left, no lookup is started that could never be waited for.
    if (limit.count() <= 0) return failure("no time was left to look up the host");
    auto lookup = std::make_unique<Lookup>();
    lookup->host = host;
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* list[] = {&lookup->request};
    if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
        return failure(fmt::format("cannot look up the host: {}", ::gai_strerror(rc)));
    }
    // For example, 1500 ms gives a timespec of 1 s and 500000000 ns.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>((limit - seconds).count()) * 1000000L};
    const gaicb* const waiting[] = {&lookup->request};
    ::gai_suspend(waiting, 1, &wait);
    // The result of gai_suspend is not checked: gai_error reports completion, failure or a lookup
    // still running.
    int rc = ::gai_error(&lookup->request);
    if (rc == EAI_INPROGRESS) {
        // After a cancel the resolver no longer touches the lookup, and it is freed on return. Any
        // other answer hands it to abandon.
        if (::gai_cancel(&lookup->request) != EAI_CANCELED) abandon(std::move(lookup));
        return failure(fmt::format("the host was not looked up within {} ms", limit.count()));
    }
    if (rc != 0) return failure(fmt::format("cannot look up the host: {}", ::gai_strerror(rc)));
    std::vector<std::string> addresses;
    // The order is the resolver's, and open tries the addresses in that order. Entries that
    // getnameinfo cannot format are skipped.
    for (addrinfo* a = lookup->request.ar_result; a != nullptr; a = a->ai_next) {
        std::string text = numeric_host(a->ai_addr, a->ai_addrlen);
        if (!text.empty()) addresses.push_back(std::move(text));
    }
    ::freeaddrinfo(lookup->request.ar_result);
    if (addresses.empty()) return failure("the host has no address");
    return addresses;
}

// The kinds of reply AUTH, SELECT, STRLEN, GETRANGE and SET can have: a simple string, an
// error, an integer, a bulk string. Anything else is named, and refused before hiredis reads
// further: an array announced with 2^31 elements is allocated at once, and freed slowly.
const char* unexpected_kind(char type) {
    // The switch is on the type byte that starts every reply.
    switch (type) {
        case '+':
        case '-':
        case ':':
        case '$':
            return nullptr;
        case '*':
            return "an array";
        case '%':
            return "a map";
        case '~':
            return "a set";
        case '>':
            return "a push message";
        case '|':
            return "attributes";
        default:
            return "something that is not Redis";
    }
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    // Negative time left is clamped to zero, so resolve refuses a deadline that has already
    // passed.
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

std::string redis_error_code(std::string_view text) {
    // With no space, find gives npos and the whole text is the word. A tab is not a separator, so
    // "ERR\tpw-secret" fails the check below.
    std::string_view word = text.substr(0, text.find(' '));
    // A code is 2 to 32 characters of A–Z, 0–9 and '_', beginning with a letter. "E" is too short,
    // 40 letters are too long, and "1ERR" starts with a digit.
    const bool code =
        word.size() >= 2 && word.size() <= 32 &&
        std::all_of(
            word.begin(), word.end(),
            [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }) &&
        word[0] >= 'A' && word[0] <= 'Z';
    return code ? std::string(word) : std::string("an error");
}

struct RedisConnection::Reply {
    struct Free {
        void operator()(redisReply* reply) const { freeReplyObject(reply); }
    };
    std::unique_ptr<redisReply, Free> reply;

    redisReply* operator->() const { return reply.get(); }
    // The view points into the reply, so callers copy it before the Reply is destroyed.
    std::string_view text() const { return {reply->str, reply->len}; }
    // The error for a refused command: its name and the server's code, nothing more.
    Failure refused(std::string_view what) const {
        std::string code = redis_error_code(text());
        return Failure(RedisError{fmt::format("{} refused: {}", what, code), code, false});
    }
};

void RedisConnection::Free::operator()(redisContext* context) const {
    redisFree(context);
}

RedisConnection::RedisConnection(RedisConnection&&) noexcept = default;
RedisConnection& RedisConnection::operator=(RedisConnection&&) noexcept = default;
RedisConnection::~RedisConnection() = default;

std::expected<RedisConnection, RedisError> RedisConnection::open(const RedisAddress& address,
                                                                 const RemoteTimeouts& timeouts,
                                                                 Clock::time_point deadline) {
    // The lookup gets the smaller of its own time-out and what the overall deadline leaves.
    auto addresses = resolve(address.host, std::min(timeouts.resolve, left_until(deadline)));
    if (!addresses) return Failure(addresses.error());
    // This holds the last address's failure, which is returned when none connects. resolve never
    // returns an empty list, so it is set.
    RedisError why;
    for (const std::string& host : *addresses) {
        std::unique_ptr<redisContext, Free> context(
            redisConnectNonBlock(host.c_str(), address.port));
        if (!context) return failure("out of memory");
        if (context->err != 0) {
            why = RedisError{fmt::format("cannot connect: {}", context->errstr)};
            continue;
        }
        // The connection is built before it is proven usable so that wait() applies deadline_ to
        // the connect as well.
        RedisConnection connection(std::move(context), timeouts, deadline);
        // Writability means the connect finished, with or without success; SO_ERROR below says
        // which.
        if (auto ready = connection.wait(POLLOUT, Clock::now() + timeouts.connect); !ready) {
            why = ready.error();
            // The operation time-out's wording is replaced, since the connect time-out was the
            // bound here; a budget message is kept.
            if (why.reason.starts_with("no answer")) {
                why.reason = fmt::format("no connection within {} ms", timeouts.connect.count());
            }
            // Past the overall deadline no further address could get any time.
            if (Clock::now() >= deadline) break;
            continue;
        }
        int error = 0;
        socklen_t size = sizeof error;
        const int fd = connection.context_->fd;
        // If getsockopt itself fails, its errno is taken as the connect error.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error != 0) {
            why = RedisError{fmt::format("cannot connect: {}", std::strerror(error))};
            continue;
        }
        if (!address.password.empty()) {
            // With an empty user the one-argument AUTH form is used.
            auto auth = address.user.empty()
                            ? connection.command({"AUTH", address.password})
                            : connection.command({"AUTH", address.user, address.password});
            // Failures of AUTH or SELECT end open at once; the remaining addresses are not tried.
            if (!auth) return Failure(auth.error());
            if (auth.value()->type == REDIS_REPLY_ERROR) return auth->refused("authentication");
        }
        // Database 0 needs no SELECT.
        if (address.db != 0) {
            auto select = connection.command({"SELECT", std::to_string(address.db)});
            if (!select) return Failure(select.error());
            if (select.value()->type == REDIS_REPLY_ERROR) {
                return select->refused(fmt::format("database {}", address.db));
            }
        }
        return connection;
    }
    return Failure(why);
}

bool RedisConnection::alive() const {
    pollfd p{context_->fd, POLLIN | POLLRDHUP, 0};
    int n = ::poll(&p, 1, 0);
    // Only "nothing pending" counts as alive: unasked data, a hang-up, an error or a failed poll
    // all give false.
    return n == 0;
}

std::expected<void, RedisError> RedisConnection::wait(short events,
                                                      Clock::time_point command_deadline) const {
    // This is decided before the wait so that the error can name the deadline that ended it. When
    // both are equal, the operation's message is used.
    const bool budget_first = deadline_ < command_deadline;
    if (wait_for(context_->fd, events, std::min(command_deadline, deadline_))) return {};
    if (budget_first) {
        return failure(fmt::format("the remote's time budget of {} ms for this compile ran out",
                                   timeouts_.budget.count()));
    }
    return failure(fmt::format("no answer within {} ms", timeouts_.operation.count()));
}

std::expected<RedisConnection::Reply, RedisError> RedisConnection::command(
    std::initializer_list<std::string_view> args, std::size_t reply_limit) {
    redisContext* c = context_.get();
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (std::string_view arg : args) {
        // Pointer and length pairs carry each argument, so values need no terminating NUL and may
        // hold any bytes.
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    // Appending only formats the command into hiredis's output buffer; nothing is sent yet.
    if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
        REDIS_OK) {
        return failure("cannot send the command");
    }
    // One deadline covers both sending the command and reading its reply.
    const auto deadline = Clock::now() + timeouts_.operation;
    // hiredis writes with write(): a server that closed the connection must cost an error, not
    // the process. The mask returns as it was as soon as the write is done.
    for (int done = 0; !done;) {
        int rc = REDIS_OK;
        {
            SigpipeBlocked no_sigpipe;
            rc = redisBufferWrite(c, &done);
        }
        if (rc != REDIS_OK) return failure(fmt::format("connection lost: {}", c->errstr), true);
        // Not done means the socket's send buffer is full, so the loop waits until it is writable.
        if (!done) {
            if (auto ready = wait(POLLOUT, deadline); !ready) return Failure(ready.error());
        }
    }
    for (;;) {
        // A reply's kind is its first byte; it is looked at before hiredis parses the reply
        // (nothing of it is taken yet while no read task is open).
        redisReader* r = c->reader;
        // For "*2\r\n*2147483647\r\n" the outer '*' is refused here. After an accepted '$' header,
        // ridx is no longer -1, so the following bytes are not checked this way.
        if (r->ridx == -1 && r->pos < r->len) {
            if (const char* kind = unexpected_kind(r->buf[r->pos])) {
                return failure(fmt::format("the server answered with {}", kind));
            }
        }
        void* reply = nullptr;
        if (redisGetReplyFromReader(c, &reply) != REDIS_OK) {
            return failure("the server's answer is not Redis");
        }
        if (reply != nullptr)
            return Reply{std::unique_ptr<redisReply, Reply::Free>(static_cast<redisReply*>(reply))};
        // The reply's header and the bulk's line end ride on top of the value itself.
        if (r->len - r->pos > reply_limit + 64) {
            return failure("the server's answer is larger than asked for");
        }
        // Each read waits against the same command deadline, so a server sending a byte at a time
        // still ends by it.
        if (auto ready = wait(POLLIN, deadline); !ready) return Failure(ready.error());
        // A read error or end of stream marks the connection as lost.
        if (redisBufferRead(c) != REDIS_OK) {
            return failure(fmt::format("connection lost: {}", c->errstr), true);
        }
    }
}

std::expected<std::uint64_t, RedisError> RedisConnection::string_length(std::string_view key) {
    auto reply = command({"STRLEN", key});
    if (!reply) return Failure(reply.error());
    if (reply.value()->type == REDIS_REPLY_ERROR) return reply->refused("STRLEN");
    // A negative integer is rejected before the cast to an unsigned value.
    if (reply.value()->type != REDIS_REPLY_INTEGER || reply.value()->integer < 0) {
        return failure("STRLEN answered something other than a length");
    }
    return static_cast<std::uint64_t>(reply.value()->integer);
}

std::expected<std::string, RedisError> RedisConnection::read_prefix(std::string_view key,
                                                                    std::uint64_t size) {
    // This also avoids size - 1 wrapping around for an unsigned zero.
    if (size == 0) return std::string();
    // For size 10 this sends GETRANGE key 0 9, and the reply may carry 10 bytes plus the 64
    // allowed for framing.
    auto reply = command({"GETRANGE", key, "0", std::to_string(size - 1)}, size);
    if (!reply) return Failure(reply.error());
    if (reply.value()->type == REDIS_REPLY_ERROR) return reply->refused("GETRANGE");
    if (reply.value()->type != REDIS_REPLY_STRING) {
        return failure("GETRANGE answered something other than bytes");
    }
    // Copied out before the reply object is freed.
    return std::string(reply->text());
}

std::expected<void, RedisError> RedisConnection::set(std::string_view key, std::string_view value) {
    auto reply = command({"SET", key, value});
    if (!reply) return Failure(reply.error());
    if (reply.value()->type == REDIS_REPLY_ERROR) return reply->refused("SET");
    // Any reply other than an error counts as stored.
    return {};
}

}  // namespace zor::elf
