#pragma once
// The engine's query made from a profile command's selection: the one place where the command
// line's enumerations map onto the engine's, by name.

#include "cli/args.h"
#include "profile/query.h"

namespace zor::cli {

// The selection's filters, grouping, sort and group limit as the engine's query; a limit of 0
// means none.
profile::Query make_query(const ProfileSelection& selection);

}  // namespace zor::cli
