# Turns the viewer page template into a C++ source that returns it as one constant text.
# Run as: cmake -DINPUT=page.html -DOUTPUT=page.cpp -P embed.cmake
file(READ "${INPUT}" page)
string(FIND "${page}" ")zorpage\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter )zorpage\"")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; edit that file instead.
#include \"cli/profile/page_tables.h\"

namespace zor::cli {
namespace {
constexpr std::string_view kPage = R\"zorpage(${page})zorpage\";
constexpr std::string_view kMark = \"__PROFILE_JSON__\";
static_assert(kPage.find(kMark) != std::string_view::npos && kPage.find(kMark) == kPage.rfind(kMark),
              \"the page template must hold the DATA placeholder exactly once\");
}  // namespace

std::string_view profile_page_template() { return kPage; }

}  // namespace zor::cli
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
