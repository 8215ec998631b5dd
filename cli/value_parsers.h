#pragma once
// Parsers for option values. Each returns the value or the message the usage error shows.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zor::cli {

// An unsigned integer in `radix` that must fit in `max`, with one optional leading "+".
// Messages: "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, unsigned radix,
                                                         std::uint64_t max);

// Decimal, or hexadecimal behind a lower-case "0x".
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text);

// Decimal only, 0 to 4294967295.
std::expected<std::uint32_t, std::string> parse_decimal_u32(std::string_view text);

// Decimal only, 0 to 18446744073709551615.
std::expected<std::uint64_t, std::string> parse_decimal_u64(std::string_view text);

// "NAME=ADDRESS", the address as parse_u32 reads it; the name may be empty.
std::expected<std::pair<std::string, std::uint32_t>, std::string> parse_symbol(
    std::string_view text);

// "NAME=PATH" with both parts non-empty; the path may itself contain "=".
std::expected<std::pair<std::string, std::string>, std::string> parse_named_path(
    std::string_view text);

// A TCP port in decimal, 0 to 65535.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text);

// A numeric IPv4 or IPv6 address (no host name, no brackets), as given.
std::expected<std::string, std::string> parse_ip_address(std::string_view text);

// A non-negative decimal percentage with at most six decimals ("10", "2.5"), in millionths of a
// percent.
std::expected<std::uint64_t, std::string> parse_percent(std::string_view text);

// "NAME=VALUE" with both parts non-empty; the value may itself contain "=".
std::expected<std::pair<std::string, std::string>, std::string> parse_metadata(
    std::string_view text);

}  // namespace zor::cli
