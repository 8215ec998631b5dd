# Checks embed.cmake: a page must hold the data placeholder exactly once and never the raw
# string delimiter, and a page of any size comes back byte for byte from the compiled text with
# every compiler given (clang stops on a compile-time search over a large page).
# Run as: cmake -DEMBED=embed.cmake -DWORK=dir -DCOMPILERS=g++,clang++-16 -P embed_test.cmake
string(REPLACE "," ";" COMPILERS "${COMPILERS}")

function(fail case text)
  message(SEND_ERROR "${case}: ${text}")
  set_property(GLOBAL APPEND PROPERTY embed_failures ${case})
endfunction()

# Embeds PAGE as case NAME; ERROR is the message expected, or "" when the page is accepted.
function(embed name page error)
  set(case ${name})
  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/page.html "${page}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DINPUT=${dir}/page.html -DOUTPUT=${dir}/page.cpp -P ${EMBED}
    RESULT_VARIABLE status ERROR_VARIABLE stderr)
  # CMake wraps its messages to the width of the terminal.
  string(REGEX REPLACE "[ \n]+" " " stderr "${stderr}")
  if(error STREQUAL "")
    if(NOT status EQUAL 0)
      fail(${case} "refused: ${stderr}")
    endif()
  else()
    if(status EQUAL 0)
      fail(${case} "accepted, expected \"${error}\"")
    elseif(NOT stderr MATCHES "${error}")
      fail(${case} "expected \"${error}\", got: ${stderr}")
    endif()
    if(EXISTS ${dir}/page.cpp)
      fail(${case} "wrote page.cpp although refused")
    endif()
  endif()
endfunction()

# Compiles case NAME's page with each compiler into a program that prints it, and compares.
function(round_trip name)
  set(case ${name})
  set(dir ${WORK}/${name})
  file(WRITE ${dir}/include/cli/profile/page_tables.h
       "#pragma once\n#include <string_view>\n"
       "namespace zor::cli {\nstd::string_view profile_page_template();\n}\n")
  file(WRITE ${dir}/main.cpp [=[
#include <cstdio>

#include "cli/profile/page_tables.h"

int main() {
    auto page = zor::cli::profile_page_template();
    return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() ? 0 : 1;
}
]=])
  foreach(cxx ${COMPILERS})
    get_filename_component(tag ${cxx} NAME)
    execute_process(
      COMMAND ${cxx} -std=c++2b -I${dir}/include ${dir}/main.cpp ${dir}/page.cpp
              -o ${dir}/print-${tag}
      RESULT_VARIABLE status ERROR_VARIABLE stderr)
    if(NOT status EQUAL 0)
      string(SUBSTRING "${stderr}" 0 600 stderr)
      fail(${case} "${tag} cannot compile the page: ${stderr}")
      continue()
    endif()
    execute_process(COMMAND ${dir}/print-${tag} OUTPUT_FILE ${dir}/printed-${tag}.html
                    RESULT_VARIABLE status)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E compare_files ${dir}/page.html ${dir}/printed-${tag}.html
      RESULT_VARIABLE differs)
    if(NOT status EQUAL 0 OR NOT differs EQUAL 0)
      fail(${case} "the page ${tag} compiled is not the page embedded")
    endif()
  endforeach()
endfunction()

set(mark "__PROFILE_JSON__")
set(once "<script>const DATA = ${mark};</script>\n")
embed(no-placeholder "<html><script>const DATA = null;</script></html>\n" "exactly once")
embed(placeholder-twice "${once}${once}" "exactly once")
embed(placeholder-cut "<script>const DATA = __PROFILE_JSON_;</script>\n" "exactly once")
embed(raw-string-end "${once}<p>)zorpage\"</p>\n" "raw string delimiter")

# About 1 MB, with what a page's scripts hold: backslashes, quotes, CMake-looking references,
# semicolons, brackets and characters outside ASCII; the placeholder near the end.
set(line [=[<p class="x">a\nb \\ "q" 'r' ${not_a_variable} @at@ ; [[x]] ]] )" é ✓</p>]=])
string(APPEND line "\n")
set(block "${line}")
foreach(doubling RANGE 13)
  string(APPEND block "${block}")
endforeach()
embed(large "<html>\n${block}${once}</html>\n" "")
round_trip(large)

get_property(failures GLOBAL PROPERTY embed_failures)
if(failures)
  message(FATAL_ERROR "embedding checks failed: ${failures}")
endif()
