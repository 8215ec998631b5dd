#pragma once
// An ELF object read from a byte buffer: section headers, the static symbol table, the
// relocations that apply to each section, program headers and section contents (decompressed
// when compressed). Built on libelf; adds the bounds checks libelf leaves out (header tables
// and string tables inside the buffer, indexes in range).
//
// Section headers, symbols and relocations are kept as tables in the host's layout and decoded
// on each access: a plain object in the host's byte order is read where it lies, its tables
// views into the caller's bytes, with no libelf state and no copy; every other object goes
// through libelf, which converts the tables it hands over.

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "elf/elf_error.h"

struct Elf;

namespace zor::elf {

namespace detail {

// A field of a table entry, copied out: a file's tables need not be aligned for it.
template <class T>
T field(const std::byte* entry, std::size_t offset) {
    T value;
    std::memcpy(&value, entry + offset, sizeof value);
    return value;
}

}  // namespace detail

struct SectionHeader {
    std::uint32_t name_offset = 0;
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t address = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
    std::uint32_t info = 0;
    std::uint64_t addralign = 0;
    std::uint64_t entsize = 0;
};

// Where a symbol lives.
enum class SymbolPlace : std::uint8_t {
    None,       // a reserved index other than the ones below, a file symbol, an unresolvable
                // extended index
    Undefined,  // SHN_UNDEF
    Absolute,   // SHN_ABS (file symbols excepted)
    Common,     // SHN_COMMON
    Section,    // a section index (`section`)
};

struct Symbol {
    std::uint32_t name_offset = 0;
    std::uint8_t type = 0;        // STT_*
    std::uint8_t binding = 0;     // STB_*
    std::uint16_t raw_shndx = 0;  // st_shndx as stored
    SymbolPlace place = SymbolPlace::None;
    std::uint32_t section = 0;  // meaningful when place == Section
    std::uint64_t value = 0;
    std::uint64_t size = 0;

    bool undefined() const { return raw_shndx == 0; }
    bool global() const { return binding != 0; }  // anything but STB_LOCAL
    bool has_section() const { return place == SymbolPlace::Section; }
    // Whether this entry defines `name` (the name decides for local untyped symbols, where
    // "$"-names are mapping symbols, not definitions).
    bool definition(std::string_view name) const;
};

struct Relocation {
    std::uint64_t offset = 0;  // within the section it applies to
    std::uint32_t type = 0;    // raw ELF relocation type
    std::uint32_t symbol = 0;  // symbol index; 0 means no symbol
    std::int64_t addend = 0;   // r_addend of SHT_RELA, 0 for SHT_REL
};

// The entries of a symbol table, decoded one at a time.
class SymbolList {
  public:
    SymbolList() = default;
    SymbolList(const std::byte* entries, std::size_t count, bool wide,
               std::span<const std::byte> extended)
        : entries_(entries), count_(count), wide_(wide), extended_(extended) {}

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Entry `index`, which must be below size().
    Symbol operator[](std::size_t index) const;
    // The entries' bytes.
    std::span<const std::byte> bytes() const {
        return {entries_, count_ * (wide_ ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym))};
    }

    class iterator {
      public:
        using value_type = Symbol;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const SymbolList* list, std::size_t index) : list_(list), index_(index) {}
        Symbol operator*() const { return (*list_)[index_]; }
        iterator& operator++() {
            ++index_;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++index_;
            return old;
        }
        bool operator==(const iterator& other) const { return index_ == other.index_; }

      private:
        const SymbolList* list_ = nullptr;
        std::size_t index_ = 0;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, count_}; }

  private:
    const std::byte* entries_ = nullptr;  // Elf32_Sym or Elf64_Sym, host layout, any alignment
    std::size_t count_ = 0;
    bool wide_ = false;
    std::span<const std::byte> extended_;  // SHT_SYMTAB_SHNDX words, host layout
};

