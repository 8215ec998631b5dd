#include "cli/profile/page_tables.h"

#include <cstring>
#include <utility>

#include "common/hash.h"
#include "common/json_writer.h"
#include "common/log.h"

namespace zor::cli {

namespace {

constexpr std::string_view kPlaceholder = "__PROFILE_JSON__";

struct StepKeyHash {
    std::size_t operator()(const PageStep& k) const noexcept {
        std::uint64_t h = hash::mix(0, (std::uint64_t{k.phase} << 32) | k.epoch);
        h = hash::mix(h, (std::uint64_t{k.operation} << 32) | k.kernel);
        return hash::mix(h, (std::uint64_t{k.metadata} << 8) | k.kind);
    }
};

// A metadata list as flat (name, value) string indexes.
using MetadataPairs = std::vector<std::uint32_t>;

struct PairsHash {
    std::size_t operator()(const MetadataPairs& pairs) const noexcept {
        std::uint64_t h = hash::mix(0, pairs.size());
        for (std::uint32_t v : pairs) h = hash::mix(h, v);
        return h;
    }
};

// The lookups that fill the tables in first-seen order while the samples are visited.
struct TableBuilder {
    PageTables& tables;
    StringIndex string_index;
    std::unordered_map<MetadataPairs, std::uint32_t, PairsHash> metadata_index;
    std::unordered_map<PageStep, std::uint32_t, StepKeyHash> step_index;

    std::uint32_t text(std::string_view s) {
        return intern_string(tables.strings, string_index, s);
    }

    std::uint32_t metadata_set(const std::vector<package::ProfileMetadata>& entries) {
        MetadataPairs pairs;
        pairs.reserve(entries.size() * 2);
        for (const auto& entry : entries) {
            pairs.push_back(text(entry.name));
            pairs.push_back(text(entry.value));
        }
        auto [it, added] = metadata_index.try_emplace(
            pairs, static_cast<std::uint32_t>(tables.metadata_sets.size()));
        if (added) tables.metadata_sets.push_back(std::move(pairs));
        return it->second;
    }

    std::uint32_t step(const package::ProfileStep& step) {
        PageStep key;
        key.phase = step.phase;
        key.epoch = step.epoch;
        key.metadata = metadata_set(step.metadata);
        key.operation = text(step.operation);
        key.kernel = text(step.kernel);
        key.kind = static_cast<std::uint8_t>(step.kind);
        auto [it, added] =
            step_index.try_emplace(key, static_cast<std::uint32_t>(tables.steps.size()));
        if (added) tables.steps.push_back(key);
        return it->second;
    }
};

void write_metadata(json::Writer& json, const PageTables& tables) {
    // Each set as its [start, count] in the flat list of (name, value) string indexes.
    json.key("metadata");
    json.begin_array();
    for (const auto& pairs : tables.metadata_sets)
        for (std::uint32_t v : pairs) json.value(v);
    json.end_array();
    json.key("metadataSets");
    json.begin_array();
    std::size_t flat = 0;
    for (const auto& pairs : tables.metadata_sets) {
        json.begin_array();
        json.value(flat);
        json.value(pairs.size() / 2);
        json.end_array();
        flat += pairs.size();
    }
    json.end_array();
}

void write_steps(json::Writer& json, const PageTables& tables) {
    json.key("steps");
    json.begin_array();
    for (const PageStep& k : tables.steps) {
        json.begin_array();
        for (std::uint32_t v : {k.phase, k.epoch, k.operation, k.kernel, k.metadata}) json.value(v);
        json.value(k.kind);
        json.end_array();
    }
    json.end_array();
    json.key("strings");
    json.begin_array();
    for (const auto& text : tables.strings) json.value(text);
    json.end_array();
}

// Writes one tile's samples: [step, offset, duration] with both cycle differences taken
// modulo 2^32, so a counter wrap gives a large offset rather than a negative one.
void write_samples(json::Writer& json, const package::ProfileReport& report,
                   const package::TileProfile& tile, const std::vector<std::uint32_t>& page_step) {
    json.begin_array();
    const std::uint32_t base = tile.samples.empty() ? 0 : tile.samples.front().start_cycle;
    for (const auto& sample : tile.samples) {
        json.begin_array();
        json.value(page_step[report.step_slot(sample)]);
        json.value(static_cast<std::uint32_t>(sample.start_cycle - base));
        json.value(static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle));
        json.end_array();
    }
    json.end_array();
}

// The members of one profile's data, in ascending key order, inside an open object.
void write_data_members(json::Writer& json, const package::ProfileReport& report,
                        const PageTables& tables) {
    // The tables come before "tiles" in the key order: they are filled before the samples are
    // written straight into the output.
    json.member("clockHz", report.clock_hz);
    write_metadata(json, tables);
    json.member("sampleCount", report.sample_count());
    write_steps(json, tables);
    json.member("tileCount", report.tiles.size());
    json.key("tiles");
    json.begin_array();
    for (const auto& tile : report.tiles) {
        json.begin_object();
        json.member("physicalTile", tile.physical_tile);
        json.key("samples");
        write_samples(json, report, tile, tables.page_step);
        json.end_object();
    }
    json.end_array();
}

// A comparison carries the baseline as one more member of the same layout; "baseline" sorts
// before every other key.
void append_data(std::string& out, const package::ProfileReport& report, const PageTables& tables,
                 const package::ProfileReport* baseline, const PageTables* baseline_tables) {
    // Compact and script-safe: no closing script tag and no HTML entity can appear in the page.
    json::Writer json(out, json::Layout::Compact, json::Strings::ScriptSafe);
    json.begin_object();
    if (baseline != nullptr) {
        json.key("baseline");
        json.begin_object();
        write_data_members(json, *baseline, *baseline_tables);
        json.end_object();
    }
    write_data_members(json, report, tables);
    json.end_object();
}

}  // namespace

