#include "package/profile_in_place.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "package/message_in_place.h"
#include "package/step_interning.h"

namespace zor::package {

namespace {

using wire::ListAt;
using wire::StructAt;

struct TileAt {
    std::uint32_t physical = 0;
    ListAt samples;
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
    Reader(const wire::Message& message, const std::vector<TileAt>& tiles, ProfileReport& report,
           const InputFile* input, std::uint64_t limit, std::uint64_t budget)
        : message_(message),
          tiles_(tiles),
          report_(report),
          input_(input),
          limit_(limit),
          most_entries_(std::min(limit, budget / sizeof(ProfileMetadata))) {}

    void read_share(Share& share) const {
        EncodingCache cache;
        StepView view;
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
        std::size_t end = list.seg->words;
        if (t + 1 < tiles_.size() && tiles_[t + 1].samples.seg == list.seg) {
            end = tiles_[t + 1].samples.tag;
        }
        if (end <= list.tag || end - list.tag > kMaxPartWords) end = list.tag + 1 + list.words;
        return {list.seg->base + list.tag * 8, (end - list.tag) * 8};
    }

    const wire::Message& message_;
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
    std::uint64_t samples = 0;
    for (std::uint32_t t = 0; t < tile_list.count; ++t) {
        const StructAt tile = tile_list.element(t);
        tiles[t].physical = tile.field<std::uint32_t>(0);
        if (!message.read_list(*tile.seg, tile.pointer(0), tiles[t].samples, cost)) {
            return std::nullopt;
        }
        samples += tiles[t].samples.count;
    }
    std::uint64_t traversal = cost.words;
    records = add_sat(records, mul_sat(samples, sizeof(CycleSample)));
    if (records > budget) return std::nullopt;

    ProfileReport report;
    report.clock_hz = root.field<std::uint64_t>(8);
    report.tiles.resize(tiles.size());
    for (std::size_t t = 0; t < tiles.size(); ++t)
        report.tiles[t].physical_tile = tiles[t].physical;

    const std::uint64_t most_threads =
        std::max<std::uint64_t>(1, samples / std::max<std::size_t>(1, how.min_samples_per_thread));
    const auto threads = static_cast<unsigned>(std::max<std::uint64_t>(
        1, std::min({std::uint64_t{how.threads}, most_threads, std::uint64_t{tiles.size()}})));
    std::vector<Share> shares = shares_of(tiles, samples, threads);
    const std::uint64_t limit = capnp_reader_options(words.size()).traversalLimitInWords;
    const Reader reader(message, tiles, report, how.input, limit, budget);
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
