/*
 * Answers the profile viewer's HTTP routes from one loaded profile. At construction, ServedProfile
 * builds the page tables, a timeline index over them, a busy-time summary, the HTML page and the
 * profile's JSON, and it answers every request from these read-only parts. answer() dispatches on
 * the path, checks the route's decimal parameters with parse_params, and passes the values to
 * overview, timeline, active or sample. A timeline window that touches few samples is sent as the
 * samples themselves; a larger one is painted into per-column summaries, shared among up to four
 * threads. active and sample both use running_at, which defers to the query engine's at-offset
 * test.
 */
#include "cli/profile/serve/answers.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "cli/profile/serve/timeline_encoding.h"
#include "common/json_writer.h"
#include "profile/query.h"

namespace zor::cli {

namespace {

// JSON answers say their character set.
constexpr const char* kJson = "application/json; charset=utf-8";

ServeAnswer text_answer(int status, std::string_view reason) {
    return {status, "text/plain; charset=utf-8", std::string(reason) + "\n"};
}

ServeAnswer bad_request(std::string_view reason) {
    return text_answer(400, reason);
}

// The parameters one route takes: each a decimal number within its range, given at most once;
// `required` ones must be there. Anything else is a bad request.
struct Param {
    std::string_view name;
    std::uint64_t min;
    std::uint64_t max;
    bool required;
};

// Parsed values keyed by parameter name. error holds the first problem found; once it is set,
// values may be incomplete and are not read.
struct RouteParams {
    std::map<std::string_view, std::uint64_t> values;
    std::optional<std::string> error;