inline Symbol SymbolList::operator[](std::size_t index) const {
    using detail::field;
    Symbol s;
    unsigned char info;
    if (wide_) {
        const std::byte* e = entries_ + index * sizeof(Elf64_Sym);
        s.name_offset = field<Elf64_Word>(e, offsetof(Elf64_Sym, st_name));
        info = field<unsigned char>(e, offsetof(Elf64_Sym, st_info));
        s.raw_shndx = field<Elf64_Section>(e, offsetof(Elf64_Sym, st_shndx));
        s.value = field<Elf64_Addr>(e, offsetof(Elf64_Sym, st_value));
        s.size = field<Elf64_Xword>(e, offsetof(Elf64_Sym, st_size));
    } else {
        const std::byte* e = entries_ + index * sizeof(Elf32_Sym);
        s.name_offset = field<Elf32_Word>(e, offsetof(Elf32_Sym, st_name));
        info = field<unsigned char>(e, offsetof(Elf32_Sym, st_info));
        s.raw_shndx = field<Elf32_Section>(e, offsetof(Elf32_Sym, st_shndx));
        s.value = field<Elf32_Addr>(e, offsetof(Elf32_Sym, st_value));
        s.size = field<Elf32_Word>(e, offsetof(Elf32_Sym, st_size));
    }
    s.type = ELF64_ST_TYPE(info);
    s.binding = ELF64_ST_BIND(info);
    const std::uint16_t shndx = s.raw_shndx;
    if (shndx == SHN_UNDEF) {
        s.place = SymbolPlace::Undefined;
    } else if (shndx < SHN_LORESERVE) {
        s.place = SymbolPlace::Section;
        s.section = shndx;
    } else if (shndx == SHN_ABS) {
        s.place = s.type == STT_FILE ? SymbolPlace::None : SymbolPlace::Absolute;
    } else if (shndx == SHN_COMMON) {
        s.place = SymbolPlace::Common;
    } else if (shndx == SHN_XINDEX && index < extended_.size() / sizeof(Elf32_Word)) {
        // The real index is in the extended table, when that has an entry for this symbol.
        s.place = SymbolPlace::Section;
        s.section = detail::field<Elf32_Word>(extended_.data(), index * sizeof(Elf32_Word));
    }
    return s;
}

// The entries of one relocation section, decoded one at a time.
class RelocationList {
  public:
    RelocationList() = default;
    RelocationList(std::span<const std::byte> entries, bool wide, bool rela)
        : entries_(entries.data()),
          entry_size_(entry_size(wide, rela)),
          count_(entries.size() / entry_size_),
          wide_(wide),
          rela_(rela) {}

    static std::size_t entry_size(bool wide, bool rela) {
        if (wide) return rela ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel);
        return rela ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel);
    }

    std::size_t size() const { return count_; }
    // Entry `index`, which must be below size().
    Relocation operator[](std::size_t index) const {
        using detail::field;
        const std::byte* e = entries_ + index * entry_size_;
        if (wide_) {
            const auto info = field<Elf64_Xword>(e, offsetof(Elf64_Rel, r_info));
            return Relocation{field<Elf64_Addr>(e, offsetof(Elf64_Rel, r_offset)),
                              static_cast<std::uint32_t>(ELF64_R_TYPE(info)),
                              static_cast<std::uint32_t>(ELF64_R_SYM(info)),
                              rela_ ? field<Elf64_Sxword>(e, offsetof(Elf64_Rela, r_addend)) : 0};
        }
        const auto info = field<Elf32_Word>(e, offsetof(Elf32_Rel, r_info));
        return Relocation{field<Elf32_Addr>(e, offsetof(Elf32_Rel, r_offset)), ELF32_R_TYPE(info),
                          ELF32_R_SYM(info),
                          rela_ ? field<Elf32_Sword>(e, offsetof(Elf32_Rela, r_addend)) : 0};
    }

  private:
    const std::byte* entries_ = nullptr;  // host layout, any alignment
    std::size_t entry_size_ = 1;
    std::size_t count_ = 0;
    bool wide_ = false;
    bool rela_ = false;
};

struct ProgramHeader {
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint64_t offset = 0;
    std::uint64_t vaddr = 0;
    std::uint64_t paddr = 0;
    std::uint64_t filesz = 0;
    std::uint64_t memsz = 0;
    std::uint64_t align = 0;
};

class ElfFile {
  public:
    // Parses a copy of `bytes` (libelf may rewrite headers in its buffer when it decompresses
    // a section, so the caller's bytes are never handed to it). Any class and byte order.
    static std::expected<ElfFile, ElfError> parse(std::span<const std::byte> bytes);
    static std::expected<ElfFile, ElfError> parse(std::string_view bytes);
    // Reads `bytes` where they are, without a copy; they must stay valid and unchanged while
    // the file lives (a read-only mapping will do). A plain object in the host's byte order
    // (no compressed sections, program headers or extended indexes, every table it uses inside
    // the buffer and a whole number of entries) is read without libelf; anything else is
    // handed to libelf, so the answers and the errors are libelf's either way. A file with
    // compressed sections is parsed from a copy: decompressing one rewrites its header in
    // libelf's buffer.
    static std::expected<ElfFile, ElfError> parse_in_place(std::span<const std::byte> bytes);

