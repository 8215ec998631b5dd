#include "profile/busy_index.h"

#include <algorithm>
#include <array>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

namespace zor::profile {

namespace {

constexpr std::uint64_t kHigh = std::uint64_t{1} << 32;

// Sorts 32-bit values by three passes of 11 bits; `scratch` is at least as long as `values`.
// Millions of values a kind: a comparison sort would take seconds of the server's start.
void radix_sort(std::span<std::uint32_t> values, std::span<std::uint32_t> scratch) {
    constexpr int kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    std::span<std::uint32_t> from = values;
    std::span<std::uint32_t> to = scratch.first(values.size());
    for (int shift = 0; shift < 32; shift += kBits) {
        std::array<std::size_t, kBuckets> at{};
        for (std::uint32_t v : from) ++at[(v >> shift) & (kBuckets - 1)];
        std::size_t sum = 0;
        for (std::size_t& a : at) sum += std::exchange(a, sum);
        for (std::uint32_t v : from) to[at[(v >> shift) & (kBuckets - 1)]++] = v;
        std::swap(from, to);
    }
    // Three passes leave the result in the scratch.
    std::copy(from.begin(), from.end(), values.begin());
}

}  // namespace

BusyIndex::BusyIndex(const TimelineIndex& index) : full_end_(index.full_end()) {
    // Two passes over the samples: count, so that every list is allocated once at its size,
    // then fill. An end past 2^32 goes to the back of its list.
    std::array<std::size_t, kKinds> count{};
    std::array<std::size_t, kKinds> high_ends{};
    auto each_sample = [&](auto&& visit) {
        for (std::size_t r = 0; r < index.rows(); ++r) {
            const auto n = static_cast<std::uint32_t>(index.tile(r).samples.size());
            for (std::uint32_t i = 0; i < n; ++i) {
                const RowSample s = index.sample(r, i);
                const auto kind = index.kind_of(s.step);
                if (!kind) continue;
                const auto k = static_cast<std::size_t>(*kind);
                if (k < kKinds) visit(k, s.offset, std::uint64_t{s.offset} + s.duration);
            }
        }
    };
    each_sample([&](std::size_t k, std::uint32_t, std::uint64_t end) {
        ++count[k];
        if (end >= kHigh) ++high_ends[k];
    });
    std::array<std::size_t, kKinds> next_start{};
    std::array<std::size_t, kKinds> next_low_end{};
    std::array<std::size_t, kKinds> next_high_end{};
    for (std::size_t k = 0; k < kKinds; ++k) {
        starts_[k].low.resize(count[k]);
        starts_[k].high_from = count[k];
        ends_[k].low.resize(count[k]);
        ends_[k].high_from = count[k] - high_ends[k];
        next_high_end[k] = ends_[k].high_from;
    }
    each_sample([&](std::size_t k, std::uint32_t start, std::uint64_t end) {
        starts_[k].low[next_start[k]++] = start;
        const std::size_t at = end >= kHigh ? next_high_end[k]++ : next_low_end[k]++;
        ends_[k].low[at] = static_cast<std::uint32_t>(end);
    });
    // The starts are sorted here while a second thread sorts the ends; each has its scratch,
    // allocated before the thread starts (nothing in the thread can fail).
    const std::size_t longest = *std::max_element(count.begin(), count.end());
    std::vector<std::uint32_t> start_scratch(longest);
    std::vector<std::uint32_t> end_scratch(longest);
    for (std::size_t k = 0; k < kKinds; ++k) {
        starts_[k].sums.resize(starts_[k].low.size() / kSumStride + 1);
        ends_[k].sums.resize(ends_[k].low.size() / kSumStride + 1);
    }
    auto sort_all = [&](SortedCycles* lists, std::vector<std::uint32_t>& scratch) {
        for (std::size_t k = 0; k < kKinds; ++k) {
            const std::span<std::uint32_t> all(lists[k].low);
            radix_sort(all.first(lists[k].high_from), scratch);
            radix_sort(all.subspan(lists[k].high_from), scratch);
            lists[k].add_sums();
        }
    };
    std::jthread ends;
    try {
        ends = std::jthread([&] { sort_all(ends_, end_scratch); });
    } catch (const std::system_error&) {
        sort_all(ends_, end_scratch);  // no thread to be had: one after the other
    }
    sort_all(starts_, start_scratch);
}

void BusyIndex::SortedCycles::add_sums() {
    // `sums` is already at its size: this runs where nothing may fail.
    Sum sum = 0;
    for (std::size_t i = 0; i < low.size(); ++i) {
        if (i % kSumStride == 0) sums[i / kSumStride] = sum;
        sum += value(i);
    }
    if (low.size() % kSumStride == 0) sums.back() = sum;
}

std::size_t BusyIndex::SortedCycles::count_below(std::uint64_t bound, std::size_t from) const {
    if (bound <= kHigh) {
        const auto first = low.begin() + static_cast<std::ptrdiff_t>(std::min(from, high_from));
        const auto last = low.begin() + static_cast<std::ptrdiff_t>(high_from);
        // A bound of exactly 2^32 takes every value below it.
        if (bound == kHigh) return high_from;
        return static_cast<std::size_t>(
            std::lower_bound(first, last, static_cast<std::uint32_t>(bound)) - low.begin());
    }
    const auto first = low.begin() + static_cast<std::ptrdiff_t>(std::max(from, high_from));
    if (bound - kHigh >= kHigh) return low.size();
    return static_cast<std::size_t>(
        std::lower_bound(first, low.end(), static_cast<std::uint32_t>(bound - kHigh)) -
        low.begin());
}

BusyIndex::Sum BusyIndex::SortedCycles::sum_of_first(std::size_t n) const {
    const std::size_t block = n / kSumStride;
    Sum sum = sums[block];
    for (std::size_t i = block * kSumStride; i < n; ++i) sum += value(i);
    return sum;
}

std::vector<double> BusyIndex::overview(std::uint32_t width) const {
    // With t = x·F/W the left edge of column x, W times the busy cycles before t are
    // (started − ended)·x·F − W·(Σ starts − Σ ends) over the starts and ends below t (a whole
    // number of cycles below t is below ⌈x·F/W⌉). A column is the difference of its edges,
    // divided by F.
    __extension__ typedef __int128 Wide;
    const std::uint64_t f = full_end_;
    const std::uint64_t w = width;
    std::vector<double> busy(kKinds * w, 0.0);
    for (std::size_t k = 0; k < kKinds; ++k) {
        const SortedCycles& starts = starts_[k];
        const SortedCycles& ends = ends_[k];
        if (starts.low.empty()) continue;
        std::size_t started = 0;
        std::size_t ended = 0;
        Wide previous = 0;
        for (std::uint64_t x = 1; x <= w; ++x) {
            const std::uint64_t edge = x * f;
            const std::uint64_t bound = (edge + w - 1) / w;
            started = starts.count_below(bound, started);
            ended = ends.count_below(bound, ended);
            const Wide scaled =
                (static_cast<Wide>(started) - static_cast<Wide>(ended)) * static_cast<Wide>(edge) -
                static_cast<Wide>(w) * (static_cast<Wide>(starts.sum_of_first(started)) -
                                        static_cast<Wide>(ends.sum_of_first(ended)));
            busy[k * w + x - 1] = static_cast<double>(scaled - previous) / static_cast<double>(f);
            previous = scaled;
        }
    }
    return busy;
}

std::size_t BusyIndex::memory_bytes() const {
    std::size_t bytes = sizeof(*this);
    for (const SortedCycles* lists : {starts_, ends_}) {
        for (std::size_t k = 0; k < kKinds; ++k) {
            bytes += lists[k].low.capacity() * sizeof(std::uint32_t) +
                     lists[k].sums.capacity() * sizeof(Sum);
        }
    }
    return bytes;
}

}  // namespace zor::profile
