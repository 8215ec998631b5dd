// Any bytes as a Meridian object: an object summary or an ElfError, never a crash. The reader
// must also answer the same whether it reads the bytes in place (plain objects without libelf)
// or through libelf: a difference stops the run like a crash.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <tuple>
#include <vector>

#include "elf/elf_reader.h"
#include "elf/object_summary.h"

namespace {

using zor::elf::ElfFile;

// Aborts on any difference, so the fuzzer reports it like a crash.
void require(bool same) {
    if (!same) std::abort();
}

// Both results must succeed or both fail, and failures must show the same message. Callers compare
// the values themselves.
template <class T>
void same_result(const std::expected<T, zor::elf::ElfError>& a,
                 const std::expected<T, zor::elf::ElfError>& b) {
    require(a.has_value() == b.has_value());
    if (!a) require(a.error().display() == b.error().display());
}

// Tuples let == compare every listed field at once.
auto fields(const zor::elf::SectionHeader& h) {
    return std::tuple(h.name_offset, h.type, h.flags, h.address, h.offset, h.size, h.link, h.info,
                      h.addralign, h.entsize);
}

auto fields(const zor::elf::Symbol& s) {
    return std::tuple(s.name_offset, s.type, s.binding, s.raw_shndx, s.place, s.section, s.value,
                      s.size);
}

auto fields(const zor::elf::Relocation& r) {
    return std::tuple(r.offset, r.type, r.symbol, r.addend);
}

// The file-level answers are compared first, so equal section and symbol counts hold before the
// loops index b.
void same_answers(const ElfFile& a, const ElfFile& b) {
    require(std::tuple(a.is_64(), a.little_endian(), a.machine(), a.section_count(),
                       a.symbol_table_index(), a.symbols().size()) ==
            std::tuple(b.is_64(), b.little_endian(), b.machine(), b.section_count(),
                       b.symbol_table_index(), b.symbols().size()));
    for (std::size_t i = 0; i < a.section_count(); ++i) {
        require(fields(a.header(i)) == fields(b.header(i)));
        require(a.section_name(i) == b.section_name(i));
        auto da = a.section_data(i);
        auto db = b.section_data(i);
        same_result(da, db);
        // After same_result, db holds a value whenever da does.
        if (da) require(std::ranges::equal(*da, *db));
        std::vector<zor::elf::Relocation> ra, rb;
        // The filled vectors are compared even when both calls failed, so whatever partial lists
        // were written must match too.
        auto oka = a.relocations(i, ra);
        same_result(oka, b.relocations(i, rb));
        require(ra.size() == rb.size());
        for (std::size_t k = 0; k < ra.size(); ++k) require(fields(ra[k]) == fields(rb[k]));
    }
    for (std::size_t i = 0; i < a.symbols().size(); ++i) {
        const zor::elf::Symbol sa = a.symbols()[i];
        require(fields(sa) == fields(b.symbols()[i]));
        same_result(a.read_symbol_name(sa), b.read_symbol_name(b.symbols()[i]));
    }
}

}  // namespace

// Run for crashes only; its summary or error is ignored.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    (void)zor::elf::inspect_object(bytes);

    const auto in_place = ElfFile::parse_in_place(bytes);
    const auto through_libelf = ElfFile::parse(bytes);
    same_result(in_place, through_libelf);
    // same_result has already made through_libelf hold a value here.
    if (in_place) same_answers(*in_place, *through_libelf);
    return 0;
}
