/*
 * Reads a profile step straight from message words into a `StepView` of borrowed texts, hashes it,
 * and interns distinct values in `StepTable`. The table numbers each value by first use and copies
 * it into an owned `ProfileStep`. `EncodingCache` remembers the raw words of steps whose parts all
 * follow the struct in one segment. A later byte-identical encoding can then take the cached id
 * and content cost without being read again. A miss goes through `view_step`, `hash_of` and
 * `intern`, and then `keep` may record the result.
 */
#include "package/step_interning.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/hash.h"
#include "package/message.h"
#include "package/step_hash.h"

namespace zor::package {

bool view_step(const wire::Message& message, const wire::StructAt& s, std::uint64_t most_entries,
               StepView& v) {
    // Byte offsets 0, 4, 8 and 12 are the data-section places of localIndex, phase, epoch and
    // kind.
    v.local_index = s.field<std::uint32_t>(0);
    v.phase = s.field<std::uint32_t>(4);
    v.epoch = s.field<std::uint32_t>(8);
    v.kind = s.field<std::uint16_t>(12);
    v.metadata.clear();
    // `span_end` starts at the struct's end and grows to cover every part reached.
    v.span_end = s.at + s.words();
    v.follows = true;
    wire::ReadCost cost;
    // Records where one part lies; a null `seg` means an absent text or list and changes nothing.
    auto part = [&](const wire::Segment* seg, std::size_t at, std::uint64_t words) {
        if (seg == nullptr) return;
        // A part before the struct or in another segment means the words from `s.at` to `span_end`
        // do not hold the whole step.
        if (seg != s.seg || at < s.at) v.follows = false;
        v.span_end = std::max<std::size_t>(v.span_end, at + words);
    };
    wire::TextAt text;
    // An absent step: empty texts, no metadata and content 0, with no pointer followed.
    if (s.seg == nullptr) {
        v.operation = v.kernel = {};
        v.content = 0;
        return true;
    }
    if (!message.read_text(*s.seg, s.pointer(0), text, cost)) return false;
    v.operation = text.text;
    part(text.seg, text.at, text.words);
    if (!message.read_text(*s.seg, s.pointer(1), text, cost)) return false;
    v.kernel = text.text;
    part(text.seg, text.at, text.words);
    wire::ListAt list;
    // Fails when the metadata count exceeds the caller's `most_entries`.
    if (!message.read_list(*s.seg, s.pointer(2), list, cost) || list.count > most_entries) {
        return false;
    }
    // `words + 1` includes the composite list's tag word.
    part(list.seg, list.tag, list.words + 1);
    for (std::uint32_t i = 0; i < list.count; ++i) {
        const wire::StructAt entry = list.element(i);
        wire::TextAt name, value;
        if (!message.read_text(*entry.seg, entry.pointer(0), name, cost) ||
            !message.read_text(*entry.seg, entry.pointer(1), value, cost)) {
            return false;
        }
        part(name.seg, name.at, name.words);
        part(value.seg, value.at, value.words);
        v.metadata.emplace_back(name.text, value.text);
    }
    // Any far pointer followed means the step is not one contiguous run of words.
    if (cost.far) v.follows = false;
    v.content = cost.words;
    return true;
}

std::uint64_t hash_of(const StepView& v) {
    // Uses the same `StepHasher` sequence as the library path, so equal values hash alike on both
    // paths.
    StepHasher h(v.local_index, v.phase, v.epoch, v.kind, v.operation, v.kernel);
    for (const auto& [name, value] : v.metadata) h.metadata(name, value);
    return h.h;
}

namespace {

// Full value comparison, with metadata compared pairwise in order; used only after the hashes
// already match.
bool same_value(const ProfileStep& a, const StepView& b) {
    if (a.local_index != b.local_index || a.phase != b.phase || a.epoch != b.epoch ||
        static_cast<std::uint16_t>(a.kind) != b.kind || a.operation != b.operation ||
        a.kernel != b.kernel || a.metadata.size() != b.metadata.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.metadata.size(); ++i) {
        if (a.metadata[i].name != b.metadata[i].first ||
            a.metadata[i].value != b.metadata[i].second) {
            return false;
        }
    }
    return true;
}

// The step as a record, once its texts are known to be UTF-8 and its kind one of the four.
bool own_step(const StepView& v, ProfileStep& out) {
    // Kinds above 3 (Idle) are rejected.
    if (v.kind > static_cast<std::uint16_t>(ProfileStepKind::Idle)) return false;
    if (utf8_error(v.operation) || utf8_error(v.kernel)) return false;
    for (const auto& [name, value] : v.metadata) {
        if (utf8_error(name) || utf8_error(value)) return false;
    }
    out.local_index = v.local_index;
    out.phase = v.phase;
    out.epoch = v.epoch;
    out.kind = static_cast<ProfileStepKind>(v.kind);
    // Copies the borrowed views into owned strings so the record outlives the message.
    out.operation = std::string(v.operation);
    out.kernel = std::string(v.kernel);
    out.metadata.reserve(v.metadata.size());
    for (const auto& [name, value] : v.metadata) {
        out.metadata.push_back({std::string(name), std::string(value)});
    }
    return true;
}

}  // namespace

// Starts with 2^bits_ empty slots.
StepTable::StepTable() : slots_(std::size_t{1} << bits_) {}

// Linear probing from `home(h)`. On a miss, `at` ends on the first empty slot, where `add` places
// the new step. A value that fails `own_step` returns nullopt and adds nothing.
std::optional<std::uint32_t> StepTable::intern(const StepView& v, std::uint64_t h) {
    std::size_t at = home(h);
    for (; slots_[at].used; at = (at + 1) & (slots_.size() - 1)) {
        if (slots_[at].hash == h && same_value(steps[slots_[at].index], v)) {
            return slots_[at].index;
        }
    }
    ProfileStep step;
    if (!own_step(v, step)) return std::nullopt;
    return add(std::move(step), h, at);
}

std::uint32_t StepTable::intern(ProfileStep&& step, std::uint64_t h) {
    std::size_t at = home(h);
    for (; slots_[at].used; at = (at + 1) & (slots_.size() - 1)) {
        if (slots_[at].hash == h && steps[slots_[at].index] == step) return slots_[at].index;
    }
    return add(std::move(step), h, at);
}

// Longest run of equal hashes in a sorted copy: {5, 7, 5} sorts to 5, 5, 7 and gives 2. An empty
// table gives 0.
std::uint64_t StepTable::most_sharing_one_hash() const {
    std::vector<std::uint64_t> sorted = hashes;
    std::sort(sorted.begin(), sorted.end());
    std::uint64_t most = sorted.empty() ? 0 : 1, run = 1;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        run = sorted[i] == sorted[i - 1] ? run + 1 : 1;
        most = std::max(most, run);
    }
    return most;
}

