#pragma once
// Text forms shared by the report writers: the quoted form of names and the JSON scalars.

#include <string>
#include <string_view>

namespace zor::text {

// The name between double quotes. Double quote, backslash, tab, carriage return, line feed and
// NUL become \" \\ \t \r \n \0; any other non-printable character and any combining mark
// (grapheme extender) becomes \u{hex}; everything else is written as it is. Bytes that are not
// UTF-8 are written as \u{fffd}.
std::string quoted(std::string_view name);
void append_quoted(std::string& out, std::string_view name);

// Text from a file, fit for a report line or a message: escaped as quoted() escapes a name,
// without the enclosing quotes (a double quote stays as it is). Printable text is unchanged;
// a control character cannot colour the terminal or start a line of its own.
std::string escaped(std::string_view text);
void append_escaped(std::string& out, std::string_view text);

// A JSON string literal: \" and \\, \b \f \n \r \t, \u00xx (lower-case hex) for the other
// control characters, everything else as it is.
void append_json_string(std::string& out, std::string_view s);
std::string json_string(std::string_view s);

// The shortest decimal text that reads back to the same double; a whole value keeps ".0"
// (25.0, 0.0). Plain notation up to 15 digits before the point and down to 0.0001; exponent
// notation (1e+15, 2.5e-07) beyond. Not-a-number and infinities, which JSON cannot hold, are
// written as null.
void append_json_double(std::string& out, double value);
std::string json_double(double value);

}  // namespace zor::text
