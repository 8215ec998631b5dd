/*
 * Checks that a buffer is a little-endian ELF32 Meridian object and only then hands it to ElfFile.
 * The summary is built from the symbol table, the relocation sections and the section headers, and
 * can be rendered as JSON. A foreign object is reported as a link error. Parser failures come back
 * unchanged.
 */
#include "elf/object_summary.h"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>

#include "common/json_writer.h"
#include "elf/elf_reader.h"

namespace zor::elf {

namespace {

// Class, byte order and machine come from the raw identification bytes, before the reader is
// asked anything, so that a foreign object is named as such rather than as malformed.
std::expected<void, ElfError> check_meridian(std::span<const std::byte> bytes) {
    auto at = [&](std::size_t i) { return std::to_integer<unsigned>(bytes[i]); };
    // The size test comes first so the || chain stops before at() reads past a buffer shorter than
    // 20 bytes, including an empty one.
    if (bytes.size() < 20 || at(0) != 0x7F || at(1) != 'E' || at(2) != 'L' || at(3) != 'F' ||
        at(4) != ELFCLASS32 || at(5) != ELFDATA2LSB) {
        return std::unexpected(ElfError::link("kernel object is not little-endian ELF32"));
    }
    // Bytes 18 and 19 hold e_machine, low byte first as ELFDATA2LSB requires; 0xF8 then 0x00 gives
    // 248.
    unsigned machine = at(18) | (at(19) << 8);
    if (machine != kMeridianMachine) {
        return std::unexpected(
            ElfError::link(fmt::format("ELF machine 0x{:x} is not Meridian", machine)));
    }
    return {};
}

}  // namespace

std::expected<ObjectSummary, ElfError> inspect_object(std::string_view bytes) {
    // Views the characters as bytes without copying them.
    return inspect_object(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::byte> bytes) {
    if (auto ok = check_meridian(bytes); !ok) return std::unexpected(ok.error());
    // Read where the bytes lie (a mapped file is not copied); the bytes outlive `file`.
    auto file = ElfFile::parse_in_place(bytes);
    if (!file) return std::unexpected(file.error());

    ObjectSummary summary;
    summary.architecture = "Meridian";

    auto symbols = file->symbols();
    // Entry 0 is the ELF null symbol, so the walk starts at 1.
    for (std::size_t i = 1; i < symbols.size(); ++i) {
        const Symbol& symbol = symbols[i];
        // A name that cannot be read becomes empty, and the next test drops the symbol rather than
        // failing the whole inspection.
        std::string_view name = file->symbol_name(symbol).value_or(std::string_view{});
        if (name.empty() || symbol.type == STT_FILE) continue;
        if (symbol.undefined()) {
            summary.undefined_symbols.emplace_back(name);
        } else if (symbol.definition(name)) {
            summary.defined_symbols.emplace_back(name);
        }
    }
    // Byte-wise string order puts upper case before lower case, and equal names stay as
    // duplicates.
    std::stable_sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
    std::stable_sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());

    std::vector<Relocation> relocations;
    for (std::size_t i = 1; i < file->section_count(); ++i) {
        // Cleared per section so each section's relocations are added only once.
        relocations.clear();
        // An unreadable relocation section fails the whole inspection, unlike an unreadable name.
        if (auto ok = file->relocations(i, relocations); !ok) return std::unexpected(ok.error());
        for (const Relocation& r : relocations) summary.relocation_types.push_back(r.type);
    }
    // Sorting and then unique leaves each type once: 4, 200, 4, 3 becomes 3, 4, 200.
    std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
    summary.relocation_types.erase(
        std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
        summary.relocation_types.end());

    for (std::size_t i = 1; i < file->section_count(); ++i) {
        // A section whose name cannot be read is omitted, while an empty name is kept as an empty
        // string.
        if (auto name = file->section_name(i)) summary.sections.emplace_back(*name);
    }
    return summary;
}

std::string summary_json(const ObjectSummary& summary) {
    std::string out;
    json::Writer json(out);
    // Generic over the element type, so one helper writes both the string lists and the relocation
    // number list.
    auto list = [&json](std::string_view key, const auto& items) {
        json.key(key);
        json.begin_array();
        for (const auto& item : items) json.value(item);
        json.end_array();
    };
    json.begin_object();
    json.member("architecture", summary.architecture);
    list("sections", summary.sections);
    list("defined_symbols", summary.defined_symbols);
    list("undefined_symbols", summary.undefined_symbols);
    list("relocation_types", summary.relocation_types);
    json.end_object();
    return out;
}

}  // namespace zor::elf