std::uint32_t StepTable::add(ProfileStep&& step, std::uint64_t h, std::size_t at) {
    // Numbers are positions in `steps`, so they follow first use.
    const auto index = static_cast<std::uint32_t>(steps.size());
    steps.push_back(std::move(step));
    hashes.push_back(h);
    slots_[at] = Slot{h, index, true};
    // Growing once more than half the slots are used keeps empty slots, so probe loops always end.
    // With 8 slots, the fifth step doubles the table to 16.
    if (2 * steps.size() > slots_.size()) grow();
    return index;
}

// Fibonacci hashing: the top bits of the product depend on every bit of the hash.
std::size_t StepTable::home(std::uint64_t h) const {
    // Keeps the top `bits_` bits of the product, a value below the slot count.
    return static_cast<std::size_t>((h * 0x9e3779b97f4a7c15ULL) >> (64 - bits_));
}

void StepTable::grow() {
    ++bits_;
    // Allocates the doubled vector and swaps it in, so `old` holds the previous slots. Entries are
    // reinserted by hash; step numbers are unchanged.
    std::vector<Slot> old(std::size_t{1} << bits_);
    old.swap(slots_);
    for (const Slot& slot : old) {
        if (!slot.used) continue;
        std::size_t at = home(slot.hash);
        while (slots_[at].used) at = (at + 1) & (slots_.size() - 1);
        slots_[at] = slot;
    }
}

