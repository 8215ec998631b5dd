/*
 * Turns the remote-cache environment variables into a RemoteConfig. parse_redis_address splits the
 * address starting from the right. The last "@" separates the percent-decoded user and password
 * from the authority, and the first "/" after it separates HOST[:PORT] from the database number;
 * each piece is checked before it is stored in a RedisAddress. Every failure reason is a fixed
 * phrase, so a refused value, which may hold a password, is never echoed.
 * remote_config_from_environment reads the address first, so with no address the mode and
 * namespace are not examined.
 */
#include "elf/kernel/cache_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "common/text.h"

namespace zor::elf {

namespace {

using Parsed = std::expected<RedisAddress, std::string>;

constexpr std::string_view kScheme = "redis://";

// Wraps a fixed reason; every caller in this file passes a literal phrase, never a piece of the
// input.
std::unexpected<std::string> bad(std::string_view why) {
    return std::unexpected(std::string(why));
}

// Returns 0 to 15 for a hexadecimal digit in either case, and -1 for anything else; ipv6_char
// relies on the same test.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes decoded; a "%" not followed by two hexadecimal digits is refused.
std::optional<std::string> percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Two characters must follow the "%". With "%4" at the end of the text, i + 2 equals the
        // size and the text is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // Example: "%40" gives 4*16+0 = 64, the "@" character; "%3A" gives 58, the ":" character.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

template <class T>
std::optional<T> decimal(std::string_view text) {
    T value{};
    // Input is capped at 10 characters. from_chars refuses a sign, a leading "+" and any value
    // beyond T's range, and the end check refuses trailing text such as "1/2".
    if (text.empty() || text.size() > 10) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// No "/", "?", "@" or space is allowed, so anything left over from a malformed address fails here.
bool host_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// Only hexadecimal digits, ":" and "." are allowed; the arrangement of the groups is not checked.
bool ipv6_char(char c) {
    return hex_value(c) >= 0 || c == ':' || c == '.';
}

// USER:PASSWORD or :PASSWORD, before the last "@".
std::optional<std::string> parse_userinfo(std::string_view info, RedisAddress& address) {
    // The first ":" splits the two parts, so a raw ":" can sit in the password but not in the
    // user; an encoded "%3A" puts a ":" in the user.
    auto colon = info.find(':');
    if (colon == std::string_view::npos) {
        return "a user needs a password (USER:PASSWORD@ or :PASSWORD@)";
    }
    auto user = percent_decoded(info.substr(0, colon));
    auto password = percent_decoded(info.substr(colon + 1));
    if (!user || !password)
        return "a \"%\" in the user or password is not followed by two "
               "hexadecimal digits";
    // An empty user is allowed and means the default user; an empty password is not allowed.
    if (password->empty()) return "the password is empty";
    address.user = std::move(*user);
    address.password = std::move(*password);
    return std::nullopt;
}

// HOST[:PORT] or [IPV6][:PORT].
std::optional<std::string> parse_host_port(std::string_view authority, RedisAddress& address) {
    std::string_view host, port;
    bool has_port = false;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return "an IPv6 address has no closing \"]\"";
        // The brackets are dropped here, and display() adds them back for any host that contains
        // ":".
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return "something follows the IPv6 address";
        // Anything after "]" must start with ":"; "[::1]" on its own keeps the default port.
        if (!rest.empty()) has_port = true, port = rest.substr(1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), ipv6_char)) {
            return "the IPv6 address is not one";
        }
    } else {
        auto colon = authority.find(':');
        // With no colon, substr(0, npos) keeps the whole authority as the host.
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) has_port = true, port = authority.substr(colon + 1);
        if (host.empty()) return "the host is missing";
        if (!std::all_of(host.begin(), host.end(), host_name_char)) {
            return "the host is not a name or an address";
        }
    }
    address.host = std::string(host);
    if (has_port) {
        auto number = decimal<std::uint32_t>(port);
        // A port that is present but empty, as in "h:", fails the decimal parse and is refused
        // rather than defaulted.
        if (!number || *number == 0 || *number > 65535) {
            return "the port is not a number from 1 to 65535";
        }
        address.port = static_cast<std::uint16_t>(*number);
    }
    return std::nullopt;
}

}  // namespace

std::string RedisAddress::display() const {
    // A host containing ":" is shown in brackets so the port stays readable; the user is escaped
    // and the password is left out.
    std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::string who = user.empty() ? std::string() : text::escaped(user) + "@";
    return fmt::format("redis://{}{}:{}/{}", who, shown_host, port, db);
}

Parsed parse_redis_address(std::string_view text) {
    if (text.starts_with("rediss://")) {
        return bad(
            "rediss:// asks for TLS, which this build's Redis client (hiredis 0.14) "
            "does not have; the address is refused rather than used without encryption");
    }
    if (!text.starts_with(kScheme)) return bad("the address does not begin with redis://");
    std::string_view rest = text.substr(kScheme.size());
    RedisAddress address;
    // The password may hold a "/" or an "@": the last "@" ends it.
    auto at = rest.rfind('@');
    if (at != std::string_view::npos) {
        if (auto why = parse_userinfo(rest.substr(0, at), address)) return bad(*why);
        rest = rest.substr(at + 1);
    }
    // Only the first "/" after the "@" counts, so a database part holding another "/" reaches
    // decimal and is refused.
    auto slash = rest.find('/');
    if (auto why = parse_host_port(rest.substr(0, slash), address)) return bad(*why);
    if (slash != std::string_view::npos) {
        std::string_view db = rest.substr(slash + 1);
        if (!db.empty()) {
            auto number = decimal<std::uint32_t>(db);
            // Database numbers above 0x7fffffff are refused along with non-numbers.
            if (!number || *number > 0x7fffffff) return bad("the database is not a number");
            address.db = *number;
        }
    }
    return address;
}

std::optional<RemoteMode> parse_remote_mode(std::string_view text) {
    if (text == "read-write") return RemoteMode::ReadWrite;
    if (text == "read-only") return RemoteMode::ReadOnly;
    return std::nullopt;
}

std::expected<std::optional<RemoteConfig>, ElfError> remote_config_from_environment() {
    const char* address = std::getenv(std::string(kRemoteVariable).c_str());
    // An unset address means no remote level at all, whatever the mode or namespace says.
    if (address == nullptr) return std::nullopt;
    auto parsed = parse_redis_address(address);
    if (!parsed) {
        // The message names the variable and gives the fixed reason, but not the value.
        return std::unexpected(ElfError::config(
            fmt::format("{} is not a usable redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] address: {}",
                        kRemoteVariable, parsed.error())));
    }
    RemoteConfig config{std::move(*parsed)};
    // An unset mode keeps ReadWrite; a value that is set but unknown, even an empty one, is an
    // error.
    if (const char* mode = std::getenv(std::string(kRemoteModeVariable).c_str())) {
        auto chosen = parse_remote_mode(mode);
        if (!chosen) {
            return std::unexpected(
                ElfError::config(fmt::format("{} is \"{}\"; it must be read-write or read-only",
                                             kRemoteModeVariable, text::escaped(mode))));
        }
        config.mode = *chosen;
    }
    // The namespace is taken verbatim; an empty value behaves the same as an unset one.
    if (const char* name_space = std::getenv(std::string(kRemoteNamespaceVariable).c_str())) {
        config.name_space = name_space;
    }
    return config;
}

}  // namespace zor::elf
