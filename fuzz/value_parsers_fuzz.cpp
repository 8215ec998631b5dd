// Any text through the command line's value parsers: a value or a message, never a crash, and
// every accepted number reads back the same through the standard library's parser.
#include <charconv>
#include <cstdint>
#include <string_view>

#include "cli/value_parsers.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// What the digits mean by the standard parser, after the one optional "+".
bool same_number(std::string_view digits, unsigned radix, std::uint64_t value) {
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t expected = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expected,
                                     static_cast<int>(radix));
    return ec == std::errc() && end == digits.data() + digits.size() && expected == value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace zor::cli;

    if (auto v = parse_u32(text)) {
        bool hex = text.starts_with("0x");
        check(same_number(hex ? text.substr(2) : text, hex ? 16 : 10, *v));
    } else {
        check(!v.error().empty());
    }
    if (auto v = parse_decimal_u32(text)) check(same_number(text, 10, *v));
    if (auto v = parse_unsigned(text, 10, UINT64_MAX)) check(same_number(text, 10, *v));

    if (auto symbol = parse_symbol(text)) {
        check(text.find('=') == symbol->first.size());
    }
    if (auto named = parse_named_path(text)) {
        check(!named->first.empty() && !named->second.empty());
        check(named->first.size() + 1 + named->second.size() == text.size());
        check(named->first.find('=') == std::string_view::npos);
    }
    return 0;
}
