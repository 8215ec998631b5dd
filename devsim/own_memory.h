#pragma once
// The device reaches host memory the way a driver does: through addresses the program hands it,
// which may be wrong. Reads and writes of such addresses go through the kernel
// (process_vm_readv/writev on our own process), which reports EFAULT instead of faulting.

#include <cstddef>
#include <cstdint>

namespace zor::devsim {

// Copies `size` bytes at the program's `address` into `out`; false when any byte is unreadable.
bool read_own(std::uint64_t address, void* out, std::size_t size);
// Copies `size` bytes from `in` to the program's `address`; false when any byte is unwritable.
bool write_own(std::uint64_t address, const void* in, std::size_t size);
// Whether every page of [address, address + size) is mapped readable and writable, as a driver
// that pins a buffer for the device requires. An empty or wrapping range is not.
bool range_usable(std::uint64_t address, std::uint64_t size);

}  // namespace zor::devsim
