#pragma once
// The few Redis commands the remote kernel cache needs, each bounded in time as a whole: the
// socket is non-blocking and every wait is a poll against the operation's deadline, so a server
// that answers slowly, a byte at a time, or not at all costs one time-out, not a hung compile.
// hiredis formats the commands and parses the replies.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "elf/kernel/cache_config.h"

struct redisContext;

namespace zor::elf {

class RedisConnection {
  public:
    // Resolves the host, connects, authenticates and selects the database; each step within
    // its time-out. The error is a reason fit for a log line (never the password).
    static std::expected<RedisConnection, std::string> open(const RedisAddress& address,
                                                            const RemoteTimeouts& timeouts);

    RedisConnection(RedisConnection&&) noexcept;
    RedisConnection& operator=(RedisConnection&&) noexcept;
    ~RedisConnection();

    // The length of the string value at `key`; 0 when there is none.
    std::expected<std::uint64_t, std::string> string_length(std::string_view key);
    // The first `size` bytes of the value at `key`; a reply longer than that is refused while
    // it arrives.
    std::expected<std::string, std::string> read_prefix(std::string_view key, std::uint64_t size);
    // SET key value.
    std::expected<void, std::string> set(std::string_view key, std::string_view value);

  private:
    struct Free {
        void operator()(redisContext* context) const;
    };
    struct Reply;

    RedisConnection(std::unique_ptr<redisContext, Free> context, RemoteTimeouts timeouts)
        : context_(std::move(context)), timeouts_(timeouts) {}
    // Sends one command and waits for its reply, which may not exceed `reply_limit` bytes.
    std::expected<Reply, std::string> command(std::initializer_list<std::string_view> args,
                                              std::size_t reply_limit = 4096);

    std::unique_ptr<redisContext, Free> context_;
    RemoteTimeouts timeouts_;
};

}  // namespace zor::elf
