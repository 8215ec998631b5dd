#include "cli/profile/serve/comparison.h"

#include <utility>

#include "cli/profile/page_tables.h"

namespace zor::cli {

namespace {

// Names the side in the answer: a header on every answer, and the first member of a JSON one.
ServeAnswer from_side(ServeAnswer answer, std::string_view side) {
    answer.side = std::string(side);
    if (answer.status == 200 && answer.content_type.starts_with("application/json") &&
        answer.body.starts_with('{')) {
        const std::string member = "\"side\":\"" + answer.side + "\"";
        answer.body.insert(1, answer.body.size() > 2 ? member + "," : member);
    }
    return answer;
}

}  // namespace

ServedComparison::ServedComparison(std::unique_ptr<ServedProfile> baseline,
                                   std::unique_ptr<ServedProfile> profile)
    : baseline_(std::move(baseline)),
      profile_(std::move(profile)),
      page_(render_served_page(true)) {}

ServeAnswer ServedComparison::answer(std::string_view path, const ServeParams& params) const {
    if (path == "/") {
        // The page checks its parameters as the profile's own page does.
        ServeAnswer page = profile_->answer(path, params);
        if (page.status == 200) page.body = page_;
        return page;
    }
    if (path.starts_with(kBaselineRoutes)) {
        const std::string route = "/api/" + std::string(path.substr(kBaselineRoutes.size()));
        return from_side(baseline_->answer(route, params), "baseline");
    }
    return from_side(profile_->answer(path, params), "profile");
}

}  // namespace zor::cli
