#include "package/profile_in_place.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>
#include <vector>

#include "common/hash.h"
#include "common/little_endian.h"
#include "package/step_hash.h"

namespace zor::package {

namespace {

// One segment of words. Every read below is bounds-checked against it first, as the library's
// are; a check that fails gives the message to the library, which then names the error.
struct WordSegment {
    const std::byte* base = nullptr;
    std::size_t words = 0;

    std::uint64_t word(std::size_t at) const { return le::load<std::uint64_t>(base + at * 8); }
    std::uint32_t u32(std::size_t at, std::size_t byte) const {
        return le::load<std::uint32_t>(base + at * 8 + byte);
    }
    bool holds(std::size_t at, std::uint64_t count) const {
        return at <= words && count <= words - at;
    }
};

// A struct, or an element of a struct list: its data section starts at word `at`.
struct StructAt {
    std::size_t at = 0;
    std::uint16_t data = 0;
    std::uint16_t pointers = 0;

    std::uint32_t u32(const WordSegment& seg, std::size_t byte) const {
        return byte + 4 <= std::size_t{data} * 8 ? seg.u32(at, byte) : 0;
    }
    std::uint16_t u16(const WordSegment& seg, std::size_t byte) const {
        if (byte + 2 > std::size_t{data} * 8) return 0;
        return le::load<std::uint16_t>(seg.base + at * 8 + byte);
    }
    std::uint64_t u64(const WordSegment& seg, std::size_t byte) const {
        if (byte + 8 > std::size_t{data} * 8) return 0;
        return le::load<std::uint64_t>(seg.base + at * 8 + byte);
    }
    // The word index of pointer `index`, or npos when the struct has no such pointer.
    std::size_t pointer(unsigned index) const {
        return index < pointers ? at + data + index : kNone;
    }
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
};

// A list of structs in the composite encoding: `count` elements of data + pointers words.
struct ListAt {
    std::size_t at = 0;  // the first element, after the tag
    std::uint32_t count = 0;
    std::uint16_t data = 0;
    std::uint16_t pointers = 0;
    std::size_t tag = 0;
    std::uint64_t words = 0;  // as the pointer gives it, without the tag

