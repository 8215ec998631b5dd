/*
 * Computes exchange-block register offsets and control words, and provides the guard that parks
 * the blocks. create reads the CCSR, records each block's operational word, writes the parked word
 * to all 16 blocks, then clears the CCSR's park bits. restore_primary puts back only blocks 0 to
 * 7; restore_all, which the destructor calls, puts back every block and then the saved CCSR.
 */
#include "driver/exchange_block.h"

namespace zor::driver {

// Blocks 0 to 7 start from 0x5404 and blocks 8 to 15 from 0x19804, at 0x400 apart: block 7 is
// 0x7004, and block 8 is 0x19804 + 0x2000 = 0x1B804.
std::uint32_t xb::address(unsigned instance) {
    const std::uint32_t base = instance < kPrimaryInstances ? 0x5404 : 0x19804;
    return base + 0x400 * instance;
}

// The six-bit id is repeated in four fields at bits 3, 9, 15 and 21, with bit 1 set; id 1 gives
// 0x20820A, and the parked id 63 fills all four fields.
std::uint32_t xb::control(std::uint32_t request_id) {
    const std::uint32_t id = request_id & 0x3F;
    return 2 | id << 3 | id << 9 | id << 15 | id << 21;
}

Result<ExchangeBufferGuard> ExchangeBufferGuard::create(Device& device) {
    auto ccsr = device.read_config(kCcsr);
    if (!ccsr) return std::unexpected(ccsr.error());
    ExchangeBufferGuard guard(device);
    guard.saved_ccsr_ = *ccsr;
    for (unsigned instance = 0; instance < xb::kInstances; ++instance) {
        // The operational word is computed, not read from the device: blocks 0 to 7 route to
        // request 0 and blocks 8 to 15 to request 1.
        guard.operational_[instance] = xb::control(instance >> 3);
        if (auto r = device.write_config(xb::address(instance), xb::control(xb::kParkedRequest));
            !r) {
            // A null device stops the destructor from writing anything back.
            guard.device_ = nullptr;  // a failed park restores nothing
            return std::unexpected(r.error());
        }
    }
    auto fail = [&guard](DriverError e) -> Result<ExchangeBufferGuard> {
        guard.device_ = nullptr;
        return std::unexpected(std::move(e));
    };
    // Clears only bits 1 and 10 of the saved value and keeps all its other bits.
    if (auto r = device.write_config(kCcsr, guard.saved_ccsr_ & ~kCcsrParkMask); !r)
        return fail(r.error());
    // The value read back is not used; only a failed read aborts creation.
    if (auto r = device.read_config(kCcsr); !r) return fail(r.error());
    return guard;
}

ExchangeBufferGuard::ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
    : device_(other.device_), operational_(other.operational_), saved_ccsr_(other.saved_ccsr_) {
    other.device_ = nullptr;
}

ExchangeBufferGuard::~ExchangeBufferGuard() {
    if (device_ != nullptr) (void)restore_all();
}

// Stops at the first failed write and leaves blocks 8 to 15 parked and the CCSR cleared; the
// destructor still restores everything later.
Result<void> ExchangeBufferGuard::restore_primary() {
    for (unsigned instance = 0; instance < xb::kPrimaryInstances; ++instance)
        if (auto r = device_->write_config(xb::address(instance), operational_[instance]); !r)
            return r;
    return {};
}

Result<void> ExchangeBufferGuard::restore_all() {
    for (unsigned instance = 0; instance < xb::kInstances; ++instance)
        if (auto r = device_->write_config(xb::address(instance), operational_[instance]); !r)
            return r;
    // The CCSR is written back only after every block has its operational word again.
    if (auto r = device_->write_config(kCcsr, saved_ccsr_); !r) return r;
    if (auto r = device_->read_config(kCcsr); !r) return std::unexpected(r.error());
    return {};
}

}  // namespace zor::driver
