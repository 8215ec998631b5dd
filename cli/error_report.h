#pragma once

#include <string>

#include "common/error.h"

namespace zor::cli {

// The text written to standard error when a handler fails: "Error: " with the error's display
// text, then its causes under "Caused by:" (numbered when there is more than one).
std::string format_error_report(const ErrorSource& error);

}  // namespace zor::cli