    StructAt element(std::uint32_t i) const {
        return {at + std::size_t{i} * (std::size_t{data} + pointers), data, pointers};
    }
    // What the library's traversal limit counts for reading the list.
    std::uint64_t traversal() const { return words + 1 + (data == 0 && pointers == 0 ? count : 0); }
};

// Where a pointer at word `p` points: p + 1 + its signed 30-bit offset.
bool target_of(std::size_t p, std::uint64_t w, std::size_t& target) {
    const std::int64_t offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(w)) >> 2;
    const std::int64_t at = static_cast<std::int64_t>(p) + 1 + offset;
    if (at < 0) return false;
    target = static_cast<std::size_t>(at);
    return true;
}

// False for anything the library would refuse or follow differently (a far pointer).
bool read_struct(const WordSegment& seg, std::size_t p, StructAt& out) {
    out = {};
    if (p == StructAt::kNone) return true;
    const std::uint64_t w = seg.word(p);
    if (w == 0) return true;
    if ((w & 3) != 0) return false;
    std::size_t at = 0;
    if (!target_of(p, w, at)) return false;
    out = {at, static_cast<std::uint16_t>(w >> 32), static_cast<std::uint16_t>(w >> 48)};
    return seg.holds(at, std::uint64_t{out.data} + out.pointers);
}

bool read_list(const WordSegment& seg, std::size_t p, ListAt& out) {
    out = {};
    if (p == StructAt::kNone) return true;
    const std::uint64_t w = seg.word(p);
    if (w == 0) return true;
    constexpr std::uint64_t kComposite = 7;
    if ((w & 3) != 1 || ((w >> 32) & 7) != kComposite) return false;
    std::size_t tag = 0;
    if (!target_of(p, w, tag)) return false;
    const std::uint64_t words = w >> 35;
    if (!seg.holds(tag, words + 1)) return false;
    const std::uint64_t t = seg.word(tag);
    if ((t & 3) != 0) return false;
    out.tag = tag;
    out.at = tag + 1;
    out.words = words;
    out.count = static_cast<std::uint32_t>(t) >> 2;
    out.data = static_cast<std::uint16_t>(t >> 32);
    out.pointers = static_cast<std::uint16_t>(t >> 48);
    return std::uint64_t{out.count} * (std::uint64_t{out.data} + out.pointers) <= words;
}

// A text: `words` is what the traversal limit counts, `end` the word after it.
struct TextAt {
    std::string_view text;
    std::size_t at = 0;
    std::uint64_t words = 0;
};

bool read_text(const WordSegment& seg, std::size_t p, TextAt& out) {
    out = {};
    if (p == StructAt::kNone) return true;
    const std::uint64_t w = seg.word(p);
    if (w == 0) return true;
    constexpr std::uint64_t kBytes = 2;
    if ((w & 3) != 1 || ((w >> 32) & 7) != kBytes) return false;
    std::size_t at = 0;
    if (!target_of(p, w, at)) return false;
    const std::uint64_t bytes = w >> 35;
    const std::uint64_t words = (bytes + 7) / 8;
    if (!seg.holds(at, words) || bytes == 0) return false;
    const auto* chars = reinterpret_cast<const char*>(seg.base + at * 8);
    if (chars[bytes - 1] != '\0') return false;
    out = {std::string_view(chars, bytes - 1), at, words};
    return true;
}

// One step as the message holds it, its texts still in the words.
struct StepView {
    std::uint32_t local_index = 0;
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    std::uint16_t kind = 0;
    std::string_view operation;
    std::string_view kernel;
    std::vector<std::pair<std::string_view, std::string_view>>* metadata = nullptr;
    std::uint64_t content = 0;  // the words of its texts and lists, as the traversal counts them
    std::size_t span_end = 0;   // the end of the furthest part, for a step whose parts follow it
    bool follows = true;        // whether every part lies at or after the step's own words
};

// Reads the step at `s`; false where the library must look. A metadata list longer than
// `most_entries` is more than the library would read or keep in memory.
bool view_step(const WordSegment& seg, const StructAt& s, std::uint64_t most_entries, StepView& v) {
    v.local_index = s.u32(seg, 0);
    v.phase = s.u32(seg, 4);
    v.epoch = s.u32(seg, 8);
    v.kind = s.u16(seg, 12);
    v.metadata->clear();
    v.content = 0;
    v.span_end = s.at + s.data + s.pointers;
    v.follows = true;
    auto part = [&](std::size_t at, std::uint64_t words) {
        if (words == 0) return;
        if (at < s.at) v.follows = false;
        v.span_end = std::max<std::size_t>(v.span_end, at + words);
    };
    TextAt text;
    if (!read_text(seg, s.pointer(0), text)) return false;
    v.operation = text.text;
    v.content += text.words;
    part(text.at, text.words);
    if (!read_text(seg, s.pointer(1), text)) return false;
    v.kernel = text.text;
    v.content += text.words;
    part(text.at, text.words);
    ListAt list;
    if (!read_list(seg, s.pointer(2), list) || list.count > most_entries) return false;
    if (s.pointer(2) != StructAt::kNone && seg.word(s.pointer(2)) != 0) {
        v.content += list.traversal();
        part(list.tag, list.words + 1);
    }
    for (std::uint32_t i = 0; i < list.count; ++i) {
        const StructAt entry = list.element(i);
        TextAt name, value;
        if (!read_text(seg, entry.pointer(0), name) || !read_text(seg, entry.pointer(1), value)) {
            return false;
        }
        v.content += name.words + value.words;
        part(name.at, name.words);
        part(value.at, value.words);
        v.metadata->emplace_back(name.text, value.text);
    }
    return true;
}

std::uint64_t hash_of(const StepView& v) {
    StepHasher h(v.local_index, v.phase, v.epoch, v.kind, v.operation, v.kernel);
    for (const auto& [name, value] : *v.metadata) h.metadata(name, value);
    return h.h;
}

bool same_value(const ProfileStep& a, const StepView& b) {
    if (a.local_index != b.local_index || a.phase != b.phase || a.epoch != b.epoch ||
        static_cast<std::uint16_t>(a.kind) != b.kind || a.operation != b.operation ||
        a.kernel != b.kernel || a.metadata.size() != b.metadata->size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.metadata.size(); ++i) {
        if (a.metadata[i].name != (*b.metadata)[i].first ||
            a.metadata[i].value != (*b.metadata)[i].second) {
            return false;
        }
    }
    return true;
}

// The step as a record, once its texts are known to be UTF-8 and its kind one of the four.
bool own_step(const StepView& v, ProfileStep& out) {
    if (v.kind > static_cast<std::uint16_t>(ProfileStepKind::Idle)) return false;
    if (utf8_error(v.operation) || utf8_error(v.kernel)) return false;
    for (const auto& [name, value] : *v.metadata) {
        if (utf8_error(name) || utf8_error(value)) return false;
    }
    out.local_index = v.local_index;
    out.phase = v.phase;
    out.epoch = v.epoch;
    out.kind = static_cast<ProfileStepKind>(v.kind);
    out.operation = std::string(v.operation);
    out.kernel = std::string(v.kernel);
    out.metadata.clear();
    out.metadata.reserve(v.metadata->size());
    for (const auto& [name, value] : *v.metadata) {
        out.metadata.push_back({std::string(name), std::string(value)});
    }
    return true;
}

// Distinct steps by value, numbered in the order first met. Open addressing over (hash, index).
class StepTable {
  public:
    StepTable() : slots_(std::size_t{1} << bits_) {}

