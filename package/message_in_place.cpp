#include "package/message_in_place.h"

namespace zor::package::wire {

namespace {

constexpr std::uint64_t kStruct = 0, kList = 1, kFar = 2;
constexpr std::uint64_t kBytes = 2, kComposite = 7;
// The stream framing never has more segments than this; the library refuses such a table.
constexpr std::uint64_t kMaxSegments = 512;

// Where a pointer at word `p` points: p + 1 + its signed 30-bit offset.
bool target_of(std::size_t p, std::uint64_t w, std::size_t& target) {
    const std::int64_t offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(w)) >> 2;
    const std::int64_t at = static_cast<std::int64_t>(p) + 1 + offset;
    if (at < 0) return false;
    target = static_cast<std::size_t>(at);
    return true;
}

}  // namespace

std::vector<Segment> segments_of(kj::ArrayPtr<const capnp::word> words) {
    if (words.size() < 1) return {};
    const auto* bytes = reinterpret_cast<const std::byte*>(words.begin());
    const std::uint64_t count = std::uint64_t{le::load<std::uint32_t>(bytes)} + 1;
    if (count > kMaxSegments) return {};
    const std::uint64_t table = count / 2 + 1;
    if (words.size() < table) return {};
    std::vector<Segment> segments;
    segments.reserve(count);
    std::uint64_t offset = table;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t size = le::load<std::uint32_t>(bytes + 4 + 4 * i);
        if (words.size() - offset < size) return {};
        segments.push_back({bytes + offset * 8, static_cast<std::size_t>(size)});
        offset += size;
    }
    return segments;
}

bool Message::resolve(const Segment& seg, std::size_t p, std::uint64_t w,
                      const Segment*& target_seg, std::size_t& target, std::uint64_t& ref,
                      ReadCost& cost) const {
    if ((w & 3) != kFar) {
        target_seg = &seg;
        ref = w;
        return target_of(p, w, target);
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
        if ((first & 3) == kFar) return false;
        target_seg = &pads;
        ref = first;
        return target_of(pad, first, target);
    }
    // A far pointer to the object itself, then a tag that gives its kind and size.
    if ((first & 3) != kFar || (first >> 32) >= segments_.size()) return false;
    target_seg = &segments_[first >> 32];
    target = static_cast<std::uint32_t>(first) >> 3;
    ref = pads.word(pad + 1);
    return true;
}

bool Message::read_struct(const Segment& seg, std::size_t p, StructAt& out, ReadCost& cost) const {
    out = {};
    if (p == kNone) return true;
    const std::uint64_t w = seg.word(p);
    if (w == 0) return true;
    std::uint64_t ref = 0;
    if (!resolve(seg, p, w, out.seg, out.at, ref, cost) || (ref & 3) != kStruct) return false;
    out.data = static_cast<std::uint16_t>(ref >> 32);
    out.pointers = static_cast<std::uint16_t>(ref >> 48);
    cost.words += out.words();
    return out.seg->holds(out.at, out.words());
}

bool Message::read_list(const Segment& seg, std::size_t p, ListAt& out, ReadCost& cost) const {
    out = {};
    if (p == kNone) return true;
    const std::uint64_t w = seg.word(p);
    if (w == 0) return true;
    std::uint64_t ref = 0;
    if (!resolve(seg, p, w, out.seg, out.tag, ref, cost)) return false;
    if ((ref & 3) != kList || ((ref >> 32) & 7) != kComposite) return false;
    out.words = ref >> 35;
    if (!out.seg->holds(out.tag, out.words + 1)) return false;
    const std::uint64_t tag = out.seg->word(out.tag);
    if ((tag & 3) != kStruct) return false;
    out.count = static_cast<std::uint32_t>(tag) >> 2;
    out.data = static_cast<std::uint16_t>(tag >> 32);
    out.pointers = static_cast<std::uint16_t>(tag >> 48);
    const std::uint64_t per_element = std::uint64_t{out.data} + out.pointers;
    // Elements of no words are counted one word each, as they cost the reader nothing else.
    cost.words += out.words + 1 + (per_element == 0 ? out.count : 0);
    return std::uint64_t{out.count} * per_element <= out.words;
}

bool Message::read_text(const Segment& seg, std::size_t p, TextAt& out, ReadCost& cost) const {
    out = {};
    if (p == kNone) return true;
    const std::uint64_t w = seg.word(p);
    if (w == 0) return true;
    std::uint64_t ref = 0;
    if (!resolve(seg, p, w, out.seg, out.at, ref, cost)) return false;
    if ((ref & 3) != kList || ((ref >> 32) & 7) != kBytes) return false;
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