    ElfFile(ElfFile&&) noexcept;
    ElfFile& operator=(ElfFile&&) noexcept;
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;
    ~ElfFile();

    bool is_64() const { return is_64_; }
    bool little_endian() const { return little_endian_; }
    std::uint16_t machine() const { return machine_; }

    // Whether the tables are views into the parsed bytes, read without libelf.
    bool read_directly() const { return !elf_; }

    // Number of section header entries, the null section at index 0 included.
    std::size_t section_count() const { return section_count_; }
    // The header of section `index` (0 is the null section, all zero); Object error when out
    // of range.
    std::expected<SectionHeader, ElfError> section(std::size_t index) const;
    // The same for an index below section_count().
    SectionHeader header(std::size_t index) const {
        using detail::field;
        if (index == 0) return SectionHeader{};
        if (is_64_) {
            const std::byte* h = headers_ + index * sizeof(Elf64_Shdr);
            return SectionHeader{field<Elf64_Word>(h, offsetof(Elf64_Shdr, sh_name)),
                                 field<Elf64_Word>(h, offsetof(Elf64_Shdr, sh_type)),
                                 field<Elf64_Xword>(h, offsetof(Elf64_Shdr, sh_flags)),
                                 field<Elf64_Addr>(h, offsetof(Elf64_Shdr, sh_addr)),
                                 field<Elf64_Off>(h, offsetof(Elf64_Shdr, sh_offset)),
                                 field<Elf64_Xword>(h, offsetof(Elf64_Shdr, sh_size)),
                                 field<Elf64_Word>(h, offsetof(Elf64_Shdr, sh_link)),
                                 field<Elf64_Word>(h, offsetof(Elf64_Shdr, sh_info)),
                                 field<Elf64_Xword>(h, offsetof(Elf64_Shdr, sh_addralign)),
                                 field<Elf64_Xword>(h, offsetof(Elf64_Shdr, sh_entsize))};
        }
        const std::byte* h = headers_ + index * sizeof(Elf32_Shdr);
        return SectionHeader{field<Elf32_Word>(h, offsetof(Elf32_Shdr, sh_name)),
                             field<Elf32_Word>(h, offsetof(Elf32_Shdr, sh_type)),
                             field<Elf32_Word>(h, offsetof(Elf32_Shdr, sh_flags)),
                             field<Elf32_Addr>(h, offsetof(Elf32_Shdr, sh_addr)),
                             field<Elf32_Off>(h, offsetof(Elf32_Shdr, sh_offset)),
                             field<Elf32_Word>(h, offsetof(Elf32_Shdr, sh_size)),
                             field<Elf32_Word>(h, offsetof(Elf32_Shdr, sh_link)),
                             field<Elf32_Word>(h, offsetof(Elf32_Shdr, sh_info)),
                             field<Elf32_Word>(h, offsetof(Elf32_Shdr, sh_addralign)),
                             field<Elf32_Word>(h, offsetof(Elf32_Shdr, sh_entsize))};
    }
    // The name of section `index`, or nothing when it cannot be read (no name table, offset
    // out of the table, no terminator, not UTF-8).
    std::optional<std::string_view> section_name(std::size_t index) const;
    // Contents of section `index`, decompressed when SHF_COMPRESSED; empty for SHT_NOBITS.
    // The view stays valid until the next call for the same section or the end of the file.
    std::expected<std::span<const std::byte>, ElfError> section_data(std::size_t index) const;
    // The size section_data would return: the uncompressed size of a compressed section,
    // else sh_size (0 for SHT_NOBITS). Lets a caller refuse a size before inflating it.
    std::expected<std::uint64_t, ElfError> section_data_size(std::size_t index) const;

