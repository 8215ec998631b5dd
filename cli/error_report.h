#pragma once

#include <string>

#include "common/error.h"

namespace zor::cli {

// The text written to standard error when a handler fails: "Error: " with the error's display
// text as it is, then its causes under "Caused by:" (numbered when there is more than one), a
// cause's continuation lines indented to line up with its first line.
std::string format_error_report(const ErrorSource& error);

}  // namespace zor::cli