    // The number of the step `v` with hash `h`, adding it when new; nothing when it is new and
    // not a valid step.
    std::optional<std::uint32_t> intern(const StepView& v, std::uint64_t h) {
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

    // The number of `step`, adding it when new (merging tables of valid steps).
    std::uint32_t intern(ProfileStep&& step, std::uint64_t h) {
        std::size_t at = home(h);
        for (; slots_[at].used; at = (at + 1) & (slots_.size() - 1)) {
            if (slots_[at].hash == h && steps[slots_[at].index] == step) return slots_[at].index;
        }
        return add(std::move(step), h, at);
    }

    // How many distinct steps share the most common hash: the library compares a step with
    // each of them, reading it again each time.
    std::uint64_t most_sharing_one_hash() const {
        std::vector<std::uint64_t> sorted = hashes;
        std::sort(sorted.begin(), sorted.end());
        std::uint64_t most = sorted.empty() ? 0 : 1, run = 1;
        for (std::size_t i = 1; i < sorted.size(); ++i) {
            run = sorted[i] == sorted[i - 1] ? run + 1 : 1;
            most = std::max(most, run);
        }
        return most;
    }

    std::vector<ProfileStep> steps;
    std::vector<std::uint64_t> hashes;

  private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t index = 0;
        bool used = false;
    };

    std::uint32_t add(ProfileStep&& step, std::uint64_t h, std::size_t at) {
        const auto index = static_cast<std::uint32_t>(steps.size());
        steps.push_back(std::move(step));
        hashes.push_back(h);
        slots_[at] = Slot{h, index, true};
        if (2 * steps.size() > slots_.size()) grow();
        return index;
    }

    std::size_t home(std::uint64_t h) const {
        return static_cast<std::size_t>((h * 0x9e3779b97f4a7c15ULL) >> (64 - bits_));
    }

    void grow() {
        ++bits_;
        std::vector<Slot> old(std::size_t{1} << bits_);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (!slot.used) continue;
            std::size_t at = home(slot.hash);
            while (slots_[at].used) at = (at + 1) & (slots_.size() - 1);
            slots_[at] = slot;
        }
    }

    unsigned bits_ = 6;
    std::vector<Slot> slots_;
};

// Steps already met in exactly this encoding: the words from the step to the end of its last
// part, compared whole. Identical words behind an identical pointer size decode to the same
// step (pointers are relative), so a hit skips decoding, hashing and comparing by value. Only
// steps whose parts follow them closely are kept; any other encoding takes the value path.
class EncodingCache {
  public:
    static constexpr std::size_t kMaxSpanWords = 64;
    static constexpr std::size_t kMaxStructWords = 8;

    struct Hit {
        std::uint32_t id;
        std::uint64_t content;
    };