namespace {

std::uint32_t sizes_of(const wire::StructAt& s) {
    // Data words in the low 16 bits, pointer count above.
    return s.data | (std::uint32_t{s.pointers} << 16);
}

}  // namespace

// Keyed by the step's own words (its numbers, and pointers that give its parts' sizes), each
// multiplied apart so that the products run side by side.
std::size_t EncodingCache::slot(const wire::StructAt& s) const {
    static constexpr std::uint64_t kOdd[kMaxStructWords] = {
        0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL, 0x165667b19e3779f9ULL, 0xd6e8feb86659fd93ULL,
        0xff51afd7ed558ccdULL, 0xc4ceb9fe1a85ec53ULL, 0x87c37b91114253d5ULL, 0x4cf5ad432745937fULL};
    std::uint64_t h = sizes_of(s) * 0xa0761d6478bd642fULL;
    // `kOdd` has `kMaxStructWords` entries, so the struct's words must not exceed that.
    for (std::size_t i = 0; i < s.words(); ++i) h += s.seg->word(s.at + i) * kOdd[i];
    return static_cast<std::size_t>(h >> (64 - kSlotBits));
}

const EncodingCache::Hit* EncodingCache::find(const wire::StructAt& s) const {
    const std::size_t home = slot(s);
    const std::uint32_t sizes = sizes_of(s);
    const std::byte* words = s.seg->base + s.at * 8;
    for (std::size_t probe = 0; probe < kWays; ++probe) {
        const Entry& e = entries_[(home + probe) & (kSlots - 1)];
        // Search stops at the first empty entry among the home slot's `kWays`.
        if (e.span == 0) return nullptr;
        // `holds` ensures the segment has `e.span` words from `s.at` before they are compared.
        if (e.sizes != sizes || !s.seg->holds(s.at, e.span)) continue;
        const std::uint64_t* kept = pool_.data() + e.offset;
        // Word by word: the spans are a dozen words, too short for a call to pay.
        std::uint64_t differ = 0;
        // ORs together the XOR of every word pair, with no early exit; zero means all words are
        // equal.
        for (std::size_t i = 0; i < e.span; ++i) {
            std::uint64_t w;
            std::memcpy(&w, words + i * 8, 8);
            differ |= w ^ kept[i];
        }
        if (differ == 0) return &e.hit;
    }
    return nullptr;
}

void EncodingCache::keep(const wire::StructAt& s, const StepView& v, std::uint32_t id) {
    const std::size_t span = v.span_end - s.at;
    // Only a step whose parts all follow it in one segment is kept, so equal words over the span
    // mean an equal step. Spans and the pool are capped, and an overwritten entry's words stay in
    // the pool.
    if (!v.follows || span == 0 || span > kMaxSpanWords || pool_.size() + span > kMaxPoolWords) {
        return;
    }
    // The first free entry of the step's few; when all are taken, one of them in turn.
    const std::size_t home = slot(s);
    // Default victim rotates through the `kWays` entries by `next_victim_`; the loop below prefers
    // a free one.
    std::size_t at = (home + next_victim_++ % kWays) & (kSlots - 1);
    for (std::size_t probe = 0; probe < kWays; ++probe) {
        if (entries_[(home + probe) & (kSlots - 1)].span == 0) {
            at = (home + probe) & (kSlots - 1);
            break;
        }
    }
    Entry& e = entries_[at];
    e.sizes = sizes_of(s);
    e.span = span;
    e.offset = pool_.size();
    e.hit = {id, v.content};
    pool_.resize(e.offset + span);
    std::memcpy(pool_.data() + e.offset, s.seg->base + s.at * 8, span * 8);
}

}  // namespace zor::package
