#include "devsim/mmio.h"

#include <gtest/gtest.h>

#include <vector>

namespace zor::devsim {
namespace {

using Kind = DecodedAccess::Kind;

struct Case {
    std::vector<std::uint8_t> code;
    Kind kind;
    unsigned width, reg, length;
    std::uint32_t imm = 0;
};

TEST(DecodeAccess, MovesTheCompilerEmitsForRegisterAccess) {
    const Case cases[] = {
        {{0x8B, 0x00}, Kind::Load, 4, 0, 2},                             // mov eax, [rax]
        {{0x8B, 0x04, 0x30}, Kind::Load, 4, 0, 3},                       // mov eax, [rax+rsi]
        {{0x44, 0x8B, 0x40, 0x08}, Kind::Load, 4, 8, 4},                 // mov r8d, [rax+8]
        {{0x89, 0x10}, Kind::StoreRegister, 4, 2, 2},                    // mov [rax], edx
        {{0x45, 0x89, 0x3C, 0x24}, Kind::StoreRegister, 4, 15, 4},       // mov [r12], r15d
        {{0x89, 0x90, 0x2C, 0x30, 0, 0}, Kind::StoreRegister, 4, 2, 6},  // mov [rax+0x302c], edx
        {{0xC7, 0x00, 1, 0, 0, 0}, Kind::StoreImmediate, 4, 0, 6, 1},    // mov dword [rax], 1
        {{0xC7, 0x44, 0x24, 0x10, 0xEF, 0xBE, 0xAD, 0xDE},
         Kind::StoreImmediate,
         4,
         0,
         8,
         0xDEADBEEF},
        {{0x8B, 0x05, 0, 0, 0, 0}, Kind::Load, 4, 0, 6},  // rip-relative
        {{0x48, 0x8B, 0x00}, Kind::Load, 8, 0, 3},        // 64-bit: reported, refused later
        {{0x66, 0x89, 0x10}, Kind::StoreRegister, 2, 2, 3},
        {{0x88, 0x10}, Kind::StoreRegister, 1, 2, 2},
    };
    for (const auto& c : cases) {
        auto d = decode_access(c.code.data());
        ASSERT_TRUE(d);
        EXPECT_EQ(d->kind, c.kind);
        EXPECT_EQ(d->width, c.width);
        EXPECT_EQ(d->length, c.length);
        if (c.kind == Kind::StoreImmediate)
            EXPECT_EQ(d->imm, c.imm);
        else
            EXPECT_EQ(d->reg, c.reg);
    }
}

TEST(DecodeAccess, AnythingElseIsRefused) {
    const std::vector<std::uint8_t> cases[] = {
        {0x01, 0x00},              // add [rax], eax
        {0x8B, 0xC0},              // mov eax, eax: no memory operand
        {0xC7, 0x08, 0, 0, 0, 0},  // C7 with a reg field other than 0
        {0x0F, 0xB6, 0x00},        // movzx
    };
    for (const auto& c : cases) EXPECT_FALSE(decode_access(c.data()));
}

}  // namespace
}  // namespace zor::devsim