    const Hit* find(const WordSegment& seg, std::uint64_t pointer, std::size_t at) const {
        const Entry& e = entries_[slot(seg, pointer, at)];
        if (e.span == 0 || e.sizes != (pointer >> 32) || !seg.holds(at, e.span)) return nullptr;
        if (std::memcmp(seg.base + at * 8, pool_.data() + e.offset, e.span * 8) != 0) {
            return nullptr;
        }
        return &e.hit;
    }

    void keep(const WordSegment& seg, std::uint64_t pointer, std::size_t at, std::size_t span,
              Hit hit) {
        if (span == 0 || span > kMaxSpanWords || pool_.size() + span > kMaxPoolWords) return;
        Entry& e = entries_[slot(seg, pointer, at)];
        e.sizes = pointer >> 32;
        e.span = span;
        e.offset = pool_.size();
        e.hit = hit;
        pool_.resize(e.offset + span);
        std::memcpy(pool_.data() + e.offset, seg.base + at * 8, span * 8);
    }

    static bool fits(std::uint64_t pointer) {
        return ((pointer >> 32) & 0xffff) + (pointer >> 48) <= kMaxStructWords;
    }

  private:
    struct Entry {
        std::uint64_t sizes = 0;
        std::size_t span = 0;
        std::size_t offset = 0;
        Hit hit{};
    };
    static constexpr std::size_t kSlots = 1024;
    static constexpr std::size_t kMaxPoolWords = std::size_t{1} << 18;

    // Keyed by the step's own words (numbers and pointers, which give the parts' sizes).
    std::size_t slot(const WordSegment& seg, std::uint64_t pointer, std::size_t at) const {
        const std::size_t words = ((pointer >> 32) & 0xffff) + (pointer >> 48);
        std::uint64_t h = pointer >> 32;
        for (std::size_t i = 0; i < words; ++i) h = hash::mix(h, seg.word(at + i));
        return static_cast<std::size_t>(h) & (kSlots - 1);
    }

    std::vector<Entry> entries_ = std::vector<Entry>(kSlots);
    std::vector<std::uint64_t> pool_;  // the words of every kept step, in kept order
};

struct TileAt {
    std::uint32_t physical = 0;
    ListAt samples;
    std::size_t samples_pointer = StructAt::kNone;
};

// One thread's share: a run of whole tiles, its steps numbered in its own table.
struct Share {
    std::size_t first_tile = 0;
    std::size_t end_tile = 0;
    StepTable table;
    std::uint64_t traversal_structs = 0;  // the steps' own words, over all samples
    std::uint64_t traversal_content = 0;  // their texts and lists, over all samples
    bool ok = true;
};

class Reader {
  public:
    // `limit` is the library's traversal limit, `budget` its record budget in bytes.
    Reader(const WordSegment& seg, const std::vector<TileAt>& tiles, ProfileReport& report,
           const InputFile* input, std::uint64_t limit, std::uint64_t budget)
        : seg_(seg),
          tiles_(tiles),
          report_(report),
          input_(input),
          limit_(limit),
          most_entries_(std::min(limit, budget / sizeof(ProfileMetadata))) {}

    void read_share(Share& share) const {
        EncodingCache cache;
        std::vector<std::pair<std::string_view, std::string_view>> metadata;
        StepView view;
        view.metadata = &metadata;
        std::optional<std::uint32_t> null_step;
        for (std::size_t t = share.first_tile; t < share.end_tile && share.ok; ++t) {
            const auto part = tile_part(t);
            if (input_ != nullptr) input_->read_ahead(part);
            share.ok = read_tile(t, share, cache, view, null_step);
            if (input_ != nullptr) input_->let_go(part);
        }
    }

