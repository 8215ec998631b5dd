#pragma once
// The simulated device linked into a fuzz target: opened once, for every input.

#include <cstdio>
#include <cstdlib>

#include "devsim/model.h"
#include "driver/device.h"

namespace zor::fuzz {

inline driver::Device& simulated_device() {
    static driver::Device* device = [] {
        devsim::Config config;
        config.node = "/dev/zor-fuzz";
        if (!devsim::configure(config)) std::abort();
        auto opened = driver::Device::open(config.node);
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.error().display().c_str());
            std::abort();
        }
        return new driver::Device(std::move(*opened));
    }();
    return *device;
}

}  // namespace zor::fuzz
