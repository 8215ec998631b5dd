#include "profile/query.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>

namespace zor::profile {

namespace {

constexpr std::string_view kNoKernel = "(no kernel)";
constexpr std::string_view kMissing = "(missing)";

// Room for "phase 4294967295/4294967295" and "tile 4294967295".
using NameBuffer = std::array<char, 32>;

char* append(char* out, std::string_view text) {
    return std::copy(text.begin(), text.end(), out);
}

char* append(char* out, std::uint32_t value) {
    // 10 digits always fit: every caller leaves room for them.
    return std::to_chars(out, out + 10, value).ptr;
}

std::string decimal(std::uint32_t value) {
    char buf[10];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// The value of the step's first metadata entry called `key`, if any.
const std::string* metadata_value(const ProfileStep& step, std::string_view key) {
    for (const auto& entry : step.metadata) {
        if (entry.name == key) return &entry.value;
    }
    return nullptr;
}

std::string_view metadata_key(const Query& query) {
    return query.metadata_key ? std::string_view(*query.metadata_key) : std::string_view();
}

// The group name alone, without allocating: a view of the step's own text, of a constant, or of
// `buffer` for the names made from numbers.
std::string_view group_name(const Query& query, std::uint32_t physical_tile,
                            const ProfileStep& step, NameBuffer& buffer) {
    switch (query.group_by) {
        case GroupBy::Kind:
            return kind_name(step);
        case GroupBy::Kernel:
            return step.kernel.empty() ? kNoKernel : std::string_view(step.kernel);
        case GroupBy::Operation:
            return step.operation;
        case GroupBy::Phase: {
            char* end = append(buffer.data(), "phase ");
            end = append(end, step.phase);
            end = append(end, "/");
            end = append(end, step.epoch);
            return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
        }
        case GroupBy::Tile: {
            char* end = append(append(buffer.data(), "tile "), physical_tile);
            return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
        }
        case GroupBy::Metadata: {
            const std::string* value = metadata_value(step, metadata_key(query));
            return value ? std::string_view(*value) : kMissing;
        }
    }
    return {};
}

// The filters that depend on the step alone (not on the tile or the time), so the scan can
// work them out once per distinct step.
bool step_matches(const Query& query, const ProfileStep& step) {
    if (query.kind && *query.kind != kind_of(step)) return false;
    if (query.kernel && *query.kernel != step.kernel) return false;
    if (query.operation_contains &&
        step.operation.find(*query.operation_contains) == std::string::npos) {
        return false;
    }
    if (!query.phases.empty() && !query.phases.contains(step.phase)) return false;
    for (const auto& filter : query.metadata) {
        bool satisfied = std::ranges::any_of(step.metadata, [&](const auto& entry) {
            return entry.name == filter.name && (!filter.value || entry.value == *filter.value);
        });
        if (!satisfied) return false;
    }
    return true;
}

bool tile_selected(const Query& query, std::uint32_t physical_tile) {
    return query.tiles.empty() || query.tiles.contains(physical_tile);
}

bool runs_at(std::optional<std::uint64_t> at_offset, std::uint64_t offset, std::uint32_t duration) {
    if (!at_offset) return true;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t end = offset > kMax - duration ? kMax : offset + duration;
    return offset <= *at_offset && *at_offset < end;
}

struct PhaseId {
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    auto operator<=>(const PhaseId&) const = default;
};

// One phase's intervals. union_length is all that is ever asked of them, so the list may be
// replaced by its union at any time: a sample that extends the last interval is folded into it
// (a tile's samples of one phase often follow one another), and a list that has doubled since
// it was last joined is sorted and joined in place (the tiles of a phase overlap heavily). The
// list stays a few intervals long where the samples number millions.
class IntervalList {
  public:
    void add(std::uint64_t start, std::uint64_t end) {
        if (!items_.empty() && items_.back().first <= end && start <= items_.back().second) {
            auto& last = items_.back();
            last.first = std::min(last.first, start);
            last.second = std::max(last.second, end);
            // Widened, the last joined interval may no longer follow the one before it.
            if (sorted_ == items_.size()) --sorted_;
            return;
        }
        items_.emplace_back(start, end);
        if (items_.size() >= join_at_) join();
    }

    std::span<const Interval> items() const { return items_; }

  private:
    void join() {
        // What the last join left is still in order: only the intervals added since are sorted,
        // then merged with it.
        const auto tail = items_.begin() + static_cast<std::ptrdiff_t>(sorted_);
        std::sort(tail, items_.end());
        std::inplace_merge(items_.begin(), tail, items_.end());
        std::size_t kept = 0;
        for (const auto& next : items_) {
            if (kept != 0 && items_[kept - 1].second >= next.first) {
                items_[kept - 1].second = std::max(items_[kept - 1].second, next.second);
            } else {
                items_[kept++] = next;
            }
        }
        items_.resize(kept);
        sorted_ = kept;
        join_at_ = std::max<std::size_t>(kFirstJoin, 2 * kept);
    }

    static constexpr std::size_t kFirstJoin = 64;
    std::vector<Interval> items_;
    // items_[0, sorted_) are in order and apart, as the last join left them.
    std::size_t sorted_ = 0;
    std::size_t join_at_ = kFirstJoin;
};

// The k-th smallest (from 0) of the values of every list, as if they were one: the high 16 bits
// of the value found by counting, then the low 16 among the values of those high bits. Two
// passes, and no copy of lists that together may hold most of a profile's samples.
std::uint32_t kth_smallest(std::span<const std::span<const std::uint32_t>> lists, std::uint64_t k) {
    std::vector<std::uint64_t> count(std::size_t{1} << 16);
    for (auto list : lists) {
        for (std::uint32_t v : list) ++count[v >> 16];
    }
    std::uint32_t high = 0;
    for (; k >= count[high]; ++high) k -= count[high];
    std::ranges::fill(count, 0);
    for (auto list : lists) {
        for (std::uint32_t v : list) {
            if (v >> 16 == high) ++count[v & 0xffff];
        }
    }
    std::uint32_t low = 0;
    for (; k >= count[low]; ++low) k -= count[low];
    return high << 16 | low;
}

struct Accumulator {
    Dimensions dimensions;
    std::vector<std::uint32_t> durations;
    // Durations of other threads' parts that did not fit into `durations` as it stood: kept as
    // they came, so that merging never holds a group's durations twice.
    std::vector<std::vector<std::uint32_t>> more_durations;
    static constexpr std::size_t kCopiedDurations = std::size_t{1} << 16;
    std::set<std::uint32_t> tiles;
    std::map<PhaseId, IntervalList> phases;
    std::uint64_t work_cycles = 0;
    std::uint64_t first_offset = 0;
    std::uint64_t last_offset = 0;
    const package::TileProfile* last_tile = nullptr;  // the tile last added to `tiles`

    IntervalList& phase_intervals(const ProfileStep& step) {
        return phases[PhaseId{step.phase, step.epoch}];
    }

    // Adds one matched sample of `tile`; `intervals` is this group's list for the sample's
    // phase and epoch.
    void add(const package::TileProfile& tile, IntervalList& intervals, std::uint64_t offset,
             std::uint32_t duration) {
        durations.push_back(duration);
        if (last_tile != &tile) {
            tiles.insert(tile.physical_tile);
            last_tile = &tile;
        }
        std::uint64_t end = offset + duration;
        intervals.add(offset, end);
        work_cycles += duration;
        first_offset = std::min(first_offset, offset);
        last_offset = std::max(last_offset, end);
    }

    // Takes in the same group's matches from later tiles. Every figure of the summary is a
    // sum, an extreme, a union or an order statistic, none of which depends on the order the
    // samples came in.
    void merge(Accumulator&& later) {
        if (later.durations.size() > durations.size()) std::swap(durations, later.durations);
        // A small group is copied whole: counting needs tables of 2^16 entries.
        if (durations.size() + later.durations.size() < kCopiedDurations ||
            durations.capacity() - durations.size() >= later.durations.size()) {
            durations.insert(durations.end(), later.durations.begin(), later.durations.end());
        } else {
            more_durations.push_back(std::move(later.durations));
        }
        for (auto& list : later.more_durations) more_durations.push_back(std::move(list));
        tiles.merge(later.tiles);
        for (auto& [id, intervals] : later.phases) {
            auto [it, added] = phases.try_emplace(id);
            if (added) {
                it->second = std::move(intervals);
                continue;
            }
            for (const auto& [start, end] : intervals.items()) it->second.add(start, end);
        }
        work_cycles += later.work_cycles;
        first_offset = std::min(first_offset, later.first_offset);
        last_offset = std::max(last_offset, later.last_offset);
    }

    GroupSummary summary(std::string name, std::uint64_t clock_hz) && {
        GroupSummary g;
        g.name = std::move(name);
        g.dimensions = std::move(dimensions);
        if (!more_durations.empty())
            return std::move(*this).summary_of_parts(std::move(g), clock_hz);
        place_order_statistics();
        g.sample_count = durations.size();
        if (!durations.empty()) {
            g.mean_cycles =
                static_cast<double>(work_cycles) / static_cast<double>(durations.size());
            g.maximum_cycles = durations.back();
        }
        g.p50_cycles = percentile(durations, 50);
        g.p95_cycles = percentile(durations, 95);
        return std::move(*this).rest_of_summary(std::move(g), clock_hz);
    }

    // The same, the durations in several lists.
    GroupSummary summary_of_parts(GroupSummary g, std::uint64_t clock_hz) && {
        std::vector<std::span<const std::uint32_t>> lists{durations};
        for (const auto& list : more_durations) lists.emplace_back(list);
        std::uint64_t n = 0;
        for (auto list : lists) {
            n += list.size();
            for (std::uint32_t d : list) g.maximum_cycles = std::max(g.maximum_cycles, d);
        }
        g.sample_count = n;
        g.mean_cycles = static_cast<double>(work_cycles) / static_cast<double>(n);
        g.p50_cycles = kth_smallest(lists, 50 * (n - 1) / 100);
        g.p95_cycles = kth_smallest(lists, 95 * (n - 1) / 100);
        return std::move(*this).rest_of_summary(std::move(g), clock_hz);
    }

    GroupSummary rest_of_summary(GroupSummary g, std::uint64_t clock_hz) && {
        g.tile_count = tiles.size();
        g.phase_count = phases.size();
        for (const auto& [id, intervals] : phases) {
            g.phase_cycles += union_length(intervals.items());
        }
        g.phase_ms = cycles_to_ms(g.phase_cycles, clock_hz);
        g.work_cycles = work_cycles;
        if (g.phase_cycles != 0) {
            g.average_active_tiles =
                static_cast<double>(work_cycles) / static_cast<double>(g.phase_cycles);
        }
        g.first_offset = first_offset;
        g.last_offset = last_offset;
        return g;
    }

    // Only three positions of the sorted durations are ever read: the 50th and 95th percentile
    // and the last. Putting just those in place is linear where a full sort of a big group is
    // not; the values there are exactly those a sort would leave.
    void place_order_statistics() {
        if (durations.size() < 2) return;
        auto at = [&](unsigned percent) {
            return durations.begin() +
                   static_cast<std::ptrdiff_t>(percent * (durations.size() - 1) / 100);
        };
        auto p95 = at(95);
        std::ranges::nth_element(durations, p95);
        std::nth_element(durations.begin(), at(50), p95);
        std::iter_swap(std::max_element(p95, durations.end()), durations.end() - 1);
    }
};

// Group names are looked up by view, so a sample whose group exists costs no allocation.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using GroupMap = std::unordered_map<std::string, Accumulator, NameHash, std::equal_to<>>;

// What the scan learns about a step the first time it meets it: whether the step passes the
// step filters, and if so its group and that group's interval list for the step's phase.
// The reader numbers a profile's few hundred distinct steps, which stand for its millions of
// samples, so the scan does the string work once per step and then finds it by the sample's
// step number.
struct StepFacts {
    std::uint64_t scope = 0;  // the facts hold within this scope (a tile, when grouping by tile)
    std::uint32_t step = 0;   // the step's number in the part, or kPastSteps
    bool matches = false;
    Accumulator* group = nullptr;       // a node of the group map: stays put
    IntervalList* intervals = nullptr;  // a node of the group's phase map: stays put
};

// A sample's step past the steps known, which stands for the empty step.
constexpr std::uint32_t kPastSteps = std::numeric_limits<std::uint32_t>::max();

// A matched sample as the scan keeps it: its step by number, resolved when the report is made.
struct Match {
    std::uint32_t tile = 0;
    std::uint64_t offset = 0;
    std::uint32_t duration = 0;
    std::uint32_t step = 0;
};

// The longest samples seen so far, at most `limit` of them. Ordered by duration descending,
// then tile, then offset, then scan order, which is what a stable sort of all matches by the
// first three would give. The worst kept candidate sits at the top of the heap.
class CandidateList {
  public:
    explicit CandidateList(std::size_t limit) : limit_(limit) {}

    void offer(const Match& match) {
        if (limit_ == 0) return;
        Entry entry{match, next_++};
        if (heap_.size() < limit_) {
            heap_.push_back(entry);
            std::ranges::push_heap(heap_, before);
        } else if (before(entry, heap_.front())) {
            std::ranges::pop_heap(heap_, before);
            heap_.back() = entry;
            std::ranges::push_heap(heap_, before);
        }
    }

    // The kept matches in the order they were offered: offered again in that order, after the
    // matches of the tiles before them, they keep their place.
    std::vector<Match> in_scan_order() && {
        std::ranges::sort(heap_, {}, &Entry::order);
        std::vector<Match> out;
        out.reserve(heap_.size());
        for (const auto& entry : heap_) out.push_back(entry.match);
        return out;
    }

    template <class StepOf>
    std::vector<SampleRecord> records(const StepOf& step_of) && {
        std::ranges::sort_heap(heap_, before);
        std::vector<SampleRecord> out;
        out.reserve(heap_.size());
        for (const auto& entry : heap_) {
            const Match& m = entry.match;
            out.push_back(sample_record(Candidate{m.tile, m.offset, m.duration, &step_of(m.step)}));
        }
        return out;
    }

  private:
    struct Entry {
        Match match;
        std::uint64_t order = 0;
    };

    static bool before(const Entry& a, const Entry& b) {
        const auto& x = a.match;
        const auto& y = b.match;
        if (x.duration != y.duration) return x.duration > y.duration;
        if (x.tile != y.tile) return x.tile < y.tile;
        if (x.offset != y.offset) return x.offset < y.offset;
        return a.order < b.order;
    }

    std::size_t limit_;
    std::uint64_t next_ = 0;
    std::vector<Entry> heap_;
};

}  // namespace

std::uint32_t duration(const CycleSample& sample) {
    return sample.end_cycle - sample.start_cycle;
}

StepKind kind_of(const ProfileStep& step) {
    switch (step.kind) {
        case package::ProfileStepKind::Exchange:
            return StepKind::Exchange;
        case package::ProfileStepKind::Compute:
            return StepKind::Compute;
        case package::ProfileStepKind::Synchronization:
            return StepKind::Synchronization;
        case package::ProfileStepKind::Idle:
            return StepKind::Idle;
    }
    // The reader admits no other value; a record built in memory with one reads as the
    // schema's default.
    return StepKind::Exchange;
}

std::string_view kind_name(const ProfileStep& step) {
    switch (kind_of(step)) {
        case StepKind::Exchange:
            return "exchange";
        case StepKind::Compute:
            return "compute";
        case StepKind::Synchronization:
            return "synchronization";
        case StepKind::Idle:
            return "idle";
    }
    return "exchange";
}

bool matches_query(const Query& query, std::uint32_t physical_tile, const ProfileStep& step,
                   std::uint64_t offset, std::uint32_t duration) {
    return tile_selected(query, physical_tile) && runs_at(query.at_offset, offset, duration) &&
           step_matches(query, step);
}

GroupKey group_key(const Query& query, std::uint32_t physical_tile, const ProfileStep& step) {
    NameBuffer buffer;
    GroupKey key{std::string(group_name(query, physical_tile, step, buffer)), {}};
    switch (query.group_by) {
        case GroupBy::Phase:
            key.dimensions.emplace("phase", decimal(step.phase));
            key.dimensions.emplace("epoch", decimal(step.epoch));
            break;
        case GroupBy::Tile:
            key.dimensions.emplace("physicalTile", decimal(physical_tile));
            break;
        case GroupBy::Metadata:
            key.dimensions.emplace("metadataKey", std::string(metadata_key(query)));
            key.dimensions.emplace("metadataValue", key.name);
            break;
        case GroupBy::Kind:
        case GroupBy::Kernel:
        case GroupBy::Operation:
            break;
    }
    return key;
}

std::uint64_t union_length(std::span<const Interval> intervals) {
    if (intervals.empty()) return 0;
    std::vector<Interval> sorted(intervals.begin(), intervals.end());
    std::ranges::sort(sorted);
    std::uint64_t total = 0;
    Interval current = sorted.front();
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const auto& next = sorted[i];
        if (current.second >= next.first) {
            current.second = std::max(current.second, next.second);
        } else {
            total += current.second - current.first;
            current = next;
        }
    }
    return total + (current.second - current.first);
}

std::uint32_t percentile(std::span<const std::uint32_t> sorted_values, unsigned percent) {
    if (sorted_values.empty()) return 0;
    std::uint64_t last = sorted_values.size() - 1;
    std::uint64_t index = static_cast<std::uint64_t>(percent) * last / 100;
    // A percent above 100 would point past the end; the largest value is the sane answer.
    return sorted_values[std::min(index, last)];
}

double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz) {
    if (clock_hz == 0) return 0.0;
    return static_cast<double>(cycles) * 1000.0 / static_cast<double>(clock_hz);
}

