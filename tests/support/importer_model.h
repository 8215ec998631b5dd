#pragma once
// How speedscope's importer places the slices of a Trace Event file, modelled from its public
// source, independently of our writer: per thread, the begin events and the end events each in
// time order ("X" events give a begin at ts and an end at ts + dur, added in floating point
// after the thread's times are moved to start at 0), taken earliest first; at one time an end
// comes before a begin unless both belong to the same name and arguments (an empty slice);
// an end closes the slice on top of the stack when the names agree, and is dropped otherwise.
// A slice is placed where it belongs when it opens with nothing open on its thread and is
// closed by its own end; any other slice is misplaced: nested in a neighbour, or cut short or
// stretched by another's end.

#include <cstddef>
#include <string>
#include <vector>

namespace zor::testing {

struct ImportCheck {
    std::size_t slices = 0;
    std::size_t misplaced = 0;
    std::vector<std::string> examples;  // the first few misplaced slices, described
};

// Runs the model over a whole Trace Event JSON file; a parse failure fails the calling test.
ImportCheck speedscope_import(const std::string& json);

}  // namespace zor::testing
