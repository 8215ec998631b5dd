#pragma once
// Text forms shared by the report writers: the quoted form of names; and the one UTF-8
// decoder every reader of file text uses.

#include <cstddef>
#include <string>
#include <string_view>

namespace zor::text {

// The first UTF-8 sequence of a text. Well-formed means the shortest form of a code point up
// to U+10FFFF that is not a surrogate.
struct Utf8Sequence {
    enum class Status {
        Valid,
        BadLead,          // a byte that cannot start a sequence
        BadContinuation,  // a byte that cannot continue the sequence begun
        Truncated,        // the text ends inside a sequence begun well
    };
    Status status = Status::Valid;
    // Valid: the length of the sequence. Ill-formed: the length of the longest start of a
    // well-formed sequence found there (at least 1), which a lossy reading replaces as one
    // U+FFFD.
    std::size_t length = 0;
    char32_t code_point = 0;  // when valid
};

// Decodes the sequence at the start of `bytes`, which must not be empty.
Utf8Sequence decode_utf8(std::string_view bytes);

// Whether every sequence of `bytes` is well-formed.
bool valid_utf8(std::string_view bytes);

// `bytes` as text: each ill-formed sequence (see Utf8Sequence::length) becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The name between double quotes. Double quote, backslash, tab, carriage return, line feed and
// NUL become \" \\ \t \r \n \0; any other non-printable character and any combining mark
// (grapheme extender) becomes \u{hex}; everything else is written as it is. Each byte that is
// not part of a well-formed sequence is written as \u{fffd}.
std::string quoted(std::string_view name);
void append_quoted(std::string& out, std::string_view name);

// Text from a file, fit for a report line or a message: escaped as quoted() escapes a name,
// without the enclosing quotes (a double quote stays as it is). Printable text is unchanged;
// a control character cannot colour the terminal or start a line of its own.
std::string escaped(std::string_view text);
void append_escaped(std::string& out, std::string_view text);

}  // namespace zor::text
