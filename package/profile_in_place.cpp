#include "package/profile_in_place.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <thread>
#include <vector>

#include "package/message_in_place.h"
#include "package/step_interning.h"

namespace zor::package {

namespace {

using wire::ListAt;
using wire::StructAt;

// A tile as the tile list gives it. Its sample list is found by the thread that reads it, so
// that nothing before the reading touches the pages of every tile (a fault maps a whole window
// of the file around it). `part` is where its bytes lie as a writer lays them out: its sample
// list (or the landing pad before it), then its steps, up to the next tile's list; empty when
// the pointers do not tell. It weighs the tile for the shares and guides the memory hints.
struct TileAt {
    StructAt tile;
    std::span<const std::byte> part;
};

// One thread's share: a run of whole tiles, its steps numbered in its own table.
struct Share {
    std::size_t first_tile = 0;
    std::size_t end_tile = 0;
    StepTable table;
    std::uint64_t traversal_structs = 0;  // the steps' own words, over all samples
    std::uint64_t traversal_content = 0;  // their texts and lists, over all samples
    std::uint64_t records = 0;            // the bytes of the records made, for the budget
    bool ok = true;
};

// The memory hints of one thread, given in stretches of several tiles: each hint is a system
// call, and each release a flush of the thread's translations, which cost more than reading a
// small tile. Tiles laid out one after the other are read ahead and let go together.
class Hints {
  public:
    explicit Hints(const InputFile* input) : input_(input) {}
    Hints(const Hints&) = delete;
    Hints& operator=(const Hints&) = delete;
    ~Hints() { let_go(); }

    void before(std::span<const std::byte> part) {
        if (input_ == nullptr || part.empty()) return;
        if (part.data() >= ahead_begin_ && part.data() + part.size() <= ahead_end_) return;
        ahead_begin_ = part.data();
        ahead_end_ = std::max(
            part.data() + part.size(),
            std::min(part.data() + kStretch, input_->bytes().data() + input_->bytes().size()));
        input_->read_ahead({ahead_begin_, ahead_end_});
    }

    void after(std::span<const std::byte> part) {
        if (input_ == nullptr || part.empty()) return;
        if (part.data() != read_end_) let_go();
        if (read_begin_ == nullptr) read_begin_ = part.data();
        read_end_ = part.data() + part.size();
        if (read_end_ - read_begin_ >= static_cast<std::ptrdiff_t>(kStretch)) let_go();
    }

  private:
    static constexpr std::size_t kStretch = std::size_t{8} << 20;

    void let_go() {
        if (input_ != nullptr && read_begin_ != nullptr) input_->let_go({read_begin_, read_end_});
        read_begin_ = read_end_ = nullptr;
    }

    const InputFile* input_;
    const std::byte* ahead_begin_ = nullptr;
    const std::byte* ahead_end_ = nullptr;
    const std::byte* read_begin_ = nullptr;
    const std::byte* read_end_ = nullptr;
};

class Reader {
  public:
    // `limit` is the library's traversal limit, `budget` its record budget in bytes.
    Reader(const wire::Message& message, const std::vector<TileAt>& tiles, ProfileReport& report,
           const InPlaceReading& how, std::uint64_t limit, std::uint64_t budget)
        : message_(message),
          tiles_(tiles),
          report_(report),
          input_(how.input),
          visitor_(how.visitor),
          limit_(limit),
          budget_(budget),
          most_entries_(std::min(limit, budget / sizeof(ProfileMetadata))) {}

    void read_share(Share& share, std::size_t part) const {
        EncodingCache cache;
        StepView view;
        std::optional<std::uint32_t> null_step;
        Hints hints(input_);
        for (std::size_t t = share.first_tile; t < share.end_tile && share.ok; ++t) {
            hints.before(tiles_[t].part);
            share.ok = read_tile(t, share, cache, view, null_step);
            if (share.ok && visitor_ != nullptr) {
                visitor_->tile(part, t, report_.tiles[t], share.table.steps);
            }
            hints.after(tiles_[t].part);
        }
        if (share.traversal_structs + 2 * share.traversal_content > limit_) share.ok = false;
    }

