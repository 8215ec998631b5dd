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

namespace detail {

inline constexpr std::uint64_t kStruct = 0, kList = 1, kFar = 2;
inline constexpr std::uint64_t kBytes = 2, kComposite = 7;

// Where a pointer at word `p` points: p + 1 + its signed 30-bit offset.
inline bool target_of(std::size_t p, std::uint64_t w, std::size_t& target) {
    const std::int64_t offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(w)) >> 2;
    const std::int64_t at = static_cast<std::int64_t>(p) + 1 + offset;
    if (at < 0) return false;
    target = static_cast<std::size_t>(at);
    return true;
}

}  // namespace detail

inline bool Message::resolve(const Segment& seg, std::size_t p, std::uint64_t w,
                             const Segment*& target_seg, std::size_t& target, std::uint64_t& ref,
                             ReadCost& cost) const {
    if ((w & 3) != detail::kFar) {
        target_seg = &seg;
        ref = w;
        return detail::target_of(p, w, target);
    }
    const std::uint64_t id = w >> 32;
    if (id >= segments_.size()) return false;
    const Segment& pads = segments_[id];
    const std::size_t pad = static_cast<std::uint32_t>(w) >> 3;
    const bool double_far = (w >> 2) & 1;
    if (!pads.holds(pad, double_far ? 2 : 1)) return false;
    cost.words += double_far ? 2 : 1;
    cost.far = true;
    const std::uint64_t first = pads.word(pad);
    if (!double_far) {
        // The landing pad is the pointer, its offset counted from the pad.
        if ((first & 3) == detail::kFar) return false;
        target_seg = &pads;
        ref = first;
        return detail::target_of(pad, first, target);
    }
    // A far pointer to the object itself, then a tag that gives its kind and size.
    if ((first & 3) != detail::kFar || (first >> 32) >= segments_.size()) return false;
    target_seg = &segments_[first >> 32];
    target = static_cast<std::uint32_t>(first) >> 3;
    ref = pads.word(pad + 1);
    return true;
}

inline bool Message::read_struct(const Segment& seg, std::size_t p, StructAt& out,
                                 ReadCost& cost) const {
    out = {};
    if (p == kNone) return true;
    const std::uint64_t w = seg.word(p);
    if (w == 0) return true;
    std::uint64_t ref = 0;
    if (!resolve(seg, p, w, out.seg, out.at, ref, cost) || (ref & 3) != detail::kStruct)
        return false;
    out.data = static_cast<std::uint16_t>(ref >> 32);
    out.pointers = static_cast<std::uint16_t>(ref >> 48);
    cost.words += out.words();
    return out.seg->holds(out.at, out.words());
}

inline bool Message::read_list(const Segment& seg, std::size_t p, ListAt& out,
                               ReadCost& cost) const {
    out = {};
    if (p == kNone) return true;
    const std::uint64_t w = seg.word(p);
    if (w == 0) return true;
    std::uint64_t ref = 0;
    if (!resolve(seg, p, w, out.seg, out.tag, ref, cost)) return false;
    if ((ref & 3) != detail::kList || ((ref >> 32) & 7) != detail::kComposite) return false;
    out.words = ref >> 35;
    if (!out.seg->holds(out.tag, out.words + 1)) return false;
    const std::uint64_t tag = out.seg->word(out.tag);
    if ((tag & 3) != detail::kStruct) return false;
    out.count = static_cast<std::uint32_t>(tag) >> 2;
    out.data = static_cast<std::uint16_t>(tag >> 32);
    out.pointers = static_cast<std::uint16_t>(tag >> 48);
    const std::uint64_t per_element = std::uint64_t{out.data} + out.pointers;
    // Elements of no words are counted one word each, as they cost the reader nothing else.
    cost.words += out.words + 1 + (per_element == 0 ? out.count : 0);
    return std::uint64_t{out.count} * per_element <= out.words;
}

inline bool Message::read_text(const Segment& seg, std::size_t p, TextAt& out,
                               ReadCost& cost) const {
    out = {};
    if (p == kNone) return true;
    const std::uint64_t w = seg.word(p);
    if (w == 0) return true;
    std::uint64_t ref = 0;
    if (!resolve(seg, p, w, out.seg, out.at, ref, cost)) return false;
    if ((ref & 3) != detail::kList || ((ref >> 32) & 7) != detail::kBytes) return false;
    const std::uint64_t bytes = ref >> 35;
    out.words = (bytes + 7) / 8;
    cost.words += out.words;
    if (!out.seg->holds(out.at, out.words) || bytes == 0) return false;
    const auto* chars = reinterpret_cast<const char*>(out.seg->base + out.at * 8);
    if (chars[bytes - 1] != '\0') return false;
    out.text = std::string_view(chars, bytes - 1);
    return true;
}

}  // namespace zor::package::wire
