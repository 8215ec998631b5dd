#pragma once
// The self-contained HTML profile: the viewer page with the report embedded as the compact DATA
// object (string table, metadata sets, step table, three numbers per sample).

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "package/profile_report.h"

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

// The page template the report is embedded into; holds the DATA placeholder exactly once.
std::string_view profile_page_template();

// The complete HTML text of the viewer for `report`.
std::string render_profile_html(const package::ProfileReport& report);

// Only the embedded DATA object, escaped for the page (what replaces the placeholder).
std::string render_profile_data(const package::ProfileReport& report);

}  // namespace zor::cli
