#pragma once
// Where the shared (remote) level of the kernel cache lives, from the environment:
//   ZOR_KERNEL_CACHE_REMOTE=redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]
//   ZOR_KERNEL_CACHE_REMOTE_MODE=read-write (default) | read-only
//   ZOR_KERNEL_CACHE_REMOTE_NAMESPACE=any text that partitions the entries (part of every key)

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "elf/elf_error.h"

namespace zor::elf {

inline constexpr std::string_view kRemoteVariable = "ZOR_KERNEL_CACHE_REMOTE";
inline constexpr std::string_view kRemoteModeVariable = "ZOR_KERNEL_CACHE_REMOTE_MODE";
inline constexpr std::string_view kRemoteNamespaceVariable = "ZOR_KERNEL_CACHE_REMOTE_NAMESPACE";

struct RedisAddress {
    std::string user;      // empty: the default user (AUTH with the password alone)
    std::string password;  // empty: no AUTH
    std::string host;      // a name, an IPv4 address or an IPv6 address without brackets
    std::uint16_t port = 6379;
    std::uint32_t db = 0;

    // The address as it may be shown: never the password.
    std::string display() const;
};

// Parses a redis:// address. User and password may be percent-encoded (%40 for "@"). The
// message on failure says what is wrong without repeating any part of the value, which may
// hold a password.
std::expected<RedisAddress, std::string> parse_redis_address(std::string_view text);

enum class RemoteMode { ReadWrite, ReadOnly };

// "read-write" or "read-only", nothing else.
std::optional<RemoteMode> parse_remote_mode(std::string_view text);

// How long the remote may hold a compile up, at most, before it is given up for the run.
struct RemoteTimeouts {
    std::chrono::milliseconds resolve{1000};    // the host name to an address
    std::chrono::milliseconds connect{200};     // the TCP connection
    std::chrono::milliseconds operation{2000};  // each command, sent and answered
    // All of one compile's remote work together (resolving, connecting and commands; not the
    // compile between the look-up and the store): past it the remote is left alone.
    std::chrono::milliseconds budget{3000};
};

struct RemoteConfig {
    RedisAddress address;
    RemoteMode mode = RemoteMode::ReadWrite;
    RemoteTimeouts timeouts;
    // What a team sets to keep entries apart that the key cannot tell apart (the revision of
    // the headers its kernels include, say); empty when unset.
    std::string name_space;
};

// The remote level as the environment sets it: nothing when ZOR_KERNEL_CACHE_REMOTE is unset;
// Config naming the variable when a value cannot be used.
std::expected<std::optional<RemoteConfig>, ElfError> remote_config_from_environment();

}  // namespace zor::elf
