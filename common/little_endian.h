#pragma once
// Little-endian integers at any alignment: the one spelling of the loads and stores that the
// file formats, the device's frames and the served answers use. Callers check bounds first.
// (The simulated device decodes on its own, so that a fault here is not shared by the host and
// the device that checks it.)

#include <bit>
#include <concepts>
#include <cstring>
#include <string>

namespace zor::le {

template <std::unsigned_integral T>
T load(const void* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    return value;
}

template <std::unsigned_integral T>
void store(void* at, T value) {
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    std::memcpy(at, &value, sizeof value);
}

template <std::unsigned_integral T>
void append(std::string& out, T value) {
    char bytes[sizeof(T)];
    store(bytes, value);
    out.append(bytes, sizeof bytes);
}

}  // namespace zor::le
