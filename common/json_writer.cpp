#include "common/json_writer.h"

#include <cmath>
#include <cstdio>

#include "common/text.h"

namespace zor::json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

}  // namespace

void append_string(std::string& out, std::string_view s, Strings strings) {
    const bool script_safe = strings == Strings::ScriptSafe;
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the pending run of bytes written as they are
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
            !(script_safe && (c == '<' || c == '>' || c == '&'))) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const text::Utf8Sequence seq = text::decode_utf8(s.substr(i));
            i += seq.length;
            if (seq.status == text::Utf8Sequence::Status::Valid) continue;
            out.append(s.data() + run, i - seq.length - run);
            out += kReplacement;
            run = i;
            continue;
        }
        out.append(s.data() + run, i - run);
        run = ++i;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:  // the other control characters, and <, > and & when script-safe
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

std::string string_text(std::string_view s, Strings strings) {
    std::string out;
    append_string(out, s, strings);
    return out;
}

void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The shortest digits that read back, as d.ddde±x; where the point goes is decided below.
    // (The plain shortest form would pick whichever text is shorter and write 100000.0 as
    // 1e+05.)
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits(1, sci.front());
    if (e > 1) digits.append(sci.substr(2, e - 2));
    int exponent = 0;
    std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exponent);
    if (sci[e + 1] == '-') exponent = -exponent;

    // Plain notation while the point falls within 15 digits of the first one or up to four
    // zeros after it; exponent notation (at least two exponent digits) beyond that.
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // the point's place after the first n digits
    if (k <= n && n <= 15) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= 15) {
        out.append(digits, 0, static_cast<std::size_t>(n));
        out += '.';
        out.append(digits, static_cast<std::size_t>(n));
    } else if (-4 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits.front();
        if (k > 1) {
            out += '.';
            out.append(digits, 1);
        }
        char exp[8];
        int written = std::snprintf(exp, sizeof exp, "e%c%02d", n - 1 < 0 ? '-' : '+',
                                    n - 1 < 0 ? 1 - n : n - 1);
        out.append(exp, static_cast<std::size_t>(written));
    }
}

std::string double_text(double value) {
    std::string out;
    append_double(out, value);
    return out;
}

}  // namespace zor::json
