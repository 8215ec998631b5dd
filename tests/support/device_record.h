#pragma once
// What the simulated device wrote to its record directory, as the end-to-end tests of the
// device commands check it.

#include <string>

namespace zor::testing {

// A run that succeeded on the simulated device must have followed the whole protocol: the
// record's violations.jsonl exists (the device closed and wrote it) and holds no line. Every
// successful end-to-end run goes through here.
void expect_no_violations(const std::string& record_dir);

}  // namespace zor::testing