  private:
    bool read_tile(std::size_t t, Share& share, EncodingCache& cache, StepView& view,
                   std::optional<std::uint32_t>& null_step) const {
        const StructAt& tile = tiles_[t].tile;
        wire::ReadCost list_cost;
        ListAt list;
        if (!message_.read_list(*tile.seg, tile.pointer(0), list, list_cost)) return false;
        share.traversal_structs += list_cost.words;
        // The records of one share never exceed the budget when all of them together do not.
        share.records += std::uint64_t{list.count} * sizeof(CycleSample);
        if (share.records > budget_ || share.traversal_structs > limit_) return false;
        auto& samples = report_.tiles[t].samples;
        samples.resize(list.count);
        for (std::uint32_t i = 0; i < list.count; ++i) {
            const StructAt sample = list.element(i);
            if (i + kAhead < list.count) prefetch_step(list.element(i + kAhead));
            CycleSample& out = samples[i];
            out.start_cycle = sample.field<std::uint32_t>(0);
            out.end_cycle = sample.field<std::uint32_t>(4);
            wire::ReadCost cost;
            StructAt step;
            if (!message_.read_struct(*sample.seg, sample.pointer(0), step, cost)) return false;
            share.traversal_structs += cost.words;
            if (step.seg == nullptr) {
                // No step: the empty step, viewed once.
                if (!null_step) {
                    if (!view_step(message_, step, most_entries_, view)) return false;
                    null_step = share.table.intern(view, hash_of(view));
                    if (!null_step) return false;
                }
                out.step = *null_step;
                continue;
            }
            const bool cacheable = EncodingCache::fits(step);
            const EncodingCache::Hit* hit = cacheable ? cache.find(step) : nullptr;
            if (hit != nullptr) {
                out.step = hit->id;
                share.traversal_content += hit->content;
            } else {
                if (!view_step(message_, step, most_entries_, view)) return false;
                auto id = share.table.intern(view, hash_of(view));
                if (!id) return false;
                out.step = *id;
                share.traversal_content += view.content;
                if (cacheable) cache.keep(step, view, *id);
            }
            // The library reads every step at least twice: past its limit, stop here.
            if (share.traversal_content > limit_) return false;
        }
        return true;
    }

    // Steps lie apart from the sample list, each a dozen words: the hardware does not see the
    // second stream coming, so the step a few samples ahead is asked for early.
    static constexpr std::uint32_t kAhead = 8;
    static void prefetch_step(const StructAt& sample) {
        const std::size_t p = sample.pointer(0);
        if (p == wire::kNone) return;
        const std::uint64_t w = sample.seg->word(p);
        std::size_t at = 0;
        if ((w & 3) != 0 || !wire::detail::target_of(p, w, at) || !sample.seg->holds(at, 2)) return;
        __builtin_prefetch(sample.seg->base + at * 8);
        __builtin_prefetch(sample.seg->base + at * 8 + 64);
    }