bool compare_groups(SortBy sort_by, const GroupSummary& a, const GroupSummary& b) {
    auto descending = [](auto x, auto y) -> std::optional<bool> {
        if (x != y) return x > y;
        return std::nullopt;
    };
    std::optional<bool> primary;
    switch (sort_by) {
        case SortBy::PhaseCycles:
            primary = descending(a.phase_cycles, b.phase_cycles);
            break;
        case SortBy::WorkCycles:
            primary = descending(a.work_cycles, b.work_cycles);
            break;
        case SortBy::MaximumCycles:
            primary = descending(a.maximum_cycles, b.maximum_cycles);
            break;
        case SortBy::Samples:
            primary = descending(a.sample_count, b.sample_count);
            break;
        case SortBy::Name:
            if (a.name != b.name) primary = a.name < b.name;
            break;
    }
    if (primary) return *primary;
    if (a.first_offset != b.first_offset) return a.first_offset < b.first_offset;
    return a.name < b.name;
}

SampleRecord sample_record(const Candidate& candidate) {
    SampleRecord record;
    record.physical_tile = candidate.tile;
    record.offset = candidate.offset;
    record.duration = candidate.duration;
    if (candidate.step == nullptr) return record;
    const ProfileStep& step = *candidate.step;
    record.phase = step.phase;
    record.epoch = step.epoch;
    record.kind = std::string(kind_name(step));
    record.operation = step.operation;
    record.kernel = step.kernel;
    record.metadata.reserve(step.metadata.size());
    for (const auto& entry : step.metadata) record.metadata.push_back({entry.name, entry.value});
    return record;
}

