#pragma once
// The two written forms of a query report: pretty JSON (the machine-readable profile summary)
// and the plain text lines of the profile-query command. Both are built in memory as one
// string; printing them is the caller's business.

#include <string>

#include "profile/query.h"

namespace zor::json {
class Writer;
}

namespace zor::profile {

// One group as the JSON form of a query report holds it, written where `json` stands.
void write_group_json(json::Writer& json, const GroupSummary& group);

// The report's totals (clock, tiles, samples, matched samples, span) as members of the object
// open in `json`.
void write_totals_members(json::Writer& json, const QueryReport& report);

// Two-space indentation, one member or element per line, `[]` and `{}` for empties; no
// trailing newline.
std::string query_report_json(const QueryReport& report);

// The header line, then one line per group, then one per listed sample (there are none unless
// the query asked for them), each ending in a newline.
std::string query_report_text(const QueryReport& report);

}  // namespace zor::profile
