/*
 * Builds synthetic 32-bit little-endian ELF relocatable objects for the link benchmark.
 * generate_objects seeds one mt19937 and calls one_object for each object index in order; because
 * the generator is shared, each object depends on those built before it, and the same shape and
 * seed reproduce the same bytes. Each object holds one code section per section count, filled with
 * 0x5a, and one RELA section for each. Its symbol table lists local section symbols first, then
 * its own global functions, then undefined references added once per name, followed by the string
 * tables.
 */
#include "bench/link/link_generate.h"

#include <elf.h>

#include <cstring>
#include <map>
#include <random>

namespace zor::bench {

namespace {

// Copies the value's in-memory bytes, so the output is little-endian only when the host is.
template <class T>
void append(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Returns the offset where `text` starts and adds a NUL after it. For example, appending "fn_0_0"
// to a table holding only "\0" returns 1 and leaves the table 8 bytes long.
std::size_t add_string(std::string& table, const std::string& text) {
    std::size_t offset = table.size();
    table += text;
    table += '\0';
    return offset;
}

std::string function_name(std::size_t object, std::size_t section) {
    return "fn_" + std::to_string(object) + "_" + std::to_string(section);
}

// The string table starts with one NUL and the symbol list with one zeroed entry, so offset 0 and
// index 0 are ELF's empty entries. `undefined` maps a name to its symbol index so each external
// symbol is added only once.
struct Builder {
    std::string strtab{'\0'};
    std::vector<Elf32_Sym> symbols{Elf32_Sym{}};
    std::map<std::string, std::uint32_t> undefined;

    std::uint32_t add(const std::string& name, unsigned char info, std::uint16_t shndx) {
        Elf32_Sym s{};
        // An empty name uses offset 0, the leading NUL.
        s.st_name = static_cast<Elf32_Word>(name.empty() ? 0 : add_string(strtab, name));
        s.st_info = info;
        s.st_shndx = shndx;
        symbols.push_back(s);
        return static_cast<std::uint32_t>(symbols.size() - 1);
    }
};

std::string one_object(const LinkShape& shape, std::size_t o, std::mt19937& rng) {
    const std::size_t k = shape.sections;
    Builder b;
    // Locals first: one section symbol per code section.
    for (std::size_t i = 0; i < k; ++i) {
        // Section symbol i points at section header 1+i, the i-th code section, because header 0
        // is the null header.
        b.add("", ELF32_ST_INFO(STB_LOCAL, STT_SECTION), static_cast<std::uint16_t>(1 + i));
    }
    // This equals k+1 and later becomes the symtab's sh_info, the index of the first non-local
    // symbol.
    const std::uint32_t first_global = static_cast<std::uint32_t>(b.symbols.size());
    std::vector<std::uint32_t> own(k);
    for (std::size_t i = 0; i < k; ++i) {
        own[i] = b.add(function_name(o, i), ELF32_ST_INFO(STB_GLOBAL, STT_FUNC),
                       static_cast<std::uint16_t>(1 + i));
    }
    // A function in this object returns its own symbol; any other name returns a shared undefined
    // symbol.
    auto function = [&](std::size_t object, std::size_t section) -> std::uint32_t {
        if (object == o) return own[section];
        std::string name = function_name(object, section);
        auto it = b.undefined.find(name);
        if (it != b.undefined.end()) return it->second;
        std::uint32_t index = b.add(name, ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE), SHN_UNDEF);
        b.undefined.emplace(name, index);
        return index;
    };

    std::vector<std::string> relocations(k);
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < shape.relocations; ++j) {
            std::uint32_t symbol;
            // The first relocation chains to the next function. With k=40, o=3 and i=39 it points
            // to fn_4_0. For the last object's last section the next object does not exist, so it
            // points to the section's own function.
            if (j == 0) {
                std::size_t next_object = i + 1 < k ? o : o + 1;
                std::size_t next_section = i + 1 < k ? i + 1 : 0;
                symbol = next_object < shape.objects ? function(next_object, next_section) : own[i];
            } else if (j % 2 == 1) {
                // The random object can be o itself, which then resolves to one of this object's
                // own symbols.
                symbol = function(rng() % shape.objects, rng() % k);
            } else {
                // 1 + rng() % k always lands in the section symbols' range 1..k.
                symbol = static_cast<std::uint32_t>(1 + rng() % k);  // a section symbol
            }
            Elf32_Rela r{};
            // Offsets step by 4 and wrap at section_bytes; with 16-byte sections, j=5 gives offset
            // 4.
            r.r_offset = static_cast<Elf32_Addr>((4 * j) % shape.section_bytes);
            r.r_info = ELF32_R_INFO(symbol, 4);
            r.r_addend = 0;
            append(relocations[i], r);
        }
    }

