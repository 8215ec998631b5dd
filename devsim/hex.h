#pragma once
// The one way the device writes a number in hexadecimal in its record: "0x" and lower-case
// digits, no padding.

#include <cstdint>
#include <cstdio>
#include <string>

namespace zor::devsim {

inline std::string hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace zor::devsim