  private:
    bool read_tile(std::size_t t, Share& share, EncodingCache& cache, StepView& view,
                   std::optional<std::uint32_t>& null_step) const {
        const ListAt& list = tiles_[t].samples;
        auto& samples = report_.tiles[t].samples;
        samples.resize(list.count);
        for (std::uint32_t i = 0; i < list.count; ++i) {
            const StructAt sample = list.element(i);
            CycleSample& out = samples[i];
            out.start_cycle = sample.u32(seg_, 0);
            out.end_cycle = sample.u32(seg_, 4);
            const std::size_t p = sample.pointer(0);
            const std::uint64_t w = p == StructAt::kNone ? 0 : seg_.word(p);
            if (w == 0) {
                if (!null_step) {
                    StructAt none;
                    if (!view_step(seg_, none, most_entries_, view)) return false;
                    null_step = share.table.intern(view, hash_of(view));
                    if (!null_step) return false;
                }
                out.step = *null_step;
                continue;
            }
            StructAt step;
            if (!read_struct(seg_, p, step)) return false;
            share.traversal_structs += std::uint64_t{step.data} + step.pointers;
            const bool cacheable = EncodingCache::fits(w);
            if (cacheable) {
                if (const auto* hit = cache.find(seg_, w, step.at)) {
                    out.step = hit->id;
                    share.traversal_content += hit->content;
                    if (share.traversal_structs + 2 * share.traversal_content > limit_) {
                        return false;
                    }
                    continue;
                }
            }
            if (!view_step(seg_, step, most_entries_, view)) return false;
            auto id = share.table.intern(view, hash_of(view));
            if (!id) return false;
            out.step = *id;
            share.traversal_content += view.content;
            if (cacheable && view.follows) {
                cache.keep(seg_, w, step.at, view.span_end - step.at, {*id, view.content});
            }
            // The library reads every step at least twice: past its limit, stop here.
            if (share.traversal_structs + 2 * share.traversal_content > limit_) return false;
        }
        return true;
    }

    // The bytes of tile `t` as a writer lays them out: its sample list, then its steps, up to
    // the next tile's list. A layout where that does not hold only loses the hint.
    std::span<const std::byte> tile_part(std::size_t t) const {
        constexpr std::size_t kMaxPartWords = std::size_t{8} << 20;
        const ListAt& list = tiles_[t].samples;
        if (list.count == 0) return {};
        std::size_t end = seg_.words;
        if (t + 1 < tiles_.size() && tiles_[t + 1].samples.count != 0)
            end = tiles_[t + 1].samples.tag;
        if (end <= list.tag || end - list.tag > kMaxPartWords) end = list.at + list.words;
        return {seg_.base + list.tag * 8, (end - list.tag) * 8};
    }

    const WordSegment& seg_;
    const std::vector<TileAt>& tiles_;
    ProfileReport& report_;
    const InputFile* input_;
    std::uint64_t limit_;
    std::uint64_t most_entries_;
};

// Splits the tiles into `threads` runs of about equal samples.
std::vector<Share> shares_of(const std::vector<TileAt>& tiles, std::uint64_t samples,
                             unsigned threads) {
    std::vector<Share> shares(threads);
    std::size_t tile = 0;
    std::uint64_t seen = 0;
    for (unsigned k = 0; k < threads; ++k) {
        shares[k].first_tile = tile;
        const std::uint64_t goal = samples * (k + 1) / threads;
        while (tile < tiles.size() && (seen < goal || k + 1 == threads)) {
            seen += tiles[tile].samples.count;
            ++tile;
        }
        shares[k].end_tile = tile;
    }
    return shares;
}

template <class Work>
void run_shares(std::vector<Share>& shares, const InputFile* input, const Work& work) {
    std::vector<std::jthread> helpers;
    helpers.reserve(shares.size());
    for (std::size_t k = 1; k < shares.size(); ++k) {
        helpers.emplace_back([&, k]() {
            InputFile::Guard guard;
            std::optional<InputFile::ThreadWatch> watch;
            if (input != nullptr) watch.emplace(*input);
            work(shares[k], k);
        });
    }
    if (!shares.empty()) work(shares[0], 0);
}

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    return a > kMaxU64 - b ? kMaxU64 : a + b;
}
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > kMaxU64 / b ? kMaxU64 : a * b;
}

}  // namespace

