/*
 * Parses numeric addresses into one IpAddress shape with inet_pton and uses it to decide whether a
 * request is admitted: whether a Host header names the bound address and port, whether an address
 * is loopback, and which host a local browser should open. authorised_target splits a request
 * target and checks, through token_matches, that the token appears exactly once. random_token
 * reads getrandom and writes the result as hex. content_security_policy scans a page for inline
 * script bodies and lists a base64 SHA-256 digest for each. No function keeps state between calls.
 */
#include "cli/profile/serve/request_policy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/sha256.h"

namespace zor::cli {

namespace {

struct IpAddress {
    int family = 0;
    in6_addr bytes{};  // an IPv4 address in its first four bytes

    bool operator==(const IpAddress& other) const {
        return family == other.family && std::memcmp(&bytes, &other.bytes, sizeof bytes) == 0;
    }
};

// Tries IPv4 first, then IPv6. A name such as localhost, an empty text or a text with a port gives
// nullopt. The copy supplies the terminating NUL that inet_pton needs and a string_view lacks.
std::optional<IpAddress> ip_literal(std::string_view text) {
    const std::string s(text);
    IpAddress a;
    if (::inet_pton(AF_INET, s.c_str(), &a.bytes) == 1) {
        a.family = AF_INET;
        return a;
    }
    if (::inet_pton(AF_INET6, s.c_str(), &a.bytes) == 1) {
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

bool is_loopback(const IpAddress& a) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&a.bytes);
    if (a.family == AF_INET) return bytes[0] == 127;
    // An IPv4 loopback address in IPv6 form reaches no further than the address itself.
    return IN6_IS_ADDR_LOOPBACK(&a.bytes) || (IN6_IS_ADDR_V4MAPPED(&a.bytes) && bytes[12] == 127);
}

bool is_wildcard(const IpAddress& a) {
    if (a.family == AF_INET) {
        std::uint32_t word;
        std::memcpy(&word, &a.bytes, 4);
        return word == 0;
    }
    return IN6_IS_ADDR_UNSPECIFIED(&a.bytes);
}

// tolower gets each char as unsigned char, so a byte above 127 never reaches it as a negative
// value.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool is_loopback_address(std::string_view address) {
    const auto a = ip_literal(address);
    return a && is_loopback(*a);
}

std::string url_host(std::string_view address) {
    const auto a = ip_literal(address);
    const bool v6 = a && a->family == AF_INET6;
    std::string host(address);
    if (a && is_wildcard(*a)) host = v6 ? "::1" : "127.0.0.1";
    return v6 ? "[" + host + "]" : host;
}

bool host_allowed(std::string_view host, std::string_view address, std::uint16_t port) {
    const auto bound = ip_literal(address);
    // A bound address that is not a literal admits no Host at all.
    if (!bound) return false;
    // Split off the port: "[v6]:port" or "name-or-v4:port". A missing port is only the
    // default port of the scheme.
    std::string_view name;
    std::string_view port_text;
    bool bracketed = false;
    // [::1]:8123 gives the name ::1 and the port text 8123. Anything after ] other than a colon is
    // refused, so [::1]8123 fails.
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(1, close - 1);
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return false;
            port_text = rest.substr(1);
        }
        bracketed = true;
    } else {
        // Splits at the last colon. Without a colon, substr(0, npos) keeps the whole host as the
        // name. An unbracketed name that still holds a colon, such as ::1:8123, is refused.
        const std::size_t colon = host.rfind(':');
        name = host.substr(0, colon);
        if (colon != std::string_view::npos) port_text = host.substr(colon + 1);
        if (name.find(':') != std::string_view::npos) return false;
    }
    // An empty port text covers both a missing colon and a trailing one. Only the missing colon is
    // allowed, and only on port 80.
    if (port_text.empty()) {
        if (host.ends_with(':') || port != 80) return false;
    } else {
        // The port exactly as this server writes it: no sign, no leading zeros.
        if (port_text != std::to_string(port)) return false;
    }
    const auto literal = ip_literal(name);
    // An IPv6 literal must be bracketed, an IPv4 one must not.
    if (literal && (literal->family == AF_INET6) != bracketed) return false;
    // A bracketed name that is not an IPv6 literal, such as [localhost], is refused.
    if (!literal && bracketed) return false;
    if (is_wildcard(*bound)) return literal.has_value();
    if (is_loopback(*bound)) {
        if (!literal) return equals_ignoring_case(name, "localhost");
        return *literal == *bound || *literal == *ip_literal("127.0.0.1") ||
               *literal == *ip_literal("::1");
    }
    // Any other bind admits only a byte-equal literal of the same family.
    return literal && *literal == *bound;
}