    std::optional<std::uint64_t> get(std::string_view name) const {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
};

// Up to 20 decimal digits without a sign; more than 64 bits is out of every range anyway.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    // The 20-digit cap bounds the loop. The overflow check below still rejects 20-digit values
    // above the 64-bit maximum. Empty text, signs and spaces all fail.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit fits only if value <= (max - digit) / 10. For example, value
        // 1844674407370955161 with digit 5 gives exactly the maximum, while digit 6 is rejected.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Checks the given pairs in order and stops at the first problem: an unknown name, a repeat,
// non-decimal text, or a value outside the inclusive range. After that it reports the first
// required parameter that is missing. With an empty accepted list, any parameter at all is an
// error.
RouteParams parse_params(const ServeParams& params, std::initializer_list<Param> accepted) {
    RouteParams out;
    for (const auto& [name, text] : params) {
        const Param* p = nullptr;
        for (const Param& a : accepted) {
            if (a.name == name) p = &a;
        }
        if (p == nullptr) {
            out.error = "unknown parameter";
            return out;
        }
        if (out.values.contains(p->name)) {
            out.error = fmt::format("{} given twice", p->name);
            return out;
        }
        auto value = parse_decimal(text);
        if (!value) {
            out.error = fmt::format("{} is not a decimal number", p->name);
            return out;
        }
        if (*value < p->min || *value > p->max) {
            out.error = fmt::format("{} is out of range {}..{}", p->name, p->min, p->max);
            return out;
        }
        // The key is the accepted entry's name, which points at the route's string literal, so the
        // map's string_view keys do not depend on the request's strings.
        out.values.emplace(p->name, *value);
    }
    for (const Param& a : accepted) {
        if (a.required && !out.values.contains(a.name)) {
            out.error = fmt::format("{} is missing", a.name);
            return out;
        }
    }
    return out;
}

// Builds the JSON that /api/profile sends unchanged: totals, each timeline row's physical tile in
// row order, the page tables, and one positional array per step. Each step's array holds its count
// and total, then the duration, row, sample index and offset of its longest sample.
std::string profile_json(const package::ProfileReport& report, const PageTables& tables,
                         const profile::TimelineIndex& index) {
    std::string out;
    json::Writer json(out, json::Layout::Compact);
    json.begin_object();
    json.member("clockHz", report.clock_hz);
    json.member("tileCount", std::uint64_t{report.tiles.size()});
    json.member("sampleCount", index.sample_count());
    json.member("fullEnd", index.full_end());
    json.key("tiles");
    json.begin_array();
    for (std::size_t r = 0; r < index.rows(); ++r) json.value(index.physical_tile(r));
    json.end_array();
    write_page_tables(json, tables);
    json.key("figures");
    json.begin_array();
    for (const auto& f : index.step_totals()) {
        json.begin_array();
        json.value(f.count);
        json.value(f.total);
        json.value(f.longest_duration);
        json.value(f.longest_row);
        json.value(f.longest_index);
        json.value(f.longest_offset);
        json.end_array();
    }
    json.end_array();
    json.end_object();
    return out;
}

// Processor time used so far by the calling thread, in milliseconds; the difference between two
// calls measures the work of that thread alone.
double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Summaries below this many cells take a few milliseconds: not worth a thread.
constexpr std::uint64_t kParallelSummaryCells = std::uint64_t{1} << 18;

// Rows a summary thread takes at a time: enough that taking them costs nothing.
constexpr std::size_t kSummaryRowsAtATime = 8;

// hardware_concurrency returns 0 when the count is unknown; the clamp turns that into 1 and caps
// the summary threads at 4.
std::size_t summary_threads() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

}  // namespace

// Each initializer reads members initialized before it. This works because members are built in
// their declaration order, whatever the order of this list; index_ takes its steps from the page
// tables.
ServedProfile::ServedProfile(package::ProfileReport report)
    : report_(std::move(report)),
      tables_(page_tables(report_)),
      index_(report_, timeline_steps(tables_)),
      busy_(index_),
      page_(render_served_page()),
      profile_json_(profile_json(report_, tables_, index_)) {}

// Same as the other constructor, but uses tables supplied by the caller instead of deriving them
// from the report.
ServedProfile::ServedProfile(package::ProfileReport report, PageTables tables)
    : report_(std::move(report)),
      tables_(std::move(tables)),
      index_(report_, timeline_steps(tables_)),
      busy_(index_),
      page_(render_served_page()),
      profile_json_(profile_json(report_, tables_, index_)) {}

ServeAnswer ServedProfile::answer(std::string_view path, const ServeParams& params) const {
    // Every offset parameter is bounded by the end of the whole timeline.
    const std::uint64_t full_end = index_.full_end();
    if (path == "/") {
        // The page takes no parameters; any parameter given makes the request a 400.
        if (auto p = parse_params(params, {}); p.error) return bad_request(*p.error);
        return {200, "text/html; charset=utf-8", page_};
    }
    if (path == "/api/profile") {
        if (auto p = parse_params(params, {}); p.error) return bad_request(*p.error);
        return {200, kJson, profile_json_};
    }
    if (path == "/api/overview") {
        auto p = parse_params(params, {{"width", 1, kMaxServeWidth, true}});
        if (p.error) return bad_request(*p.error);
        return overview(*p.get("width"));
    }
    if (path == "/api/timeline") {
        // end starts at 1 because start must be below end and start can be 0; start == full_end
        // passes this check and is then refused by start < end.
        auto p = parse_params(params, {{"start", 0, full_end, true},
                                       {"end", 1, full_end, true},
                                       {"width", 1, kMaxServeWidth, true},
                                       {"limit", 0, kMaxSampleThreshold, false}});
        if (p.error) return bad_request(*p.error);
        const std::uint64_t start = *p.get("start"), end = *p.get("end");
        if (start >= end) return bad_request("start must be below end");
        // Without a limit, the default threshold decides whether samples or a summary are sent.
        return timeline(start, end, *p.get("width"),
                        p.get("limit").value_or(kDefaultSampleThreshold));
    }
    if (path == "/api/active") {
        auto p = parse_params(params, {{"offset", 0, full_end, true}});
        if (p.error) return bad_request(*p.error);
        return active(*p.get("offset"));
    }
    if (path == "/api/sample") {
        // rows() - 1 below would wrap around with no rows, so an empty profile is refused first.
        if (index_.rows() == 0) return bad_request("the profile has no tiles");
        auto p = parse_params(params,
                              {{"row", 0, index_.rows() - 1, true}, {"offset", 0, full_end, true}});
        if (p.error) return bad_request(*p.error);
        return sample(*p.get("row"), *p.get("offset"));
    }
    return text_answer(404, "not found");
}

ServeAnswer ServedProfile::overview(std::uint64_t width) const {
    // Sends the busy overview as raw doubles in the machine's byte order, with no header, as many
    // as the overview returns.
    const std::vector<double> busy = busy_.overview(static_cast<std::uint32_t>(width));
    std::string out(busy.size() * sizeof(double), '\0');
    std::memcpy(out.data(), busy.data(), out.size());
    return {200, "application/octet-stream", std::move(out)};
}

// If the window touches at most limit samples, every touching sample is sent row by row; otherwise
// each row is painted into width columns. For example, with the limit set to 1000 and 1200
// touching samples, the summary is sent; a limit of 0 gives a summary unless no sample touches the
// window.
ServeAnswer ServedProfile::timeline(std::uint64_t start, std::uint64_t end, std::uint64_t width,
                                    std::uint64_t limit) const {
    const std::size_t rows = index_.rows();
    const std::uint64_t n = index_.touching_count(start, end);
    // The 32-bit count field saturates at 0xffffffff; the samples writer also receives the full
    // count n.
    const auto saturated = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xffffffffu));
    if (n <= limit) {
        TimelineSamplesWriter out(static_cast<std::uint32_t>(rows),
                                  static_cast<std::uint32_t>(width), saturated, n);
        for (std::size_t r = 0; r < rows; ++r) {
            index_.touching(r, start, end, [&](const profile::RowSample& s) {
                out.add(s.step, s.offset, s.duration);
            });
            out.end_row();
        }
        return {200, "application/octet-stream", std::move(out).finish()};
    }
    // Only the summary path allocates rows × width cells, so only it is capped.
    if (rows * width > kMaxSummaryCells) return bad_request("too many rows times columns");
    std::string out = timeline_summary(static_cast<std::uint32_t>(rows),
                                       static_cast<std::uint32_t>(width), saturated);
    const profile::WindowColumns window(start, end, static_cast<std::uint32_t>(width));
    // A large summary is shared among the processors: each thread takes the next few rows
    // until none are left, so a processor busy with something else (the browser, another
    // answer) takes fewer. Each row is written into its own part of the answer. Everything
    // that can fail is allocated before the threads start.
    const std::size_t parts = rows * width >= kParallelSummaryCells ? summary_threads() : 1;
    // Each part has its own column buffer, so threads never share scratch space.
    std::vector<std::vector<std::uint32_t>> columns(parts, std::vector<std::uint32_t>(width));
    std::vector<double> cpu_ms(parts, 0.0);
    std::atomic<std::size_t> next_row = 0;
    auto summarise = [&](std::size_t part) {
        const double began = thread_cpu_ms();
        for (;;) {
            // fetch_add hands out disjoint blocks of 8 rows. With 20 rows, the blocks start at 0,
            // 8 and 16, and a thread that draws 24 stops.
            const std::size_t first = next_row.fetch_add(kSummaryRowsAtATime);
            if (first >= rows) break;
            // The min trims the last block; with 20 rows, the block from 16 covers rows 16 to 19.
            for (std::size_t r = first; r < std::min(rows, first + kSummaryRowsAtATime); ++r) {
                index_.painted_steps(r, window, columns[part]);
                put_summary_row(out, static_cast<std::uint32_t>(width), r, columns[part]);
            }
        }
        cpu_ms[part] = thread_cpu_ms() - began;
    };
    {
        // The jthreads join when helpers goes out of scope at the end of this block, so every row
        // is written before out is moved into the answer.
        std::vector<std::jthread> helpers;
        helpers.reserve(parts);
        for (std::size_t part = 1; part < parts; ++part) {
            try {
                helpers.emplace_back(summarise, part);
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the rows are shared among those there are
            }
        }
        // The asking thread takes part 0 itself, so the summary is finished even if no helper
        // could be started.
        summarise(0);
    }
    ServeAnswer answer{200, "application/octet-stream", std::move(out)};
    // Part 0 ran on the asking thread, so only the helpers' time is added.
    for (std::size_t part = 1; part < parts; ++part) answer.helper_cpu_ms += cpu_ms[part];
    return answer;
}

