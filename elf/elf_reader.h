#pragma once
// An ELF object read from a byte buffer: section headers, the static symbol table, the
// relocations that apply to each section, program headers and section contents (decompressed
// when compressed). Built on libelf; adds the bounds checks libelf leaves out (header tables
// and string tables inside the buffer, indexes in range). Headers and symbols are read once at
// parse time, so later look-ups are plain index operations.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "elf/elf_error.h"

struct Elf;

namespace zor::elf {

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
    // the file lives (a read-only mapping will do). A file with compressed sections is parsed
    // from a copy all the same: decompressing one rewrites its header in libelf's buffer.
    static std::expected<ElfFile, ElfError> parse_in_place(std::span<const std::byte> bytes);

    ElfFile(ElfFile&&) noexcept;
    ElfFile& operator=(ElfFile&&) noexcept;
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;
    ~ElfFile();

    bool is_64() const { return is_64_; }
    bool little_endian() const { return little_endian_; }
    std::uint16_t machine() const { return machine_; }

    // Number of section header entries, the null section at index 0 included.
    std::size_t section_count() const { return sections_.size(); }
    // The header of section `index` (0 is the null section); Object error when out of range.
    std::expected<const SectionHeader*, ElfError> section(std::size_t index) const;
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
    std::span<const Symbol> symbols() const { return symbols_; }
    // Symbol `index`; Object error when out of range.
    std::expected<const Symbol*, ElfError> symbol(std::size_t index) const;
    // The symbol's name, or nothing when it cannot be read.
    std::optional<std::string_view> symbol_name(const Symbol& symbol) const;
    // The same, with the reason when it cannot be read.
    std::expected<std::string_view, ElfError> read_symbol_name(const Symbol& symbol) const;

    // Relocation sections (SHT_REL, SHT_RELA) whose sh_link is the symbol table and whose
    // sh_info is section `index`, in header order.
    std::span<const std::uint32_t> relocation_sections(std::size_t index) const;
    // Appends every relocation that applies to section `index` to `out`, in the order of its
    // relocation sections and their entries.
    std::expected<void, ElfError> relocations(std::size_t index,
                                              std::vector<Relocation>& out) const;

    std::span<const ProgramHeader> program_headers() const { return program_headers_; }

  private:
    struct ElfEnd {
        void operator()(Elf* elf) const;
    };

    ElfFile() = default;
    static std::expected<ElfFile, ElfError> parse_image(const std::byte* image, std::size_t size,
                                                        std::unique_ptr<std::byte[]> owned);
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
    std::vector<SectionHeader> sections_;
    std::span<const std::byte> section_names_;
    bool has_section_names_ = false;
    std::size_t symtab_index_ = 0;
    std::vector<Symbol> symbols_;
    std::span<const std::byte> symbol_names_;
    // Relocation sections by target section: reloc_list_[reloc_first_[i] .. reloc_first_[i+1]).
    std::vector<std::uint32_t> reloc_first_;
    std::vector<std::uint32_t> reloc_list_;
    std::vector<ProgramHeader> program_headers_;
};

}  // namespace zor::elf
