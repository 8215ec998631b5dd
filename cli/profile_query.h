#pragma once

#include "cli/args.h"
#include "profile/query.h"

namespace zor::cli {

// The engine's query for profile-query's options: the command line's enumerations mapped onto
// the engine's, a limit of 0 meaning none.
profile::Query make_query(const ProfileQuery& command);

}  // namespace zor::cli