std::optional<ProfileReport> read_profile_in_place(kj::ArrayPtr<const capnp::word> words,
                                                   const InPlaceReading& how) {
    // One segment only: a message of several is read by the library.
    if (words.size() < 1) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::byte*>(words.begin());
    if (le::load<std::uint32_t>(bytes) != 0) return std::nullopt;
    const WordSegment seg{bytes + 8, le::load<std::uint32_t>(bytes + 4)};
    if (seg.words > words.size() - 1 || seg.words == 0) return std::nullopt;

    StructAt root;
    if (!read_struct(seg, 0, root)) return std::nullopt;
    const std::uint32_t version = root.u32(seg, 0);
    if (version == 0 || version > 3) return std::nullopt;
    ListAt tile_list;
    if (!read_list(seg, root.pointer(0), tile_list)) return std::nullopt;

    std::uint64_t traversal = 1 + root.data + root.pointers;
    if (root.pointer(0) != StructAt::kNone && seg.word(root.pointer(0)) != 0) {
        traversal += tile_list.traversal();
    }
    // What the library's record budget allows; a message that needs more goes to the library.
    const std::uint64_t message_bytes = std::uint64_t{words.size()} * 8;
    const std::uint64_t budget = add_sat(mul_sat(message_bytes, 4), std::uint64_t{1} << 16);
    std::uint64_t records = mul_sat(tile_list.count, sizeof(TileProfile));
    if (records > budget) return std::nullopt;
    std::vector<TileAt> tiles(tile_list.count);
    std::uint64_t samples = 0;
    for (std::uint32_t t = 0; t < tile_list.count; ++t) {
        const StructAt tile = tile_list.element(t);
        tiles[t].physical = tile.u32(seg, 0);
        tiles[t].samples_pointer = tile.pointer(0);
        if (!read_list(seg, tile.pointer(0), tiles[t].samples)) return std::nullopt;
        if (tile.pointer(0) != StructAt::kNone && seg.word(tile.pointer(0)) != 0) {
            traversal = add_sat(traversal, tiles[t].samples.traversal());
        }
        samples += tiles[t].samples.count;
    }
    records = add_sat(records, mul_sat(samples, sizeof(CycleSample)));
    if (records > budget) return std::nullopt;

    ProfileReport report;
    report.clock_hz = root.u64(seg, 8);
    report.tiles.resize(tiles.size());
    for (std::size_t t = 0; t < tiles.size(); ++t)
        report.tiles[t].physical_tile = tiles[t].physical;

    const std::uint64_t most_threads =
        std::max<std::uint64_t>(1, samples / std::max<std::size_t>(1, how.min_samples_per_thread));
    const auto threads = static_cast<unsigned>(std::max<std::uint64_t>(
        1, std::min({std::uint64_t{how.threads}, most_threads, std::uint64_t{tiles.size()}})));
    std::vector<Share> shares = shares_of(tiles, samples, threads);
    const std::uint64_t limit = capnp_reader_options(words.size()).traversalLimitInWords;
    const Reader reader(seg, tiles, report, how.input, limit, budget);
    run_shares(shares, how.input, [&](Share& share, std::size_t) { reader.read_share(share); });

    // The shares' tables in tile order give the numbers the file's order gives.
    StepTable steps;
    std::vector<std::vector<std::uint32_t>> renumber(shares.size());
    for (std::size_t k = 0; k < shares.size(); ++k) {
        Share& share = shares[k];
        if (!share.ok) return std::nullopt;
        traversal = add_sat(traversal, share.traversal_structs);
        for (std::size_t i = 0; i < share.table.steps.size(); ++i) {
            renumber[k].push_back(
                steps.intern(std::move(share.table.steps[i]), share.table.hashes[i]));
        }
    }
    std::uint64_t content = 0;
    for (const Share& share : shares) content = add_sat(content, share.traversal_content);
    // Each sample's step is read once for its hash and then once for each known step of the
    // same hash (or once more to copy it when new).
    traversal = add_sat(traversal, mul_sat(content, 2 + steps.most_sharing_one_hash()));
    if (traversal > limit) return std::nullopt;
    for (const ProfileStep& step : steps.steps) {
        records = add_sat(records, mul_sat(step.metadata.size(), sizeof(ProfileMetadata)));
    }
    if (records > budget) return std::nullopt;

    run_shares(shares, nullptr, [&](Share& share, std::size_t k) {
        const auto& to = renumber[k];
        bool same = true;
        for (std::size_t i = 0; i < to.size() && same; ++i) same = to[i] == i;
        if (same) return;
        for (std::size_t t = share.first_tile; t < share.end_tile; ++t) {
            for (CycleSample& s : report.tiles[t].samples) s.step = to[s.step];
        }
    });
    report.steps = std::move(steps.steps);
    return report;
}

}  // namespace zor::package
