# Turns the viewer page template into a C++ source that returns it as one constant text.
# Run as: cmake -DINPUT=page.html -DOUTPUT=page.cpp -P embed.cmake
#
# The page is checked here, when it is embedded, and compiled as a character array whose size
# the compiler knows: a static_assert searching the text, or even a constexpr string_view
# measuring it, walks every byte as a constant-expression step, and clang stops at its step
# limit (a search over about 63 KB, a measure over about 1 MB).
file(READ "${INPUT}" page)
string(FIND "${page}" ")zorpage\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter )zorpage\"")
endif()
set(mark "__PROFILE_JSON__")
string(FIND "${page}" "${mark}" first)
string(FIND "${page}" "${mark}" last REVERSE)
if(first EQUAL -1 OR NOT first EQUAL last)
  message(FATAL_ERROR "${INPUT} must hold the DATA placeholder ${mark} exactly once")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; edit that file instead.
#include \"cli/profile/page_tables.h\"

namespace zor::cli {
namespace {
constexpr char kPage[] = R\"zorpage(${page})zorpage\";
}  // namespace

std::string_view profile_page_template() { return {kPage, sizeof kPage - 1}; }

}  // namespace zor::cli
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