// One reading thread's share of a query: the groups, counts and longest samples of its run of
// tiles, its steps known by the thread's own numbers.
struct QueryBuilder::Part {
    explicit Part(std::size_t sample_limit) : candidates(sample_limit) {}

    void add_tile(const Query& query, const package::TileProfile& tile,
                  std::span<const ProfileStep> steps);

    GroupMap groups;
    std::vector<StepFacts> facts_of;  // by the part's step number
    StepFacts past;                   // for a step number past the part's steps
    CandidateList candidates;
    // Scope 0 marks facts not yet worked out; every tile scan runs in a later scope.
    std::uint64_t scope = 1;
    std::size_t sample_count = 0;
    std::size_t matched_sample_count = 0;
    std::uint64_t span_cycles = 0;
};

void QueryBuilder::Part::add_tile(const Query& query, const package::TileProfile& tile,
                                  std::span<const ProfileStep> steps) {
    static const ProfileStep empty;
    if (tile.samples.empty()) return;
    const std::uint32_t physical_tile = tile.physical_tile;
    const std::uint32_t origin = tile.samples.front().start_cycle;
    const bool selected = tile_selected(query, physical_tile);
    // A step's group and phase list depend on the tile only when grouping by tile.
    if (query.group_by == GroupBy::Tile) ++scope;
    if (facts_of.size() < steps.size()) facts_of.resize(steps.size());
    NameBuffer buffer;
    sample_count += tile.samples.size();
    for (const auto& sample : tile.samples) {
        const std::uint64_t offset = static_cast<std::uint32_t>(sample.start_cycle - origin);
        const std::uint32_t length = duration(sample);
        span_cycles = std::max(span_cycles, offset + length);
        if (!selected || !runs_at(query.at_offset, offset, length)) continue;
        const bool known = sample.step < steps.size();
        StepFacts& facts = known ? facts_of[sample.step] : past;
        if (facts.scope != scope) {
            const ProfileStep& step = known ? steps[sample.step] : empty;
            facts = StepFacts{scope, known ? sample.step : kPastSteps, step_matches(query, step),
                              nullptr, nullptr};
            if (facts.matches) {
                std::string_view name = group_name(query, physical_tile, step, buffer);
                auto it = groups.find(name);
                if (it == groups.end()) {
                    GroupKey key = group_key(query, physical_tile, step);
                    Accumulator fresh;
                    fresh.dimensions = std::move(key.dimensions);
                    fresh.first_offset = offset;
                    it = groups.emplace(std::move(key.name), std::move(fresh)).first;
                }
                facts.group = &it->second;
                facts.intervals = &it->second.phase_intervals(step);
            }
        }
        if (!facts.matches) continue;
        ++matched_sample_count;
        facts.group->add(tile, *facts.intervals, offset, length);
        candidates.offer(Match{physical_tile, offset, length, facts.step});
    }
}

