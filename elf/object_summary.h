#pragma once
// Checks that a byte buffer is a Meridian kernel object and summarises it: section names,
// defined and undefined symbol names, and the relocation types it uses.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "elf/elf_error.h"

namespace zor::elf {

// The ELF machine number of Meridian objects.
inline constexpr std::uint16_t kMeridianMachine = 248;

struct ObjectSummary {
    std::string architecture;
    std::vector<std::string> sections;
    std::vector<std::string> defined_symbols;
    std::vector<std::string> undefined_symbols;
    std::vector<std::uint32_t> relocation_types;

    bool operator==(const ObjectSummary&) const = default;
};

// A pure function of the bytes: reads nothing else.
std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::byte> bytes);
std::expected<ObjectSummary, ElfError> inspect_object(std::string_view bytes);

// The summary as pretty-printed JSON (two-space indentation, no final line feed).
std::string summary_json(const ObjectSummary& summary);

}  // namespace zor::elf
