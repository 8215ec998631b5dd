#pragma once
// What the served answers and the HTTP layer hand each other: a request's parameters in, an
// answer out. Plain values, so the answers know no HTTP library and the server no profile.

#include <string>
#include <utility>
#include <vector>

namespace zor::cli {

struct ServeAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
    // Processor time spent on the answer by threads other than the one that asked.
    double helper_cpu_ms = 0;
    // Serving a comparison: which of the two profiles answered ("profile" or "baseline"),
    // sent as the header X-Profile-Side; empty otherwise.
    std::string side;
};

// The request's query parameters other than the token, in the order given, as sent (no value
// the server takes needs decoding).
using ServeParams = std::vector<std::pair<std::string, std::string>>;

}  // namespace zor::cli
