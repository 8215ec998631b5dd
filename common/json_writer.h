#pragma once
// The program's one JSON writer, for every JSON it prints: reports, log lines and the simulated
// device's records. It appends to a string as it goes, so a large report never becomes a tree
// first. Two layouts:
//
//   Pretty   two spaces per level, every member and element on its own line, a colon and a
//            blank between key and value, empty containers as `[]` and `{}`;
//   Compact  no whitespace at all: one record per line, or data embedded in a page.
//
//   std::string out;
//   zor::json::Writer json(out, zor::json::Layout::Compact);
//   json.begin_object();
//   json.member("tiles", 64u);
//   json.end_object();  // out == R"({"tiles":64})"
//
// Scalars are written as append_string and append_double below write them.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zor::json {

// How strings are written. ScriptSafe also writes <, > and & as \u003c, \u003e and \u0026, so
// the JSON can sit inside an HTML script element (no closing tag, no entity) and still means
// the same.
enum class Strings { Plain, ScriptSafe };

// A JSON string literal: \" and \\, \b \f \n \r \t, \u00xx (lower-case hex) for the other
// control characters, everything else as it is. Bytes that are not UTF-8 become U+FFFD, one
// for each longest start of a well-formed sequence (or lone byte), so the text is always valid
// JSON whatever a file or the command line held.
void append_string(std::string& out, std::string_view s, Strings strings = Strings::Plain);
std::string string_text(std::string_view s, Strings strings = Strings::Plain);

// The shortest decimal text that reads back to the same double; a whole value keeps ".0"
// (25.0, 0.0). Plain notation up to 15 digits before the point and down to 0.0001; exponent
// notation (1e+15, 2.5e-07) beyond. Not-a-number and infinities, which JSON cannot hold, are
// written as null.
void append_double(std::string& out, double value);
std::string double_text(double value);

enum class Layout { Pretty, Compact };

class Writer {
  public:
    explicit Writer(std::string& out, Layout layout = Layout::Pretty,
                    Strings strings = Strings::Plain)
        : out_(out), pretty_(layout == Layout::Pretty), strings_(strings) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    void key(std::string_view name) {
        next_element();
        append_string(out_, name, strings_);
        if (pretty_) {
            out_ += ": ";
        } else {
            out_ += ':';
        }
        after_key_ = true;
    }

    template <std::integral T>
    requires(!std::same_as<T, bool>) void value(T v) {
        start_value();
        append_integer(v);
    }
    // A signed integer given as its sign and magnitude, so that every difference of two
    // unsigned 64-bit values is written exactly.
    void value(bool negative, std::uint64_t magnitude) {
        start_value();
        if (negative && magnitude != 0) out_ += '-';
        append_integer(magnitude);
    }
    void value(bool v) {
        start_value();
        out_ += v ? "true" : "false";
    }
    void value(double v) {
        start_value();
        append_double(out_, v);
    }
    void value(std::string_view v) {
        start_value();
        append_string(out_, v, strings_);
    }
    // Without this a string literal would convert to bool.
    void value(const char* v) { value(std::string_view(v)); }
    void null() {
        start_value();
        out_ += "null";
    }

    template <class T>
    void member(std::string_view name, const T& v) {
        key(name);
        value(v);
    }

  private:
    template <std::integral T>
    void append_integer(T v) {
        char buf[24];
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    }

    void open(char bracket) {
        start_value();
        out_ += bracket;
        empty_.push_back(true);
    }

    void close(char bracket) {
        const bool was_empty = empty_.back();
        empty_.pop_back();
        if (pretty_ && !was_empty) {
            out_ += '\n';
            indent();
        }
        out_ += bracket;
    }

    // A value inside an array (or at the top) is an element of its own; after a key it
    // follows the key.
    void start_value() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!empty_.empty()) next_element();
    }

    void next_element() {
        if (!empty_.back()) out_ += ',';
        empty_.back() = false;
        if (pretty_) {
            out_ += '\n';
            indent();
        }
    }

    void indent() { out_.append(2 * empty_.size(), ' '); }

    std::string& out_;
    bool pretty_;
    Strings strings_;
    std::vector<bool> empty_;  // one per open container: nothing written in it yet
    bool after_key_ = false;
};

}  // namespace zor::json
