#pragma once
// Exchange blocks: their register addresses and control words, and the guard that parks them
// while the loader owns the device.

#include <array>
#include <cstdint>

#include "driver/device.h"

namespace zor::driver {

namespace xb {
// Register offset of exchange block `instance`.
std::uint32_t address(unsigned instance);
// The control word that routes a block to `request_id` (low six bits used).
std::uint32_t control(std::uint32_t request_id);
inline constexpr unsigned kInstances = 16;
inline constexpr unsigned kPrimaryInstances = 8;
inline constexpr std::uint32_t kParkedRequest = 63;
}  // namespace xb

// Parks every exchange block and clears CCSR bits 1 and 10 for as long as it lives; dropping
// it puts the blocks and the CCSR back, ignoring errors, so every way out of the loader
// restores them.
class ExchangeBufferGuard {
  public:
    static Result<ExchangeBufferGuard> create(Device& device);

    ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
    ExchangeBufferGuard& operator=(ExchangeBufferGuard&&) = delete;
    ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
    ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
    ~ExchangeBufferGuard();

    Result<void> restore_primary();
    Result<void> restore_all();

    const std::array<std::uint32_t, xb::kInstances>& operational() const { return operational_; }
    std::uint32_t saved_ccsr() const { return saved_ccsr_; }

  private:
    explicit ExchangeBufferGuard(Device& device) : device_(&device) {}

    Device* device_;  // null once moved from
    std::array<std::uint32_t, xb::kInstances> operational_{};
    std::uint32_t saved_ccsr_ = 0;
};

}  // namespace zor::driver