QueryBuilder::QueryBuilder(Query query) : query_(std::move(query)) {}

QueryBuilder::~QueryBuilder() = default;

void QueryBuilder::start(std::size_t parts) {
    parts_.clear();
    for (std::size_t k = 0; k < parts; ++k) {
        parts_.push_back(std::make_unique<Part>(query_.sample_limit));
    }
}

void QueryBuilder::tile(std::size_t part, std::size_t, const package::TileProfile& tile,
                        std::span<const ProfileStep> steps) {
    parts_[part]->add_tile(query_, tile, steps);
}

void QueryBuilder::finish(const ProfileReport& report,
                          std::span<const std::vector<std::uint32_t>> renumber) {
    QueryReport out;
    out.clock_hz = report.clock_hz;
    out.tile_count = report.tiles.size();
    out.at_offset = query_.at_offset;

    // The parts in tile order: the first part to meet a group brings it.
    GroupMap groups;
    CandidateList candidates(query_.sample_limit);
    for (std::size_t k = 0; k < parts_.size(); ++k) {
        Part& part = *parts_[k];
        out.sample_count += part.sample_count;
        out.matched_sample_count += part.matched_sample_count;
        out.profile_span_cycles = std::max(out.profile_span_cycles, part.span_cycles);
        for (auto& [name, accumulator] : part.groups) {
            auto [it, added] = groups.try_emplace(name);
            if (added) {
                it->second = std::move(accumulator);
            } else {
                it->second.merge(std::move(accumulator));
            }
        }
        const std::vector<std::uint32_t>& to = renumber[k];
        for (Match m : std::move(part.candidates).in_scan_order()) {
            // Numbers past the part's steps become the report's slot for the empty step.
            m.step =
                m.step < to.size() ? to[m.step] : static_cast<std::uint32_t>(report.steps.size());
            candidates.offer(m);
        }
    }
    parts_.clear();
    out.profile_span_ms = cycles_to_ms(out.profile_span_cycles, out.clock_hz);

    out.groups.reserve(groups.size());
    for (auto& [name, accumulator] : groups) {
        out.groups.push_back(std::move(accumulator).summary(name, out.clock_hz));
    }
    std::ranges::sort(out.groups, [&](const GroupSummary& a, const GroupSummary& b) {
        return compare_groups(query_.sort_by, a, b);
    });
    if (query_.limit && out.groups.size() > *query_.limit) out.groups.resize(*query_.limit);
    out.samples = std::move(candidates).records([&](std::uint32_t slot) -> const ProfileStep& {
        return report.step_in_slot(slot);
    });
    report_ = std::move(out);
}

QueryReport QueryBuilder::report() && {
    return std::move(report_);
}

QueryReport query(const ProfileReport& report, const Query& query) {
    QueryBuilder builder(query);
    package::visit_report(report, builder);
    return std::move(builder).report();
}

}  // namespace zor::profile
