/*
 * Parses command-line option values into integers, addresses, percentages and name/value pairs,
 * returning either the value or the message a usage error shows. parse_unsigned is the shared
 * core. Every integer parser, the symbol's address and the parts of a percentage go through it,
 * each with its own radix and upper bound. The NAME=... parsers split at the first equals sign, so
 * any later ones stay in the second part.
 */
#include "cli/value_parsers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <limits>

namespace zor::cli {

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, unsigned radix,
                                                         std::uint64_t max) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    if (text.front() == '+') {
        text.remove_prefix(1);
        // A sign with nothing behind it is a bad digit, not an empty number.
        if (text.empty()) return std::unexpected("invalid digit found in string");
    }
    std::uint64_t value = 0;
    for (char c : text) {
        // Letters of either case count as digits 10 to 35. Any other character is given the value
        // radix, so the single range check below rejects it as an invalid digit.
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'z') {
            digit = static_cast<unsigned>(c - 'a') + 10;
        } else if (c >= 'A' && c <= 'Z') {
            digit = static_cast<unsigned>(c - 'A') + 10;
        } else {
            digit = radix;
        }
        if (digit >= radix) return std::unexpected("invalid digit found in string");
        // Checked before multiplying so that value never wraps. With max 4294967295 and value
        // 429496729, digit 5 gives 4294967290/10 = 429496729, which is accepted. Digit 6 gives
        // 429496728, so the number is too large.
        if (value > (max - digit) / radix) {
            return std::unexpected("number too large to fit in target type");
        }
        value = value * radix + digit;
    }
    return value;
}

std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
    unsigned radix = 10;
    // Only a lower-case "0x" switches to hexadecimal, so "0X" stays decimal and fails at the X.
    // The rest still goes through sign handling, so "0x+10" reads as 16, and "0x" alone leaves an
    // empty string.
    if (text.starts_with("0x")) {
        text.remove_prefix(2);
        radix = 16;
    }
    auto value = parse_unsigned(text, radix, std::numeric_limits<std::uint32_t>::max());
    if (!value) return std::unexpected(value.error());
    return static_cast<std::uint32_t>(*value);
}

std::expected<std::uint32_t, std::string> parse_decimal_u32(std::string_view text) {
    auto value = parse_unsigned(text, 10, std::numeric_limits<std::uint32_t>::max());
    if (!value) return std::unexpected(value.error());
    return static_cast<std::uint32_t>(*value);
}

std::expected<std::pair<std::string, std::uint32_t>, std::string> parse_symbol(
    std::string_view text) {
    // Splits at the first equals sign, and an empty name is accepted. A second '=' ends up in the
    // address, where it fails as an invalid digit.
    auto eq = text.find('=');
    if (eq == std::string_view::npos) return std::unexpected("expected NAME=ADDRESS");
    auto address = parse_u32(text.substr(eq + 1));
    if (!address) return std::unexpected(address.error());
    return std::pair{std::string(text.substr(0, eq)), *address};
}

std::expected<std::uint64_t, std::string> parse_decimal_u64(std::string_view text) {
    return parse_unsigned(text, 10, std::numeric_limits<std::uint64_t>::max());
}

std::expected<std::uint64_t, std::string> parse_percent(std::string_view text) {
    constexpr std::uint64_t kMillion = 1000000;
    constexpr std::size_t kDecimals = 6;
    const auto dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    // A leading '+' is refused here because parse_unsigned would accept one. A dot must have
    // digits on both sides.
    if (whole.empty() || whole.front() == '+' ||
        (dot != std::string_view::npos && (fraction.empty() || fraction.front() == '+'))) {
        return std::unexpected("expected a non-negative decimal such as 10 or 2.5");
    }
    if (fraction.size() > kDecimals) return std::unexpected("at most 6 decimals");
    // The whole part is bounded so that multiplying it by a million cannot wrap.
    auto units = parse_unsigned(whole, 10, std::numeric_limits<std::uint64_t>::max() / kMillion);
    if (!units) return std::unexpected(units.error());
    std::uint64_t millionths = 0;
    if (!fraction.empty()) {
        auto digits = parse_unsigned(fraction, 10, kMillion);
        if (!digits) return std::unexpected(digits.error());
        millionths = *digits;
        // Pads the fraction to six places: "2.5" reads 5, which is scaled by ten five times to
        // 500000, giving 2500000 in all.
        for (std::size_t i = fraction.size(); i < kDecimals; ++i) millionths *= 10;
    }
    return *units * kMillion + millionths;
}

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
    auto value = parse_unsigned(text, 10, 65535);
    if (!value) return std::unexpected(value.error());
    return static_cast<std::uint16_t>(*value);
}

std::expected<std::string, std::string> parse_ip_address(std::string_view text) {
    // Names are refused: what a name resolves to can change under a running server.
    const std::string address(text);
    // An in6_addr is large enough for either family's result. The copy into a std::string gives
    // inet_pton the terminated string it needs.
    in6_addr buffer{};
    if (::inet_pton(AF_INET, address.c_str(), &buffer) == 1 ||
        ::inet_pton(AF_INET6, address.c_str(), &buffer) == 1)
        return address;
    return std::unexpected("expected a numeric IPv4 or IPv6 address");
}

namespace {

// Split at the first "=", both parts non-empty; `form` is what the messages call it.
std::expected<std::pair<std::string, std::string>, std::string> parse_pair(std::string_view text,
                                                                           std::string_view form) {
    auto eq = text.find('=');
    if (eq == std::string_view::npos) return std::unexpected("expected " + std::string(form));
    auto name = text.substr(0, eq);
    auto rest = text.substr(eq + 1);
    if (name.empty() || rest.empty())
        return std::unexpected("expected non-empty " + std::string(form));
    return std::pair{std::string(name), std::string(rest)};
}

}  // namespace

std::expected<std::pair<std::string, std::string>, std::string> parse_named_path(
    std::string_view text) {
    return parse_pair(text, "NAME=PATH");
}

std::expected<std::pair<std::string, std::string>, std::string> parse_metadata(
    std::string_view text) {
    return parse_pair(text, "NAME=VALUE");
}

}  // namespace zor::cli
