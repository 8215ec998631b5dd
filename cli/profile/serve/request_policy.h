#pragma once
// The rules every request to profile-serve goes through before an answer is computed, and the
// names the server goes by: which Host headers name it, the token, the content security policy.
// No socket and no HTTP library here, so each rule is tested on its own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/profile/serve/answer.h"
#include "common/error.h"

namespace zor::cli {

// Whether a request's Host header names this server: bound to `address` (a numeric address as
// given on the command line) at `port`. A loopback address accepts 127.0.0.1, localhost and
// [::1]; a wildcard address any IP literal; another address only itself; never another name
// (no DNS rebinding), always with the port.
bool host_allowed(std::string_view host, std::string_view address, std::uint16_t port);

// Whether a numeric address reaches only this machine: 127.0.0.0/8, ::1 and the IPv4 loopback
// written as an IPv6 address (::ffff:127.0.0.1).
bool is_loopback_address(std::string_view address);

// What a browser on this machine opens for a server bound to `address`: the loopback address of
// the bound family for a wildcard address, the address itself otherwise; IPv6 in brackets.
std::string url_host(std::string_view address);

// Compares in time independent of where the texts differ.
bool token_matches(std::string_view given, std::string_view token);

// 128 bits from the system's random source, as 32 hexadecimal digits.
std::expected<std::string, Error> random_token();

// A request target split into its path and its query parameters, the token taken out.
struct RequestTarget {
    std::string path;
    ServeParams params;
};

// The target's path and parameters pair by pair as sent (a repeated pair stays repeated), when
// it carries `token` exactly once; nullopt when the token is missing, repeated or wrong.
std::optional<RequestTarget> authorised_target(std::string_view target, std::string_view token);

// The content security policy of every response: nothing external, the page's own inline
// scripts by their digest.
std::string content_security_policy(std::string_view page);

}  // namespace zor::cli