    // Layout: header, code, relocations, symbols, strings, section names, section headers.
    std::string shstrtab{'\0'};
    std::vector<Elf32_Shdr> headers(1);
    std::string body;
    auto section = [&](const std::string& name, Elf32_Word type, Elf32_Word flags,
                       const std::string& contents, Elf32_Word size, Elf32_Word link,
                       Elf32_Word info, Elf32_Word align, Elf32_Word entsize) {
        Elf32_Shdr h{};
        h.sh_name = static_cast<Elf32_Word>(add_string(shstrtab, name));
        h.sh_type = type;
        h.sh_flags = flags;
        // The offset is taken before the contents are appended, and the padding keeps every
        // section 4-aligned.
        h.sh_offset = static_cast<Elf32_Off>(sizeof(Elf32_Ehdr) + body.size());
        h.sh_size = size;
        h.sh_link = link;
        h.sh_info = info;
        h.sh_addralign = align;
        h.sh_entsize = entsize;
        body += contents;
        while (body.size() % 4) body += '\0';
        headers.push_back(h);
    };
    const std::string code(shape.section_bytes, '\x5a');
    // The symtab's index is 2k+1: the null header, k code sections and k RELA sections come first.
    // .strtab follows it, which is why the symtab's link is symtab_index + 1.
    const Elf32_Word symtab_index = static_cast<Elf32_Word>(2 * k + 1);
    for (std::size_t i = 0; i < k; ++i) {
        section(".text." + std::to_string(i), SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, code,
                static_cast<Elf32_Word>(code.size()), 0, 0, 4, 0);
    }
    for (std::size_t i = 0; i < k; ++i) {
        section(".rela.text." + std::to_string(i), SHT_RELA, 0, relocations[i],
                static_cast<Elf32_Word>(relocations[i].size()), symtab_index,
                static_cast<Elf32_Word>(1 + i), 4, sizeof(Elf32_Rela));
    }
    std::string symtab;
    for (const Elf32_Sym& s : b.symbols) append(symtab, s);
    section(".symtab", SHT_SYMTAB, 0, symtab, static_cast<Elf32_Word>(symtab.size()),
            symtab_index + 1, first_global, 4, sizeof(Elf32_Sym));
    section(".strtab", SHT_STRTAB, 0, b.strtab, static_cast<Elf32_Word>(b.strtab.size()), 0, 0, 1,
            0);
    // .shstrtab is added by hand because its own name must already be in the table before the
    // table is copied. sizeof(".shstrtab") counts the NUL, so the subtraction yields the offset
    // where that name starts.
    const std::size_t names_index = headers.size();
    add_string(shstrtab, ".shstrtab");
    Elf32_Shdr names{};
    names.sh_name = static_cast<Elf32_Word>(shstrtab.size() - sizeof(".shstrtab"));
    names.sh_type = SHT_STRTAB;
    names.sh_offset = static_cast<Elf32_Off>(sizeof(Elf32_Ehdr) + body.size());
    names.sh_size = static_cast<Elf32_Word>(shstrtab.size());
    names.sh_addralign = 1;
    body += shstrtab;
    while (body.size() % 4) body += '\0';
    headers.push_back(names);

    Elf32_Ehdr e{};
    std::memcpy(e.e_ident, ELFMAG, SELFMAG);
    e.e_ident[EI_CLASS] = ELFCLASS32;
    e.e_ident[EI_DATA] = ELFDATA2LSB;
    e.e_ident[EI_VERSION] = EV_CURRENT;
    e.e_type = ET_REL;
    e.e_machine = 248;
    e.e_version = EV_CURRENT;
    // The section headers come directly after the padded body.
    e.e_shoff = static_cast<Elf32_Off>(sizeof(Elf32_Ehdr) + body.size());
    e.e_ehsize = sizeof(Elf32_Ehdr);
    e.e_shentsize = sizeof(Elf32_Shdr);
    e.e_shnum = static_cast<Elf32_Half>(headers.size());
    e.e_shstrndx = static_cast<Elf32_Half>(names_index);

    std::string out;
    append(out, e);
    out += body;
    for (const Elf32_Shdr& h : headers) append(out, h);
    return out;
}

}  // namespace

// Objects are generated in index order from one generator, so a given seed and shape always
// produce the same set.
std::vector<std::string> generate_objects(const LinkShape& shape, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> objects;
    objects.reserve(shape.objects);
    for (std::size_t o = 0; o < shape.objects; ++o) objects.push_back(one_object(shape, o, rng));
    return objects;
}

}  // namespace zor::bench
