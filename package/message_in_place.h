#pragma once
// Reading a Cap'n Proto message in place: its segments, and structs, struct lists and texts
// found through pointers, each bounds-checked as the library checks it, far pointers followed
// as it follows them. A reader that meets anything else (another pointer kind, a list of
// another element size, a check that fails) gives the message to the library, which then
// names the error; these functions only say no.

#include <capnp/common.h>
#include <kj/common.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "common/little_endian.h"

namespace zor::package::wire {

struct Segment {
    const std::byte* base = nullptr;
    std::size_t words = 0;

    std::uint64_t word(std::size_t at) const { return le::load<std::uint64_t>(base + at * 8); }
    bool holds(std::size_t at, std::uint64_t count) const {
        return at <= words && count <= words - at;
    }
};

// The segments of the message at the start of `words`, as the stream framing declares them;
// empty when the framing is not one the library reads.
std::vector<Segment> segments_of(kj::ArrayPtr<const capnp::word> words);

inline constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// A struct, or an element of a struct list: its data section starts at word `at` of `seg`.
struct StructAt {
    const Segment* seg = nullptr;
    std::size_t at = 0;
    std::uint16_t data = 0;
    std::uint16_t pointers = 0;

    template <class T>
    T field(std::size_t byte) const {
        if (byte + sizeof(T) > std::size_t{data} * 8) return 0;
        return le::load<T>(seg->base + at * 8 + byte);
    }
    // The word index of pointer `index` in `seg`, or kNone when the struct has no such pointer.
    std::size_t pointer(unsigned index) const {
        return index < pointers ? at + data + index : kNone;
    }
    std::uint64_t words() const { return std::uint64_t{data} + pointers; }
};

// A list of structs in the composite encoding: `count` elements of data + pointers words.
struct ListAt {
    const Segment* seg = nullptr;
    std::size_t tag = 0;
    std::uint64_t words = 0;  // as the pointer gives it, without the tag
    std::uint32_t count = 0;
    std::uint16_t data = 0;
    std::uint16_t pointers = 0;

    StructAt element(std::uint32_t i) const {
        return {seg, tag + 1 + std::size_t{i} * (std::size_t{data} + pointers), data, pointers};
    }
};

struct TextAt {
    std::string_view text;
    const Segment* seg = nullptr;
    std::size_t at = 0;
    std::uint64_t words = 0;
};

// What a read of the library counts against its traversal limit, and whether it went through
// a far pointer (its target then lies wherever the landing pad says).
struct ReadCost {
    std::uint64_t words = 0;
    bool far = false;
};

class Message {
  public:
    explicit Message(std::vector<Segment> segments) : segments_(std::move(segments)) {}

    bool empty() const { return segments_.empty(); }
    const Segment& first() const { return segments_[0]; }
    const std::vector<Segment>& segments() const { return segments_; }

    // Each reads the pointer at word `p` of `seg` (kNone: a pointer the struct does not have,
    // read as null). A null pointer gives the empty value at no cost.
    bool read_struct(const Segment& seg, std::size_t p, StructAt& out, ReadCost& cost) const;
    bool read_list(const Segment& seg, std::size_t p, ListAt& out, ReadCost& cost) const;
    bool read_text(const Segment& seg, std::size_t p, TextAt& out, ReadCost& cost) const;

  private:
    // Where the pointer at `p` leads: the segment and word of its target, and the word that
    // gives the target's kind and size (the pointer itself, or its landing pad's).
    bool resolve(const Segment& seg, std::size_t p, std::uint64_t w, const Segment*& target_seg,
                 std::size_t& target, std::uint64_t& ref, ReadCost& cost) const;

    std::vector<Segment> segments_;
};

}  // namespace zor::package::wire
