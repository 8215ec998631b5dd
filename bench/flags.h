#pragma once
// The input generators' command lines: "--name VALUE" pairs, each name one the generator knows,
// each number a whole decimal that fits its variable.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace zor::bench {

struct Flag {
    std::string_view name;
    std::variant<std::string*, std::uint64_t*, std::uint32_t*> value;
};

namespace detail {

template <class T>
bool set_number(std::string_view text, T* out) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    *out = value;
    return true;
}

}  // namespace detail

// Sets the variable of each flag given; false, with the reason on standard error, for an
// unknown flag, a flag without its value or a value that is not a number of its type.
inline bool parse_flags(int argc, char** argv, std::initializer_list<Flag> flags) {
    for (int i = 1; i < argc; i += 2) {
        const std::string_view name = argv[i];
        const Flag* flag = nullptr;
        for (const auto& f : flags) {
            if (f.name == name) flag = &f;
        }
        if (flag == nullptr || i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s\n", argv[i],
                         flag == nullptr ? "unknown option" : "needs a value");
            return false;
        }
        const std::string_view text = argv[i + 1];
        const bool ok = std::visit(
            [&](auto* out) {
                if constexpr (std::is_same_v<decltype(out), std::string*>) {
                    *out = std::string(text);
                    return true;
                } else {
                    return detail::set_number(text, out);
                }
            },
            flag->value);
        if (!ok) {
            std::fprintf(stderr, "%s: not a number: %s\n", argv[i], argv[i + 1]);
            return false;
        }
    }
    return true;
}

}  // namespace zor::bench
