#pragma once
// profile-serve --baseline: two served profiles behind one page. The profile answers on the
// usual routes, the baseline on the same routes under /api/baseline/, each from its own
// indexes; every answer says which side it is for.

#include <memory>
#include <string>
#include <string_view>

#include "cli/profile/serve/answers.h"

namespace zor::cli {

inline constexpr std::string_view kBaselineRoutes = "/api/baseline/";

class ServedComparison {
  public:
    ServedComparison(std::unique_ptr<ServedProfile> baseline,
                     std::unique_ptr<ServedProfile> profile);

    // As ServedProfile::answer, for both profiles. Safe to call from several threads at once.
    ServeAnswer answer(std::string_view path, const ServeParams& params) const;

    const ServedProfile& baseline() const { return *baseline_; }
    const ServedProfile& profile() const { return *profile_; }
    // The comparison page, which asks for both profiles.
    const std::string& page() const { return page_; }

  private:
    std::unique_ptr<ServedProfile> baseline_;
    std::unique_ptr<ServedProfile> profile_;
    std::string page_;
};

}  // namespace zor::cli
