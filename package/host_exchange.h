#pragma once
// The host-exchange tables of a package: reading them, and the batch-boundary rule that
// validation applies to every host call.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "package/application.capnp.h"
#include "package/error.h"
#include "package/records.h"

namespace zor::package {

// Converts the tables as stored; no rule is checked here (validation does that afterwards).
// Fails only on the package's own encoding: Utf8 for a call name, or a kj::Exception for a
// malformed pointer, which the reader's exception boundary turns into the Capnp kind.
std::expected<HostExchange, PackageError> read_host_exchange(schema::HostExchange::Reader in);

std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader list);

// Checks that `ends` splits `slice_count` slices into consecutive non-empty batches: strictly
// increasing, none above the slice count, the last equal to it. `direction` ("input" or
// "output") and the call's name go into the message.
std::expected<void, PackageError> validate_host_batch_ends(const HostCall& call,
                                                           std::string_view direction,
                                                           const std::vector<std::uint32_t>& ends,
                                                           std::size_t slice_count);

}  // namespace zor::package