std::uint32_t intern_string(std::vector<std::string>& strings, StringIndex& index,
                            std::string_view text) {
    if (auto it = index.find(text); it != index.end()) return it->second;
    auto next = static_cast<std::uint32_t>(strings.size());
    strings.emplace_back(text);
    index.emplace(std::string(text), next);
    return next;
}

PageTables page_tables(const package::ProfileReport& report) {
    // The page's step of each of the report's steps is worked out at the step's first use, so
    // that the tables fill in the order the samples are visited. The page's steps are coarser
    // (the position in the plan plays no part), so several report steps may share one.
    PageTables tables;
    tables.page_step.assign(report.step_slots(), PageTables::kNoPageStep);
    TableBuilder builder{tables, {}, {}, {}};
    for (const auto& tile : report.tiles) {
        for (const auto& sample : tile.samples) {
            const std::size_t slot = report.step_slot(sample);
            if (tables.page_step[slot] == PageTables::kNoPageStep)
                tables.page_step[slot] = builder.step(report.step_in_slot(slot));
        }
    }
    return tables;
}

void PageTablesBuilder::start(std::size_t parts) {
    parts_.assign(parts, Part{});
    tables_ = {};
}

void PageTablesBuilder::tile(std::size_t part, std::size_t, const package::TileProfile& tile,
                             std::span<const package::ProfileStep> steps) {
    Part& p = parts_[part];
    if (p.seen.size() < steps.size()) p.seen.resize(steps.size(), 0);
    for (const auto& sample : tile.samples) {
        if (sample.step < steps.size()) {
            if (p.seen[sample.step] != 0) continue;
            p.seen[sample.step] = 1;
            p.first_used.push_back(sample.step);
        } else if (!p.empty_seen) {
            p.empty_seen = true;
            p.first_used.push_back(kEmptyStep);
        }
    }
}

void PageTablesBuilder::finish(const package::ProfileReport& report,
                               std::span<const std::vector<std::uint32_t>> renumber) {
    // The parts' first uses in tile order are the report's first uses, with those a part
    // before has made already left out: the order page_tables() meets the steps in.
    tables_ = {};
    tables_.page_step.assign(report.step_slots(), PageTables::kNoPageStep);
    TableBuilder builder{tables_, {}, {}, {}};
    for (std::size_t part = 0; part < parts_.size(); ++part) {
        for (std::uint32_t local : parts_[part].first_used) {
            const std::size_t slot =
                local == kEmptyStep ? report.steps.size() : renumber[part][local];
            if (tables_.page_step[slot] == PageTables::kNoPageStep)
                tables_.page_step[slot] = builder.step(report.step_in_slot(slot));
        }
    }
    parts_.clear();
}