    // Index of the static symbol table (.symtab), 0 when there is none.
    std::size_t symbol_table_index() const { return symtab_index_; }
    // Entries of the static symbol table, entry 0 included; empty when there is none.
    const SymbolList& symbols() const { return symbols_; }
    // Symbol `index`; Object error when out of range.
    std::expected<Symbol, ElfError> symbol(std::size_t index) const {
        if (index >= symbols_.size()) return std::unexpected(bad_symbol_index(index));
        return symbols_[index];
    }
    // The symbol's name, or nothing when it cannot be read.
    std::optional<std::string_view> symbol_name(const Symbol& symbol) const;
    // The same, with the reason when it cannot be read.
    std::expected<std::string_view, ElfError> read_symbol_name(const Symbol& symbol) const;

    // Relocation sections (SHT_REL, SHT_RELA) whose sh_link is the symbol table and whose
    // sh_info is section `index`, in header order.
    std::span<const std::uint32_t> relocation_sections(std::size_t index) const;
    // The entries of relocation section `index` (one of those above).
    std::expected<RelocationList, ElfError> relocation_list(std::size_t index) const;
    // Appends every relocation that applies to section `index` to `out`, in the order of its
    // relocation sections and their entries.
    std::expected<void, ElfError> relocations(std::size_t index,
                                              std::vector<Relocation>& out) const;
    // Calls `visit` (returning std::expected<void, ElfError>) with the same relocations in the
    // same order, without collecting them; as with relocations(), every relocation section is
    // read before the first call. The first error, of reading or of `visit`, ends the walk.
    template <class Visit>
    std::expected<void, ElfError> visit_relocations(std::size_t index, Visit&& visit) const {
        const std::span<const std::uint32_t> sections = relocation_sections(index);
        if (elf_) {
            for (std::uint32_t rel_index : sections) {
                if (auto list = relocation_list(rel_index); !list) {
                    return std::unexpected(list.error());
                }
            }
        }
        for (std::uint32_t rel_index : sections) {
            auto list = relocation_list(rel_index);
            if (!list) return std::unexpected(list.error());
            for (std::size_t i = 0; i < list->size(); ++i) {
                if (auto ok = visit((*list)[i]); !ok) return ok;
            }
        }
        return {};
    }

    std::span<const ProgramHeader> program_headers() const { return program_headers_; }

    // Starts loading the section headers, the symbol table and the relocation sections into
    // the processor's caches (up to a bound) without waiting for them: a pass that follows
    // relocations calls it for the next object, so that its cache misses overlap the work on
    // this one.
    void prefetch_relocations() const;

  private:
    struct ElfEnd {
        void operator()(Elf* elf) const;
    };

    ElfFile() = default;
    static std::expected<ElfFile, ElfError> parse_image(const std::byte* image, std::size_t size,
                                                        std::unique_ptr<std::byte[]> owned);
    static ElfError bad_symbol_index(std::size_t index);
    bool try_read_directly(std::span<const std::byte> bytes);
    bool read_direct_symbols();
    std::expected<void, ElfError> read_headers();
    std::expected<void, ElfError> read_symbols();
    void index_relocations();
    std::expected<std::span<const std::byte>, ElfError> raw_section_data(std::size_t index) const;

    // The image is declared first so that libelf's handle, which points into it, goes first.
    // It is owned_ when parsed from a copy, the caller's bytes when parsed in place.
    std::unique_ptr<std::byte[]> owned_;
    const std::byte* image_ = nullptr;
    std::size_t image_size_ = 0;
    std::unique_ptr<Elf, ElfEnd> elf_;

    bool is_64_ = false;
    bool little_endian_ = true;
    std::uint16_t machine_ = 0;
    // Elf32_Shdr or Elf64_Shdr entries in the host's layout: the file's own table when read
    // directly, else header_copy_ filled from libelf.
    const std::byte* headers_ = nullptr;
    std::size_t section_count_ = 0;
    std::unique_ptr<std::byte[]> header_copy_;
    std::span<const std::byte> section_names_;
    bool has_section_names_ = false;
    std::size_t symtab_index_ = 0;
    // The file's own entries when read directly, else libelf's (converted) data.
    SymbolList symbols_;
    std::span<const std::byte> symbol_names_;
    // Relocation sections by target section: reloc_list_[reloc_first_[i] .. reloc_first_[i+1]).
    std::vector<std::uint32_t> reloc_first_;
    std::vector<std::uint32_t> reloc_list_;
    // The bytes from the first to the end of the last relocation section, when read directly.
    std::span<const std::byte> reloc_bytes_;
    std::vector<ProgramHeader> program_headers_;
};

}  // namespace zor::elf
