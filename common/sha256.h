#pragma once
// SHA-256 (libcrypto underneath): cache keys, artifact digests and the digests the simulated
// device records of what it received.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"
#include "common/little_endian.h"

namespace zor {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A running digest. Fed with update(), ended once with finish().
class Sha256 {
  public:
    Sha256();
    Sha256(Sha256&&) noexcept = default;
    Sha256& operator=(Sha256&&) noexcept = default;
    ~Sha256();

    void update(std::string_view bytes);
    void update(const void* data, std::size_t size);
    // An integer as its little-endian bytes (a signed one as its two's complement).
    template <std::integral T>
    void update_le(T value) {
        char bytes[sizeof(T)];
        le::store(bytes, static_cast<std::make_unsigned_t<T>>(value));
        update(bytes, sizeof bytes);
    }
    // The digest of everything fed; ENOMEM if the library could not compute it (only when it
    // runs out of memory or its algorithm is unavailable). Later calls fail.
    std::expected<Sha256Digest, OsError> finish();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool failed_ = false;
};

// The SHA-256 of `bytes`.
std::expected<Sha256Digest, OsError> sha256(std::string_view bytes);

// Two lower-case hexadecimal digits per byte.
std::string to_hex(const Sha256Digest& digest);

}  // namespace zor
