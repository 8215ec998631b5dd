#pragma once
// One JSON object of the device's record, written compactly as its members are added, in the
// order they are added:
//
//   RecordEntry entry;
//   entry("event", "mark")("register", "0x302c")("mark", 3u);
//   with_seq(7, entry.finish())  // {"seq":7,"event":"mark","register":"0x302c","mark":3}

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/json_writer.h"

namespace zor::devsim {

class RecordEntry {
  public:
    RecordEntry() { json_.begin_object(); }
    // The writer points into this object's own text.
    RecordEntry(const RecordEntry&) = delete;
    RecordEntry& operator=(const RecordEntry&) = delete;

    template <class T>
    RecordEntry& operator()(std::string_view key, const T& value) {
        json_.member(key, value);
        return *this;
    }
    RecordEntry& null(std::string_view key) {
        json_.key(key);
        json_.null();
        return *this;
    }
    RecordEntry& list(std::string_view key, std::span<const std::uint32_t> values) {
        json_.key(key);
        json_.begin_array();
        for (std::uint32_t v : values) json_.value(v);
        json_.end_array();
        return *this;
    }

    // The object's text; nothing may be added after.
    std::string finish() {
        json_.end_object();
        return std::move(text_);
    }

  private:
    std::string text_;
    json::Writer json_{text_, json::Layout::Compact};
};

// `object` (a finished entry) with the sequence number as its first member.
inline std::string with_seq(std::uint64_t seq, std::string_view object) {
    std::string line = "{\"seq\":" + std::to_string(seq);
    object.remove_prefix(1);  // the opening brace
    if (object != "}") line += ',';
    line += object;
    return line;
}

}  // namespace zor::devsim
