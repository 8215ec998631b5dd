#pragma once
// One rule of the host's protocol the device saw broken.

#include <functional>
#include <string>

namespace zor::devsim {

struct Violation {
    std::string rule;      // a stable name for the rule, for tests and tools
    std::string text;      // what happened, as a sentence
    std::string expected;  // what the rule asks for
    std::string seen;      // what the device got instead
    // Empty when recorded as it happened; otherwise the later moment at which the device could
    // first tell ("transport detach", "next call", "close", ...).
    std::string noticed;
};

using ViolationSink = std::function<void(Violation)>;

}  // namespace zor::devsim
