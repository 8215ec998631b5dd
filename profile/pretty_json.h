#pragma once
// The program's streaming writer of pretty JSON: two spaces per level, every member and element
// on its own line, a colon and a blank between key and value, empty containers written as `[]`
// and `{}`. It appends to a string as it goes, so a large report never becomes a tree first.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace zor::profile {

class PrettyJson {
  public:
    explicit PrettyJson(std::string& out) : out_(out) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    void key(std::string_view name) {
        next_line();
        text::append_json_string(out_, name);
        out_ += ": ";
        after_key_ = true;
    }

    void value(std::uint64_t v) {
        start_value();
        append_digits(v);
    }
    // A signed integer given as its sign and magnitude, so that every difference of two
    // unsigned 64-bit values is written exactly.
    void value(bool negative, std::uint64_t magnitude) {
        start_value();
        if (negative && magnitude != 0) out_ += '-';
        append_digits(magnitude);
    }
    void value(double v) {
        start_value();
        text::append_json_double(out_, v);
    }
    void value(std::string_view v) {
        start_value();
        text::append_json_string(out_, v);
    }
    void boolean(bool v) {
        start_value();
        out_ += v ? "true" : "false";
    }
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
    void append_digits(std::uint64_t v) {
        char buf[20];
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    }

    void open(char bracket) {
        start_value();
        out_ += bracket;
        empty_.push_back(true);
    }

    void close(char bracket) {
        bool was_empty = empty_.back();
        empty_.pop_back();
        if (!was_empty) {
            out_ += '\n';
            indent();
        }
        out_ += bracket;
    }

    // A value inside an array (or at the top) starts its own line; after a key it follows it.
    void start_value() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!empty_.empty()) next_line();
    }

    void next_line() {
        if (!empty_.back()) out_ += ',';
        empty_.back() = false;
        out_ += '\n';
        indent();
    }

    void indent() { out_.append(2 * empty_.size(), ' '); }

    std::string& out_;
    std::vector<bool> empty_;  // one per open container: nothing written in it yet
    bool after_key_ = false;
};

}  // namespace zor::profile
