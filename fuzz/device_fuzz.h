#pragma once
// The simulated device linked into a fuzz target, opened afresh for every input.
//
// The device keeps its record of a session (accesses, requests, events, violations) until the
// node is opened again. One session for the whole process made that record grow with every
// input, to out-of-memory within minutes, and left each input running on a device shaped by
// all the inputs before it, so a finding did not reproduce from its own input. A session per
// input keeps memory flat and every run independent of the ones before.

#include <cstdio>
#include <cstdlib>

#include "devsim/model.h"
#include "driver/device.h"

namespace zor::fuzz {

inline constexpr const char* kFuzzNode = "/dev/zor-fuzz";

// The device node opened for one input; the session ends when the returned owner is dropped.
inline driver::Device fresh_device() {
    static const bool configured = [] {
        devsim::Config config;
        config.node = kFuzzNode;
        return devsim::configure(config);
    }();
    if (!configured) std::abort();
    auto opened = driver::Device::open(kFuzzNode);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().display().c_str());
        std::abort();
    }
    return std::move(*opened);
}

}  // namespace zor::fuzz
