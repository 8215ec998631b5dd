#pragma once
// The self-contained HTML profile: the viewer page with the report embedded as the compact DATA
// object (string table, metadata sets, step table, three numbers per sample).

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "package/profile_report.h"
#include "package/tile_visitor.h"
#include "profile/timeline_index.h"

namespace zor::json {
class Writer;
}

namespace zor::cli {

// Hashing that accepts string views, so a lookup does not build a std::string.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};
using StringIndex = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

// The index of `text` in the string table, appending it (and recording it in `index`) when it
// is not there yet.
std::uint32_t intern_string(std::vector<std::string>& strings, StringIndex& index,
                            std::string_view text);

// Everything that tells two steps apart in the viewer; the step's position in its plan does not.
struct PageStep {
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    std::uint32_t operation = 0;  // string index
    std::uint32_t kernel = 0;     // string index
    std::uint32_t metadata = 0;   // metadata set index
    std::uint8_t kind = 0;        // the report's kind number

    bool operator==(const PageStep&) const = default;
};

// The page's tables of a report: strings, metadata sets (flat name and value string indexes)
// and steps, each numbered in first-use order over the tiles in report order and their samples
// in file order. `page_step` gives, for each of the report's step slots
// (ProfileReport::step_slot), the page step of the samples that use it; slots no sample uses
// hold kNoPageStep. The served page and the embedded data number steps alike through this.
struct PageTables {
    static constexpr std::uint32_t kNoPageStep = 0xffffffffu;

    std::vector<std::string> strings;
    std::vector<std::vector<std::uint32_t>> metadata_sets;
    std::vector<PageStep> steps;
    std::vector<std::uint32_t> page_step;

    bool operator==(const PageTables&) const = default;
};

PageTables page_tables(const package::ProfileReport& report);

// The same tables built by the reading threads: each part notes the steps of its own table in
// the order its tiles first use them, and the parts' lists, mapped to the report's steps and
// taken in tile order, fill the tables at finish exactly as page_tables() would.
class PageTablesBuilder final : public package::TileVisitor {
  public:
    void start(std::size_t parts) override;
    void tile(std::size_t part, std::size_t index, const package::TileProfile& tile,
              std::span<const package::ProfileStep> steps) override;
    void finish(const package::ProfileReport& report,
                std::span<const std::vector<std::uint32_t>> renumber) override;

    // The tables, once finished.
    PageTables tables() && { return std::move(tables_); }

  private:
    // A part's step numbers in first-use order; kEmptyStep for a step past the part's table.
    static constexpr std::uint32_t kEmptyStep = 0xffffffffu;
    struct alignas(64) Part {
        std::vector<std::uint32_t> first_used;
        std::vector<std::uint8_t> seen;
        bool empty_seen = false;
    };
    std::vector<Part> parts_;  // one a reading thread, apart in memory
    PageTables tables_;
};

// The kind the viewer shows for a page step: inactive compute (metadata "active" = "false") is
// idle, and a kind number the page does not know shows as exchange.
package::ProfileStepKind page_kind(const PageTables& tables, const PageStep& step);

// The page's step numbering and the kind shown for each page step, for the served timeline.
profile::TimelineSteps timeline_steps(const PageTables& tables);

// Writes the members "metadata", "metadataSets", "steps" and "strings", as the embedded data
// holds them.
void write_page_tables(json::Writer& json, const PageTables& tables);

// The page template the report is embedded into; holds the DATA placeholder exactly once.
std::string_view profile_page_template();

// The complete HTML text of the viewer for `report`; with a baseline, the page compares the two
// and its data holds the baseline as the member "baseline", laid out as the profile's.
std::string render_profile_html(const package::ProfileReport& report,
                                const package::ProfileReport* baseline = nullptr);
// The same with the page's tables already built (by the reading threads): `tables` those of
// `report`, `baseline_tables` those of `baseline`.
std::string render_profile_html(const package::ProfileReport& report, const PageTables& tables,
                                const package::ProfileReport* baseline,
                                const PageTables* baseline_tables);

// The page a local server serves: the template with a small configuration object in place of
// the data, which tells the page to ask the server for what it draws (and, with a baseline, to
// ask for the baseline's too).
std::string render_served_page(bool with_baseline = false);

// The longest script Debian's Chromium (156) runs, in UTF-16 code units: 2^29 - 25. A page whose
// data script is one unit longer shows only its empty frame. Measured with pages of one script
// of exactly that length (1 unit short of the engine's longest string).
inline constexpr std::size_t kLongestPageScript = 536870887;

// The length of the page's data script (the text of the script element that defines DATA) in
// UTF-16 code units, as the browser's engine counts it; 0 when the page has none.
std::size_t page_script_length(std::string_view html);

// Logs a warning when the page's data script is longer than `limit`, naming the size and the
// way to open such a profile (or comparison) instead; returns whether it did.
bool warn_if_page_too_long(std::string_view html, std::string_view output,
                           std::size_t limit = kLongestPageScript, bool with_baseline = false);

// Only the embedded DATA object, escaped for the page (what replaces the placeholder).
std::string render_profile_data(const package::ProfileReport& report,
                                const package::ProfileReport* baseline = nullptr);

}  // namespace zor::cli
