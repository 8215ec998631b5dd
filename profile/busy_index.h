#pragma once
// How many tiles were busy with each kind over any stretch of the profile, at a cost of about
// the columns asked for instead of the samples.
//
// The busy cycles of one kind before a time t are Σ (t − start) over the samples that started
// before t, less Σ (t − end) over those that ended before it. So the sorted starts and the
// sorted ends of each kind, with running sums, answer for any t in two binary searches; a
// column of the overview is the difference of its two edges, exact in integers.
//
// Each start and end is kept in 4 bytes (an end may pass 2^32: those come last, with the bit
// above the 32 implied), plus 16 bytes of running sum per 128 values: about 8.25 bytes per
// sample.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "profile/timeline_index.h"

namespace zor::profile {

class BusyIndex {
  public:
    // Over every sample of the index's rows, by the kind of its page step; samples of a step
    // the index does not know are left out. Does not keep a reference to the index.
    explicit BusyIndex(const TimelineIndex& index);

    // Average busy tiles per kind and column: 4 × width values, kind-major; column x covers
    // [x·F/W, (x+1)·F/W) of the full end F. Cost: width × kinds binary searches.
    std::vector<double> overview(std::uint32_t width) const;

    // Bytes the index holds.
    std::size_t memory_bytes() const;

  private:
    __extension__ typedef unsigned __int128 Sum;

    // A sorted list of cycles below 2^33 and the running sums that count and add up the ones
    // below any bound.
    struct SortedCycles {
        std::vector<std::uint32_t> low;  // the low 32 bits, ascending by the whole value
        std::size_t high_from = 0;       // from here on the values are 2^32 + low
        std::vector<Sum> sums;           // the sum of the values before index kSumStride·j

        std::uint64_t value(std::size_t i) const {
            return (i >= high_from ? std::uint64_t{1} << 32 : 0) + low[i];
        }
        // The number of values below `bound`, searching from index `from` on (a lower bound
        // of the answer).
        std::size_t count_below(std::uint64_t bound, std::size_t from) const;
        // The sum of the first `count` values.
        Sum sum_of_first(std::size_t count) const;
        // Fills `sums`, already at its size, from the sorted values.
        void add_sums();
    };

    static constexpr std::size_t kSumStride = 128;
    static constexpr std::size_t kKinds = 4;

    SortedCycles starts_[kKinds];
    SortedCycles ends_[kKinds];
    std::uint64_t full_end_ = 1;
};

}  // namespace zor::profile