void ServedProfile::running_at(std::size_t row, std::uint64_t offset,
                               const std::function<bool(const profile::RowSample&)>& visit) const {
    // The index finds the samples that touch the instant; the query engine's own test of
    // "running at an offset" decides, so the cursor agrees with profile-query --at-offset.
    profile::Query at;
    at.at_offset = offset;
    const package::TileProfile& tile = index_.tile(row);
    bool more = true;
    index_.touching(row, offset, offset, [&](const profile::RowSample& s) {
        // touching cannot be stopped early, so once visit asks to stop, the remaining candidates
        // are skipped here.
        if (!more) return;
        const auto& sample = tile.samples[s.index];
        if (profile::matches_query(at, tile.physical_tile, report_.step_of(sample), s.offset,
                                   s.duration))
            more = visit(s);
    });
}

// Counts, over all rows, the samples running at offset, per step. std::map puts the steps in
// ascending order in the JSON's [step, count] pairs.
ServeAnswer ServedProfile::active(std::uint64_t offset) const {
    std::map<std::uint32_t, std::uint64_t> steps;
    std::uint64_t total = 0;
    for (std::size_t r = 0; r < index_.rows(); ++r) {
        running_at(r, offset, [&](const profile::RowSample& s) {
            ++steps[s.step];
            ++total;
            return true;
        });
    }
    std::string out;
    json::Writer json(out, json::Layout::Compact);
    json.begin_object();
    json.member("offset", offset);
    json.member("total", total);
    json.key("steps");
    json.begin_array();
    for (const auto& [step, count] : steps) {
        json.begin_array();
        json.value(step);
        json.value(count);
        json.end_array();
    }
    json.end_array();
    json.end_object();
    return {200, kJson, std::move(out)};
}

// row is below rows(), as checked by answer. The reply holds the first running sample as [index,
// step, offset, duration], or null when no sample runs there.
ServeAnswer ServedProfile::sample(std::uint64_t row, std::uint64_t offset) const {
    std::optional<profile::RowSample> first;
    // Samples come in file order: the first running one is the one under the pointer.
    running_at(row, offset, [&](const profile::RowSample& s) {
        first = s;
        return false;
    });
    std::string out;
    json::Writer json(out, json::Layout::Compact);
    json.begin_object();
    json.member("row", row);
    json.member("offset", offset);
    json.key("sample");
    if (first) {
        json.begin_array();
        json.value(first->index);
        json.value(first->step);
        json.value(first->offset);
        json.value(first->duration);
        json.end_array();
    } else {
        json.null();
    }
    json.end_object();
    return {200, kJson, std::move(out)};
}

}  // namespace zor::cli