package::ProfileStepKind page_kind(const PageTables& tables, const PageStep& step) {
    using enum package::ProfileStepKind;
    // The page shows a kind number it does not know as exchange.
    if (step.kind > static_cast<std::uint8_t>(Idle)) return Exchange;
    const auto kind = static_cast<package::ProfileStepKind>(step.kind);
    if (kind != Compute || step.metadata >= tables.metadata_sets.size()) return kind;
    const auto& pairs = tables.metadata_sets[step.metadata];
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        if (tables.strings[pairs[i]] == "active" && tables.strings[pairs[i + 1]] == "false")
            return Idle;
    }
    return kind;
}

profile::TimelineSteps timeline_steps(const PageTables& tables) {
    profile::TimelineSteps steps;
    steps.of_slot = tables.page_step;
    steps.kind.reserve(tables.steps.size());
    for (const auto& step : tables.steps) steps.kind.push_back(page_kind(tables, step));
    return steps;
}

void write_page_tables(json::Writer& json, const PageTables& tables) {
    write_metadata(json, tables);
    write_steps(json, tables);
}

std::string render_served_page(bool with_baseline) {
    const std::string_view page = profile_page_template();
    const std::size_t at = page.find(kPlaceholder);
    std::string out;
    out.reserve(page.size() + 32);
    out.append(page.substr(0, at));
    out.append(with_baseline ? R"({"baseline":true,"served":true})" : R"({"served":true})");
    out.append(page.substr(at + kPlaceholder.size()));
    return out;
}

std::size_t page_script_length(std::string_view html) {
    const std::size_t data = html.find("const DATA = ");
    if (data == std::string_view::npos) return 0;
    const std::size_t open = html.rfind("<script>", data);
    const std::size_t close = html.find("</script>", data);
    if (open == std::string_view::npos || close == std::string_view::npos) return 0;
    // UTF-8 to UTF-16: every byte but a continuation byte starts a unit, and a four-byte
    // sequence needs two. The JSON writer leaves no malformed sequence.
    std::size_t units = 0;
    for (const char c : html.substr(open + 8, close - open - 8)) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xc0) != 0x80) ++units;
        if ((byte & 0xf8) == 0xf0) ++units;
    }
    return units;
}

bool warn_if_page_too_long(std::string_view html, std::string_view output, std::size_t limit,
                           bool with_baseline) {
    const std::size_t length = page_script_length(html);
    if (length <= limit) return false;
    log::warn(log::target::stack,
              with_baseline ? "the page's data is too long for a browser to run; open the "
                              "profiles with zor-cli profile-serve --baseline instead"
                            : "the page's data is too long for a browser to run; open the profile "
                              "with zor-cli profile-serve instead",
              {{"script_characters", length}, {"limit", limit}, {"output", output}});
    return true;
}

std::string render_profile_data(const package::ProfileReport& report,
                                const package::ProfileReport* baseline) {
    std::string out;
    const PageTables baseline_tables = baseline ? page_tables(*baseline) : PageTables{};
    append_data(out, report, page_tables(report), baseline, &baseline_tables);
    return out;
}

std::string render_profile_html(const package::ProfileReport& report,
                                const package::ProfileReport* baseline) {
    const PageTables baseline_tables = baseline ? page_tables(*baseline) : PageTables{};
    return render_profile_html(report, page_tables(report), baseline, &baseline_tables);
}

std::string render_profile_html(const package::ProfileReport& report, const PageTables& tables,
                                const package::ProfileReport* baseline,
                                const PageTables* baseline_tables) {
    const std::string_view page = profile_page_template();
    const std::size_t at = page.find(kPlaceholder);
    std::string out;
    // About 16 bytes per sample; reserving avoids re-copying tens of megabytes while growing.
    std::size_t samples = report.sample_count();
    if (baseline != nullptr) samples += baseline->sample_count();
    out.reserve(page.size() + 512 + samples * 18);
    out.append(page.substr(0, at));
    append_data(out, report, tables, baseline, baseline_tables);
    out.append(page.substr(at + kPlaceholder.size()));
    return out;
}

}  // namespace zor::cli