bool token_matches(std::string_view given, std::string_view token) {
    // Every byte of the expected token is compared whatever the given text holds.
    unsigned char differ = given.size() == token.size() ? 0 : 1;
    // Positions past the end of the given text compare against 0, so the loop runs for the token's
    // length whatever was given.
    for (std::size_t i = 0; i < token.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        differ |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(token[i]));
    }
    return differ == 0;
}

namespace {

// Takes a 32-byte digest only. Ten full groups cover 30 bytes and the two left over are handled
// below, so the output is always 44 characters.
std::string base64(const Sha256Digest& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
    }
    // 32 bytes leave two: three characters and one pad.
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
    for (int shift : {18, 12, 6}) out += kAlphabet[(v >> shift) & 63];
    out += '=';
    return out;
}

}  // namespace

std::string content_security_policy(std::string_view page) {
    std::string scripts;
    std::size_t at = 0;
    // The digest covers only the text between the open tag's > and the next </script>, so
    // attributes never enter it. Scanning resumes at the close, and a missing > or close ends the
    // scan.
    while ((at = page.find("<script", at)) != std::string_view::npos) {
        const std::size_t open_end = page.find('>', at);
        const std::size_t close = page.find("</script>", open_end);
        if (open_end == std::string_view::npos || close == std::string_view::npos) break;
        // A digest that cannot be computed leaves that script out of the list.
        if (auto digest = sha256(page.substr(open_end + 1, close - open_end - 1)))
            scripts += " 'sha256-" + base64(*digest) + "'";
        at = close;
    }
    // With no script listed, script-src falls to 'none'.
    if (scripts.empty()) scripts = " 'none'";
    return "default-src 'none'; script-src" + scripts +
           "; style-src 'unsafe-inline'; connect-src 'self'; img-src 'none'; base-uri 'none'; "
           "form-action 'none'; frame-ancestors 'none'";
}

std::expected<std::string, Error> random_token() {
    std::uint8_t bytes[16];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for, so the loop continues from where it
    // stopped. EINTR retries, and any other error returns with errno wrapped.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(
                Error(OsError(errno)).context("cannot read the system's random source"));
        }
        got += static_cast<std::size_t>(n);
    }
    // Sixteen bytes at two lowercase hex digits each make the 32-character token.
    return fmt::format("{:02x}", fmt::join(bytes, ""));
}

std::optional<RequestTarget> authorised_target(std::string_view target, std::string_view token) {
    RequestTarget out;
    // The path is everything before the first ?, or the whole target when there is none.
    const std::size_t question = target.find('?');
    out.path = std::string(target.substr(0, question));
    std::size_t tokens = 0;
    bool token_ok = false;
    std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // A pair without = gets an empty value, so ?token counts as one token with an empty value
        // and fails the match.
        const std::size_t eq = pair.find('=');
        const std::string_view name = pair.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        // Only the exact lowercase name is taken. Token=... stays an ordinary parameter and leaves
        // the count at zero.
        if (name == "token") {
            ++tokens;
            token_ok = token_matches(value, token);
        } else {
            out.params.emplace_back(std::string(name), std::string(value));
        }
        // A final empty segment after the last & ends the loop without adding a pair, so token=X&&
        // keeps a single ("", "") pair.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    // Repeated tokens are refused even when each one matches.
    if (tokens != 1 || !token_ok) return std::nullopt;
    return out;
}

}  // namespace zor::cli
