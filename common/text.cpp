#include "common/text.h"

#include <utf8proc.h>

#include <cstdio>

namespace zor::text {

namespace {

// Space is the only separator let through; other Zs, line and paragraph separators, and the
// control, format, surrogate, private-use and unassigned categories are not printable.
bool printable(utf8proc_int32_t cp) {
    if (cp == ' ') return true;
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_CN:  // unassigned
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            return false;
        default:
            return true;
    }
}

bool grapheme_extend(utf8proc_int32_t cp) {
    // utf8proc classes grapheme extenders (Mn, Me and the Other_Grapheme_Extend characters)
    // as UTF8PROC_BOUNDCLASS_EXTEND, together with the emoji skin-tone modifiers. Those are
    // modifier symbols (Sk), not combining marks, and print as they are; no grapheme extender
    // is an Sk character.
    const auto* property = utf8proc_get_property(cp);
    return property->boundclass == UTF8PROC_BOUNDCLASS_EXTEND &&
           property->category != UTF8PROC_CATEGORY_SK;
}

void append_code_point_escape(std::string& out, std::uint32_t cp) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    out.append(buf, static_cast<std::size_t>(n));
}

void append_escapes(std::string& out, std::string_view name, bool in_quotes) {
    while (!name.empty()) {
        const Utf8Sequence seq = decode_utf8(name);
        if (seq.status != Utf8Sequence::Status::Valid) {
            // One replacement per byte, not per ill-formed sequence: the escaped form shows how
            // many bytes were not text.
            append_code_point_escape(out, 0xfffd);
            name.remove_prefix(1);
            continue;
        }
        const auto cp = static_cast<utf8proc_int32_t>(seq.code_point);
        switch (cp) {
            case '"':
                if (in_quotes) {
                    out += "\\\"";
                } else {
                    out += '"';
                }
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (grapheme_extend(cp) || !printable(cp)) {
                    append_code_point_escape(out, static_cast<std::uint32_t>(cp));
                } else {
                    // Copies the sequence's own bytes; since only shortest forms decode as valid,
                    // this equals re-encoding the code point.
                    out.append(name.substr(0, seq.length));
                }
        }
        name.remove_prefix(seq.length);
    }
}

}  // namespace

// Example: "\xE2\x82x" has lead E2, so length 3 and payload 2; 0x82 lies in 80..BF, so cp becomes
// 0x82; 'x' is below 0x80, giving BadContinuation with length 2, the bytes of the good start.
Utf8Sequence decode_utf8(std::string_view bytes) {
    using Status = Utf8Sequence::Status;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // byte(0) reads bytes[0] unchecked, so `bytes` must not be empty.
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {Status::Valid, 1, lead};
    // The well-formed sequences: the lead byte gives the length and the payload bits, and
    // the range of the second byte rules out overlong forms, surrogates and anything past
    // U+10FFFF; later bytes are plain continuations.
    std::size_t length = 0;
    char32_t cp = 0;
    // The default continuation range is 80..BF, and only the second byte narrows it: E0 needs A0
    // or more (no overlong three-byte form), ED at most 9F (no surrogates), F0 at least 90 (no
    // overlong four-byte form) and F4 at most 8F (nothing past U+10FFFF).
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // C0 and C1 (which only start overlong forms), F5 to FF and lone continuation bytes 80..BF
        // are rejected as leads, each as one byte.
        return {Status::BadLead, 1, 0};
    }
    for (std::size_t i = 1; i < length; ++i) {
        // i is the count of bytes already accepted, so "\xF0\x9F\x98" ends as Truncated with
        // length 3.
        if (i >= bytes.size()) return {Status::Truncated, i, 0};
        const unsigned char c = byte(i);
        if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) {
            return {Status::BadContinuation, i, 0};
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    return {Status::Valid, length, cp};
}

bool valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const Utf8Sequence seq = decode_utf8(bytes);
        if (seq.status != Utf8Sequence::Status::Valid) return false;
        bytes.remove_prefix(seq.length);
    }
    return true;
}

// Unlike append_escapes, one U+FFFD replaces the whole ill-formed start (seq.length bytes):
// "\xE2\x82x" becomes U+FFFD then "x".
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Utf8Sequence seq = decode_utf8(bytes);
        if (seq.status == Utf8Sequence::Status::Valid) {
            out.append(bytes.substr(0, seq.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        bytes.remove_prefix(seq.length);
    }
    return out;
}

void append_quoted(std::string& out, std::string_view name) {
    out += '"';
    append_escapes(out, name, true);
    out += '"';
}

void append_escaped(std::string& out, std::string_view text) {
    append_escapes(out, text, false);
}

std::string escaped(std::string_view text) {
    std::string out;
    append_escaped(out, text);
    return out;
}

std::string quoted(std::string_view name) {
    std::string out;
    append_quoted(out, name);
    return out;
}

}  // namespace zor::text
