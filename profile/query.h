#pragma once
// The profile query engine: which samples of a profile match a filter, and how they spread over
// groups. One pure function, `query`, and the building blocks it is made of.
//
// Every sample sits on its own tile's time line: its offset is its start cycle minus that of
// the tile's first sample, its duration is end minus start, both modulo 2^32 because the cycle
// counter is free-running and wraps. Tiles are thus aligned at their first samples.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package/profile_report.h"
#include "package/records.h"
#include "package/tile_visitor.h"

namespace zor::profile {

using package::CycleSample;
using package::ProfileReport;
using package::ProfileStep;

enum class GroupBy { Kind = 0, Kernel = 1, Operation = 2, Phase = 3, Tile = 4, Metadata = 5 };
enum class SortBy { PhaseCycles = 0, WorkCycles = 1, MaximumCycles = 2, Samples = 3, Name = 4 };
// The kinds the query engine filters by are the report's own.
using StepKind = package::ProfileStepKind;

// Satisfied by a step with a metadata entry of exactly this name and, when `value` is given,
// exactly this value.
struct MetadataFilter {
    std::string name;
    std::optional<std::string> value;

    bool operator==(const MetadataFilter&) const = default;
};

struct Query {
    GroupBy group_by = GroupBy::Kernel;
    SortBy sort_by = SortBy::PhaseCycles;
    std::optional<StepKind> kind;
    std::optional<std::string> kernel;              // exact match
    std::optional<std::string> operation_contains;  // case-sensitive substring
    std::set<std::uint32_t> tiles;                  // physical tiles; empty keeps all
    std::set<std::uint32_t> phases;                 // phase numbers; empty keeps all
    std::vector<MetadataFilter> metadata;           // all must be satisfied
    std::optional<std::string> metadata_key;        // the name GroupBy::Metadata groups by
    std::optional<std::uint64_t> at_offset;         // keep samples running at this offset
    std::optional<std::size_t> limit;               // at most this many groups
    std::size_t sample_limit = 0;                   // individual samples returned; 0: none
};

using Dimensions = std::map<std::string, std::string>;

struct GroupSummary {
    std::string name;
    Dimensions dimensions;
    std::size_t sample_count = 0;
    std::size_t tile_count = 0;
    std::size_t phase_count = 0;
    std::uint64_t phase_cycles = 0;
    double phase_ms = 0.0;
    std::uint64_t work_cycles = 0;
    double average_active_tiles = 0.0;
    double mean_cycles = 0.0;
    std::uint32_t p50_cycles = 0;
    std::uint32_t p95_cycles = 0;
    std::uint32_t maximum_cycles = 0;
    std::uint64_t first_offset = 0;
    std::uint64_t last_offset = 0;

    bool operator==(const GroupSummary&) const = default;
};

struct MetadataEntry {
    std::string name;
    std::string value;

    bool operator==(const MetadataEntry&) const = default;
};

struct SampleRecord {
    std::uint32_t physical_tile = 0;
    std::uint64_t offset = 0;
    std::uint32_t duration = 0;
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    std::string kind;
    std::string operation;
    std::string kernel;
    std::vector<MetadataEntry> metadata;

    bool operator==(const SampleRecord&) const = default;
};

struct QueryReport {
    std::uint64_t clock_hz = 0;
    std::size_t tile_count = 0;
    std::size_t sample_count = 0;
    std::size_t matched_sample_count = 0;
    std::uint64_t profile_span_cycles = 0;
    double profile_span_ms = 0.0;
    std::optional<std::uint64_t> at_offset;
    std::vector<GroupSummary> groups;
    std::vector<SampleRecord> samples;

    bool operator==(const QueryReport&) const = default;
};

// A matched sample kept for the sample list. `step` points into the report, which must
// outlive it.
struct Candidate {
    std::uint32_t tile = 0;
    std::uint64_t offset = 0;
    std::uint32_t duration = 0;
    const ProfileStep* step = nullptr;
};

// A half-open interval [first, second) of offsets.
using Interval = std::pair<std::uint64_t, std::uint64_t>;

struct GroupKey {
    std::string name;
    Dimensions dimensions;

    bool operator==(const GroupKey&) const = default;
};

// end_cycle - start_cycle modulo 2^32.
std::uint32_t duration(const CycleSample& sample);
StepKind kind_of(const ProfileStep& step);
// "exchange", "compute", "synchronization" or "idle".
std::string_view kind_name(const ProfileStep& step);
// `step` is the sample's step (ProfileReport::step_of).
bool matches_query(const Query& query, std::uint32_t physical_tile, const ProfileStep& step,
                   std::uint64_t offset, std::uint32_t duration);
GroupKey group_key(const Query& query, std::uint32_t physical_tile, const ProfileStep& step);
// The total length covered by the intervals; touching intervals join.
std::uint64_t union_length(std::span<const Interval> intervals);
// The element at index floor(percent * (n - 1) / 100) of the ascending values; 0 when empty.
std::uint32_t percentile(std::span<const std::uint32_t> sorted_values, unsigned percent);
// 0.0 when the clock is unknown (0).
double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz);
// True when `a` comes before `b`: the sort key, then the earlier first offset, then the name.
bool compare_groups(SortBy sort_by, const GroupSummary& a, const GroupSummary& b);
SampleRecord sample_record(const Candidate& candidate);

// Runs the query over the report. Never fails; changes neither argument.
QueryReport query(const ProfileReport& report, const Query& query);

// The same query built while the profile is read (ProfileReport::read): each reading thread
// scans its own tiles, and the parts are merged in tile order into the report `query` gives.
class QueryBuilder final : public package::TileVisitor {
  public:
    explicit QueryBuilder(Query query);
    ~QueryBuilder() override;
    QueryBuilder(const QueryBuilder&) = delete;
    QueryBuilder& operator=(const QueryBuilder&) = delete;

    void start(std::size_t parts) override;
    void tile(std::size_t part, std::size_t index, const package::TileProfile& tile,
              std::span<const ProfileStep> steps) override;
    void finish(const ProfileReport& report,
                std::span<const std::vector<std::uint32_t>> renumber) override;

    // The report, once finished.
    QueryReport report() &&;

  private:
    struct Part;
    Query query_;
    std::vector<std::unique_ptr<Part>> parts_;  // one a reading thread, apart in memory
    QueryReport report_;
};

}  // namespace zor::profile
