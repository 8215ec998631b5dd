/*
 * Decodes one x86-64 mov from raw bytes into what is needed to emulate it: direction, width,
 * register number, immediate and total length. A single cursor walks the bytes in order: up to
 * four legacy prefixes, an optional REX byte, the opcode, ModRM, an optional SIB byte, the
 * displacement and any immediate. The length is the cursor's distance from the start. Other
 * opcodes and register-only operands give nullopt.
 */
#include "devsim/mmio.h"

#include <cstring>

namespace zor::devsim {

std::optional<DecodedAccess> decode_access(const std::uint8_t* code) {
    const std::uint8_t* p = code;
    bool operand16 = false;
    // Legacy prefixes: operand size, address size, segment overrides.
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t b = *p;
        if (b == 0x66) {
            operand16 = true;
        } else if (b == 0x67 || b == 0x2E || b == 0x3E || b == 0x26 || b == 0x36 || b == 0x64 ||
                   b == 0x65) {
        } else {
            break;
        }
        ++p;
    }
    std::uint8_t rex = 0;
    if ((*p & 0xF0) == 0x40) rex = *p++;
    DecodedAccess access;
    const std::uint8_t op = *p++;
    bool byte_op = false;
    switch (op) {
        case 0x8B:
            access.kind = DecodedAccess::Kind::Load;
            break;
        case 0x89:
            access.kind = DecodedAccess::Kind::StoreRegister;
            break;
        case 0xC7:
            access.kind = DecodedAccess::Kind::StoreImmediate;
            break;
        case 0x8A:
            access.kind = DecodedAccess::Kind::Load;
            byte_op = true;
            break;
        case 0x88:
            access.kind = DecodedAccess::Kind::StoreRegister;
            byte_op = true;
            break;
        case 0xC6:
            access.kind = DecodedAccess::Kind::StoreImmediate;
            byte_op = true;
            break;
        default:
            return std::nullopt;
    }
    // Byte opcodes win, then REX.W, then the 66 prefix: 48 8B gives 8, 66 89 gives 2, a bare 8B
    // gives 4.
    access.width = byte_op ? 1 : (rex & 0x08) ? 8 : operand16 ? 2 : 4;
    const std::uint8_t modrm = *p++;
    const unsigned mod = modrm >> 6;
    const unsigned rm = modrm & 7;
    // REX.R adds 8 to the ModRM reg field: 44 8B 40 08 has reg field 0 and so names register 8.
    access.reg = ((modrm >> 3) & 7) | ((rex & 0x04) ? 8 : 0);
    if (mod == 3) return std::nullopt;  // register operand: not a memory access
    // C6 and C7 are movs only with reg field 0, so the check uses the raw field, not the
    // REX-extended one.
    if (access.kind == DecodedAccess::Kind::StoreImmediate && ((modrm >> 3) & 7) != 0)
        return std::nullopt;
    unsigned displacement = mod == 1 ? 1 : mod == 2 ? 4 : 0;
    // An rm of 4 means a SIB byte follows; with mod 0, a SIB base of 5 means a 32-bit displacement
    // and no base register.
    if (rm == 4) {
        const std::uint8_t sib = *p++;
        if (mod == 0 && (sib & 7) == 5) displacement = 4;
    } else if (mod == 0 && rm == 5) {
        displacement = 4;  // rip-relative
    }
    p += displacement;
    if (access.kind == DecodedAccess::Kind::StoreImmediate) {
        // Even a 64-bit store carries at most four immediate bytes.
        const unsigned imm_bytes = access.width == 1 ? 1 : access.width == 2 ? 2 : 4;
        std::uint32_t imm = 0;
        // The bytes are copied into the low bytes of a zeroed word, so a one- or two-byte
        // immediate reads as its own value on this little-endian target.
        std::memcpy(&imm, p, imm_bytes);
        access.imm = imm;
        p += imm_bytes;
    }
    // For C7 44 24 10 EF BE AD DE the parts are opcode, ModRM, SIB, a one-byte displacement and
    // four immediate bytes, giving 8.
    access.length = static_cast<unsigned>(p - code);
    return access;
}

}  // namespace zor::devsim
