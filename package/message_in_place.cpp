/*
 * Splits the stream-framed message at the start of `words` into segment views that point into
 * those words. Returns an empty vector when the table is too large or any declared size overruns
 * the input.
 */
#include "package/message_in_place.h"

namespace zor::package::wire {

namespace {

// The stream framing never has more segments than this; the library refuses such a table.
constexpr std::uint64_t kMaxSegments = 512;

}  // namespace

std::vector<Segment> segments_of(kj::ArrayPtr<const capnp::word> words) {
    if (words.size() < 1) return {};
    const auto* bytes = reinterpret_cast<const std::byte*>(words.begin());
    const std::uint64_t count = std::uint64_t{le::load<std::uint32_t>(bytes)} + 1;
    if (count > kMaxSegments) return {};
    // The count and the sizes take 4 bytes each, padded to whole words. For example, 3 segments
    // take 16 bytes, so 3 / 2 + 1 = 2 words.
    const std::uint64_t table = count / 2 + 1;
    if (words.size() < table) return {};
    std::vector<Segment> segments;
    segments.reserve(count);
    std::uint64_t offset = table;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t size = le::load<std::uint32_t>(bytes + 4 + 4 * i);
        // Subtracting instead of adding avoids overflow. `offset` never exceeds `words.size()`,
        // because each earlier size passed this check.
        if (words.size() - offset < size) return {};
        segments.push_back({bytes + offset * 8, static_cast<std::size_t>(size)});
        offset += size;
    }
    return segments;
}

}  // namespace zor::package::wire
