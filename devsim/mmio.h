#pragma once
// Decoding of the instruction that touched the simulated configuration space. The mapping the
// program gets is inaccessible, so every register access faults into the simulator, which
// performs it on the device model and steps over the instruction, the way MMIO tracers do.

#include <cstdint>
#include <optional>

namespace zor::devsim {

struct DecodedAccess {
    enum class Kind { Load, StoreRegister, StoreImmediate };
    Kind kind = Kind::Load;
    unsigned width = 4;     // bytes moved
    unsigned reg = 0;       // general register number (0 = rax ... 15 = r15)
    std::uint32_t imm = 0;  // for StoreImmediate
    unsigned length = 0;    // instruction length in bytes
};

// Decodes the x86-64 move at `code`: mov r32, m32 (8B), mov m32, r32 (89), mov m32, imm32
// (C7 /0) and their 8-, 16- and 64-bit forms (reported with their width). Anything else gives
// nothing: the simulator cannot emulate it.
std::optional<DecodedAccess> decode_access(const std::uint8_t* code);

}  // namespace zor::devsim
