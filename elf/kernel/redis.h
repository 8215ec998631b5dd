#pragma once
// The few Redis commands the remote kernel cache needs, each bounded in time as a whole: the
// socket is non-blocking and every wait is a poll against the operation's deadline, so a server
// that answers slowly, a byte at a time, or not at all costs one time-out, not a hung compile.
// Every wait also ends at the connection's overall deadline (the compile's remote budget).
// hiredis formats the commands and parses the replies; a reply of a kind none of these commands
// has (an array, a map, ...) is refused before hiredis allocates anything for it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "elf/kernel/cache_config.h"

struct redisContext;

namespace zor::elf {

// Why a command failed, fit for a log line: never a server's own text beyond its error code.
struct RedisError {
    std::string reason;
    // The server's error code ("WRONGTYPE", "NOAUTH", ...) when it refused the command; empty
    // when the failure was ours, the network's or the connection's.
    std::string code;
    // The connection went away (closed, reset): a fresh one may do better.
    bool lost = false;
};

// The code a server's error reply begins with ("WRONGPASS invalid ..." gives "WRONGPASS"), or
// "an error" when its first word is not an upper-case code: the rest of the text is the
// server's, and a hostile one could make it anything (the password it was sent, included).
std::string redis_error_code(std::string_view text);

class RedisConnection {
  public:
    using Clock = std::chrono::steady_clock;

    // Resolves the host, connects, authenticates and selects the database; each step within
    // its time-out and everything before `deadline`, which also bounds every later command
    // until limit() moves it. The error never holds the password.
    static std::expected<RedisConnection, RedisError> open(const RedisAddress& address,
                                                           const RemoteTimeouts& timeouts,
                                                           Clock::time_point deadline);

    RedisConnection(RedisConnection&&) noexcept;
    RedisConnection& operator=(RedisConnection&&) noexcept;
    ~RedisConnection();

    // Every command from now on ends by `deadline` at the latest.
    void limit(Clock::time_point deadline) { deadline_ = deadline; }
    // Whether the connection still looks usable: the server has neither closed it nor sent
    // anything unasked since the last reply.
    bool alive() const;

    // The length of the string value at `key`; 0 when there is none.
    std::expected<std::uint64_t, RedisError> string_length(std::string_view key);
    // The first `size` bytes of the value at `key`; a reply longer than that is refused while
    // it arrives.
    std::expected<std::string, RedisError> read_prefix(std::string_view key, std::uint64_t size);
    // SET key value.
    std::expected<void, RedisError> set(std::string_view key, std::string_view value);

  private:
    struct Free {
        void operator()(redisContext* context) const;
    };
    struct Reply;

    RedisConnection(std::unique_ptr<redisContext, Free> context, RemoteTimeouts timeouts,
                    Clock::time_point deadline)
        : context_(std::move(context)), timeouts_(timeouts), deadline_(deadline) {}
    // Sends one command and waits for its reply, which may not exceed `reply_limit` bytes.
    std::expected<Reply, RedisError> command(std::initializer_list<std::string_view> args,
                                             std::size_t reply_limit = 4096);
    // Waits for `events` until the command's deadline; the error says which deadline passed.
    std::expected<void, RedisError> wait(short events, Clock::time_point command_deadline) const;

    std::unique_ptr<redisContext, Free> context_;
    RemoteTimeouts timeouts_;
    Clock::time_point deadline_;
};

}  // namespace zor::elf