    const wire::Message& message_;
    const std::vector<TileAt>& tiles_;
    ProfileReport& report_;
    const InputFile* input_;
    TileVisitor* visitor_;
    std::uint64_t limit_;
    std::uint64_t budget_;
    std::uint64_t most_entries_;
};

// Where each tile's sample list begins, from its pointer alone (a far pointer names its landing
// pad, which a writer puts just before the list); nullptr when the pointer does not say.
const std::byte* list_begins(const wire::Message& message, const StructAt& tile) {
    const std::size_t p = tile.pointer(0);
    if (p == wire::kNone) return nullptr;
    const std::uint64_t w = tile.seg->word(p);
    const wire::Segment* seg = tile.seg;
    std::size_t at = 0;
    if ((w & 3) == 1) {
        if (!wire::detail::target_of(p, w, at)) return nullptr;
    } else if ((w & 3) == 2 && (w >> 32) < message.segments().size()) {
        seg = &message.segments()[w >> 32];
        at = static_cast<std::uint32_t>(w) >> 3;
    } else {
        return nullptr;
    }
    return at < seg->words ? seg->base + at * 8 : nullptr;
}

// Sets each tile's part; returns their bytes in all.
std::uint64_t place_parts(const wire::Message& message, kj::ArrayPtr<const capnp::word> words,
                          std::vector<TileAt>& tiles) {
    constexpr std::size_t kMaxPartBytes = std::size_t{64} << 20;
    const auto* end = reinterpret_cast<const std::byte*>(words.end());
    std::uint64_t total = 0;
    const std::byte* next = tiles.empty() ? nullptr : list_begins(message, tiles[0].tile);
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const std::byte* begin = next;
        next = t + 1 < tiles.size() ? list_begins(message, tiles[t + 1].tile) : end;
        if (begin == nullptr || next == nullptr || next <= begin ||
            static_cast<std::size_t>(next - begin) > kMaxPartBytes) {
            continue;
        }
        tiles[t].part = {begin, static_cast<std::size_t>(next - begin)};
        total += tiles[t].part.size();
    }
    return total;
}

// Splits the tiles into `threads` runs of about equal weight.
std::vector<Share> shares_of(const std::vector<TileAt>& tiles, std::uint64_t weight,
                             unsigned threads) {
    std::vector<Share> shares(threads);
    std::size_t tile = 0;
    std::uint64_t seen = 0;
    for (unsigned k = 0; k < threads; ++k) {
        shares[k].first_tile = tile;
        const std::uint64_t goal = weight / threads * (k + 1);
        while (tile < tiles.size() && (seen < goal || k + 1 == threads)) {
            seen += tiles[tile].part.size();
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
    const wire::Message message(wire::segments_of(words));
    if (message.empty()) return std::nullopt;
    const wire::Segment& first = message.first();
    // The root pointer is the first segment's first word.
    if (first.words == 0) return std::nullopt;
    wire::ReadCost cost{1, false};
    StructAt root;
    if (!message.read_struct(first, 0, root, cost)) return std::nullopt;
    const std::uint32_t version = root.field<std::uint32_t>(0);
    if (version == 0 || version > 3) return std::nullopt;
    ListAt tile_list;
    if (root.seg != nullptr && !message.read_list(*root.seg, root.pointer(0), tile_list, cost)) {
        return std::nullopt;
    }

    // What the library's record budget allows; a message that needs more goes to the library.
    const std::uint64_t message_bytes = std::uint64_t{words.size()} * 8;
    const std::uint64_t budget = add_sat(mul_sat(message_bytes, 4), std::uint64_t{1} << 16);
    std::uint64_t records = mul_sat(tile_list.count, sizeof(TileProfile));
    if (records > budget) return std::nullopt;
    std::vector<TileAt> tiles(tile_list.count);
    ProfileReport report;
    report.clock_hz = root.field<std::uint64_t>(8);
    report.tiles.resize(tiles.size());
    for (std::uint32_t t = 0; t < tile_list.count; ++t) {
        tiles[t].tile = tile_list.element(t);
        report.tiles[t].physical_tile = tiles[t].tile.field<std::uint32_t>(0);
    }
    const std::uint64_t weight = place_parts(message, words, tiles);
    std::uint64_t traversal = cost.words;

    // A sample takes two words (16 bytes) or more.
    const std::uint64_t most_threads = std::max<std::uint64_t>(
        1, weight / 16 / std::max<std::size_t>(1, how.min_samples_per_thread));
    const auto threads = static_cast<unsigned>(std::max<std::uint64_t>(
        1, std::min({std::uint64_t{how.threads}, most_threads, std::uint64_t{tiles.size()}})));
    std::vector<Share> shares = shares_of(tiles, weight, threads);
    const std::uint64_t records_before_shares = records;
    for (Share& share : shares) share.records = records;
    const std::uint64_t limit = capnp_reader_options(words.size()).traversalLimitInWords;
    const Reader reader(message, tiles, report, how, limit, budget);
    if (how.visitor != nullptr) how.visitor->start(shares.size());
    run_shares(shares, how.input,
               [&](Share& share, std::size_t part) { reader.read_share(share, part); });

    // The shares' tables in tile order give the numbers the file's order gives.
    StepTable steps;
    std::vector<std::vector<std::uint32_t>> renumber(shares.size());
    for (std::size_t k = 0; k < shares.size(); ++k) {
        Share& share = shares[k];
        if (!share.ok) return std::nullopt;
        traversal = add_sat(traversal, share.traversal_structs);
        records = add_sat(records, share.records - records_before_shares);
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
    if (how.visitor != nullptr) how.visitor->finish(report, renumber);
    return report;
}

}  // namespace zor::package
