#include "elf/elf_reader.h"

#include <fmt/format.h>
#include <gelf.h>
#include <libelf.h>

#include <cstring>

#include "common/text.h"

namespace zor::elf {

namespace {

ElfError libelf_error() {
    const char* text = elf_errmsg(-1);
    return ElfError::object(text ? text : "unknown ELF error");
}

bool libelf_ready() {
    static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
    return ready;
}

// Whether [offset, offset + count * entry) lies inside a buffer of `size` bytes.
bool table_inside(std::uint64_t offset, std::uint64_t count, std::uint64_t entry,
                  std::uint64_t size) {
    if (offset > size) return false;
    if (entry != 0 && count > (size - offset) / entry) return false;
    return true;
}

std::expected<std::string_view, ElfError> read_string(std::span<const std::byte> table,
                                                      std::uint32_t offset) {
    if (offset >= table.size()) {
        return std::unexpected(
            ElfError::object(fmt::format("string offset {} is outside the string table", offset)));
    }
    const char* start = reinterpret_cast<const char*>(table.data()) + offset;
    const void* end = std::memchr(start, '\0', table.size() - offset);
    if (end == nullptr) {
        return std::unexpected(
            ElfError::object(fmt::format("string at offset {} is not terminated", offset)));
    }
    std::string_view text(start, static_cast<const char*>(end) - start);
    if (!text::valid_utf8(text)) {
        return std::unexpected(
            ElfError::object(fmt::format("string at offset {} is not UTF-8", offset)));
    }
    return text;
}

std::uint64_t read_unsigned(const std::byte* p, int width, bool little_endian) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        auto byte = static_cast<std::uint64_t>(p[little_endian ? width - 1 - i : i]);
        value = (value << 8) | byte;
    }
    return value;
}

template <class Rel, class Rela>
void append_relocations(const std::byte* bytes, std::size_t count, bool rela,
                        std::vector<Relocation>& out) {
    constexpr bool wide = sizeof(Rel) == sizeof(Elf64_Rel);
    for (std::size_t i = 0; i < count; ++i) {
        Rela e{};
        if (rela) {
            std::memcpy(&e, bytes + i * sizeof(Rela), sizeof(Rela));
        } else {
            std::memcpy(&e, bytes + i * sizeof(Rel), sizeof(Rel));
        }
        const std::uint64_t info = e.r_info;
        out.push_back(Relocation{
            e.r_offset, static_cast<std::uint32_t>(wide ? ELF64_R_TYPE(info) : ELF32_R_TYPE(info)),
            static_cast<std::uint32_t>(wide ? ELF64_R_SYM(info) : ELF32_R_SYM(info)),
            rela ? static_cast<std::int64_t>(e.r_addend) : 0});
    }
}

SymbolPlace place_of(std::uint16_t shndx, std::uint8_t type) {
    if (shndx == SHN_UNDEF) return SymbolPlace::Undefined;
    if (shndx == SHN_ABS) return type == STT_FILE ? SymbolPlace::None : SymbolPlace::Absolute;
    if (shndx == SHN_COMMON) return SymbolPlace::Common;
    if (shndx >= SHN_LORESERVE) return SymbolPlace::None;
    return SymbolPlace::Section;
}

}  // namespace

bool Symbol::definition(std::string_view name) const {
    if (raw_shndx == SHN_UNDEF || (raw_shndx >= SHN_LORESERVE && raw_shndx != SHN_XINDEX)) {
        return false;
    }
    if (type == STT_FUNC || type == STT_OBJECT) return true;
    if (type != STT_NOTYPE) return false;
    return binding != STB_LOCAL || !name.starts_with('$');
}

void ElfFile::ElfEnd::operator()(Elf* elf) const {
    elf_end(elf);
}

ElfFile::ElfFile(ElfFile&&) noexcept = default;
ElfFile& ElfFile::operator=(ElfFile&&) noexcept = default;
ElfFile::~ElfFile() = default;

std::expected<ElfFile, ElfError> ElfFile::parse(std::string_view bytes) {
    return parse(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::expected<ElfFile, ElfError> ElfFile::parse(std::span<const std::byte> bytes) {
    // new[] gives the alignment libelf wants to read tables in place.
    auto copy = std::make_unique_for_overwrite<std::byte[]>(bytes.size() ? bytes.size() : 1);
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    const std::byte* image = copy.get();
    return parse_image(image, bytes.size(), std::move(copy));
}

std::expected<ElfFile, ElfError> ElfFile::parse_in_place(std::span<const std::byte> bytes) {
    if (bytes.empty()) return parse(bytes);
    auto file = parse_image(bytes.data(), bytes.size(), nullptr);
    if (!file) return file;
    for (const SectionHeader& header : file->sections_) {
        if (header.flags & SHF_COMPRESSED) return parse(bytes);
    }
    return file;
}

std::expected<ElfFile, ElfError> ElfFile::parse_image(const std::byte* image, std::size_t size,
                                                      std::unique_ptr<std::byte[]> owned) {
    if (!libelf_ready()) return std::unexpected(libelf_error());
    ElfFile file;
    file.owned_ = std::move(owned);
    file.image_ = image;
    file.image_size_ = size;
    // libelf takes a writable buffer but writes to it only to decompress a section, which a
    // file parsed in place never has.
    file.elf_.reset(elf_memory(const_cast<char*>(reinterpret_cast<const char*>(image)), size));
    if (!file.elf_) return std::unexpected(libelf_error());
    if (elf_kind(file.elf_.get()) != ELF_K_ELF) {
        return std::unexpected(ElfError::object("not an ELF object"));
    }
    if (auto r = file.read_headers(); !r) return std::unexpected(r.error());
    if (auto r = file.read_symbols(); !r) return std::unexpected(r.error());
    file.index_relocations();
    return file;
}

std::expected<void, ElfError> ElfFile::read_headers() {
    Elf* elf = elf_.get();
    GElf_Ehdr ehdr;
    if (gelf_getehdr(elf, &ehdr) == nullptr) return std::unexpected(libelf_error());
    is_64_ = ehdr.e_ident[EI_CLASS] == ELFCLASS64;
    little_endian_ = ehdr.e_ident[EI_DATA] == ELFDATA2LSB;
    machine_ = ehdr.e_machine;
    const std::uint64_t shdr_size = is_64_ ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    const std::uint64_t phdr_size = is_64_ ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);

    // libelf reads a section header table that runs past the buffer as "no sections".
    std::size_t count = 0;
    if (ehdr.e_shoff != 0) {
        if (ehdr.e_shentsize != shdr_size) {
            return std::unexpected(ElfError::object("invalid section header entry size"));
        }
        std::uint64_t claimed = ehdr.e_shnum;
        if (claimed == 0) {
            // Many sections: the count lives in sh_size of the null section.
            if (!table_inside(ehdr.e_shoff, 1, shdr_size, image_size_)) {
                return std::unexpected(
                    ElfError::object("section header table is outside the file"));
            }
            claimed = read_unsigned(image_ + ehdr.e_shoff + (is_64_ ? 32 : 20), is_64_ ? 8 : 4,
                                    little_endian_);
        }
        if (!table_inside(ehdr.e_shoff, claimed, shdr_size, image_size_)) {
            return std::unexpected(ElfError::object("section header table is outside the file"));
        }
        if (elf_getshdrnum(elf, &count) != 0) return std::unexpected(libelf_error());
        if (count != claimed) {
            return std::unexpected(ElfError::object("section header table is outside the file"));
        }
    }
    sections_.assign(count, SectionHeader{});
    for (std::size_t i = 1; i < count; ++i) {
        Elf_Scn* scn = elf_getscn(elf, i);
        GElf_Shdr shdr;
        if (scn == nullptr || gelf_getshdr(scn, &shdr) == nullptr) {
            return std::unexpected(libelf_error());
        }
        sections_[i] = SectionHeader{shdr.sh_name,      shdr.sh_type,   shdr.sh_flags, shdr.sh_addr,
                                     shdr.sh_offset,    shdr.sh_size,   shdr.sh_link,  shdr.sh_info,
                                     shdr.sh_addralign, shdr.sh_entsize};
    }

    if (count > 0) {
        std::size_t names = 0;
        if (elf_getshdrstrndx(elf, &names) != 0) return std::unexpected(libelf_error());
        if (names != SHN_UNDEF) {
            if (names >= count) {
                return std::unexpected(
                    ElfError::object("section name table index is out of range"));
            }
            auto data = raw_section_data(names);
            if (!data) return std::unexpected(data.error());
            section_names_ = *data;
            has_section_names_ = true;
        }
    }

    std::size_t phnum = 0;
    if (ehdr.e_phoff != 0 && ehdr.e_phnum != 0) {
        if (ehdr.e_phentsize != phdr_size) {
            return std::unexpected(ElfError::object("invalid program header entry size"));
        }
        if (elf_getphdrnum(elf, &phnum) != 0) return std::unexpected(libelf_error());
        if (!table_inside(ehdr.e_phoff, phnum, phdr_size, image_size_)) {
            return std::unexpected(ElfError::object("program header table is outside the file"));
        }
    }
    program_headers_.reserve(phnum);
    for (std::size_t i = 0; i < phnum; ++i) {
        GElf_Phdr p;
        if (gelf_getphdr(elf, static_cast<int>(i), &p) == nullptr) {
            return std::unexpected(libelf_error());
        }
        program_headers_.push_back(ProgramHeader{p.p_type, p.p_flags, p.p_offset, p.p_vaddr,
                                                 p.p_paddr, p.p_filesz, p.p_memsz, p.p_align});
    }
    return {};
}

std::expected<void, ElfError> ElfFile::read_symbols() {
    for (std::size_t i = 1; i < sections_.size(); ++i) {
        if (sections_[i].type == SHT_SYMTAB) {
            symtab_index_ = i;
            break;
        }
    }
    if (symtab_index_ == 0) return {};
    const SectionHeader& symtab = sections_[symtab_index_];
    if (symtab.link == 0 || symtab.link >= sections_.size()) {
        return std::unexpected(ElfError::object("symbol table has no valid string table"));
    }
    auto names = raw_section_data(symtab.link);
    if (!names) return std::unexpected(names.error());
    symbol_names_ = *names;

    Elf_Scn* scn = elf_getscn(elf_.get(), symtab_index_);
    Elf_Data* data = scn ? elf_getdata(scn, nullptr) : nullptr;
    if (data == nullptr) return std::unexpected(libelf_error());
    const std::size_t entry = is_64_ ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    const std::size_t count = data->d_size / entry;

    // Extended section indexes, when the table has them.
    Elf_Data* xindex = nullptr;
    for (std::size_t i = 1; i < sections_.size(); ++i) {
        if (sections_[i].type == SHT_SYMTAB_SHNDX && sections_[i].link == symtab_index_) {
            Elf_Scn* xscn = elf_getscn(elf_.get(), i);
            xindex = xscn ? elf_getdata(xscn, nullptr) : nullptr;
            if (xindex == nullptr) return std::unexpected(libelf_error());
            break;
        }
    }

    symbols_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        GElf_Sym sym;
        Elf32_Word extended = 0;
        bool has_extended = false;
        if (xindex != nullptr && (i + 1) * sizeof(Elf32_Word) <= xindex->d_size) {
            if (gelf_getsymshndx(data, xindex, static_cast<int>(i), &sym, &extended) == nullptr) {
                return std::unexpected(libelf_error());
            }
            has_extended = true;
        } else if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
            return std::unexpected(libelf_error());
        }
        Symbol& s = symbols_[i];
        s.name_offset = sym.st_name;
        s.type = GELF_ST_TYPE(sym.st_info);
        s.binding = GELF_ST_BIND(sym.st_info);
        s.raw_shndx = sym.st_shndx;
        s.value = sym.st_value;
        s.size = sym.st_size;
        if (sym.st_shndx == SHN_XINDEX) {
            s.place = has_extended ? SymbolPlace::Section : SymbolPlace::None;
            s.section = extended;
        } else {
            s.place = place_of(sym.st_shndx, s.type);
            s.section = s.place == SymbolPlace::Section ? sym.st_shndx : 0;
        }
    }
    return {};
}

void ElfFile::index_relocations() {
    const std::size_t count = sections_.size();
    reloc_first_.assign(count + 1, 0);
    auto applies = [&](const SectionHeader& h) {
        return (h.type == SHT_REL || h.type == SHT_RELA) && h.link == symtab_index_ &&
               h.info != 0 && h.info < count;
    };
    for (std::size_t i = 1; i < count; ++i) {
        if (applies(sections_[i])) ++reloc_first_[sections_[i].info + 1];
    }
    for (std::size_t i = 0; i < count; ++i) reloc_first_[i + 1] += reloc_first_[i];
    reloc_list_.assign(reloc_first_[count], 0);
    std::vector<std::uint32_t> next(reloc_first_.begin(), reloc_first_.end() - 1);
    for (std::size_t i = 1; i < count; ++i) {
        if (applies(sections_[i])) reloc_list_[next[sections_[i].info]++] = i;
    }
}

std::expected<const SectionHeader*, ElfError> ElfFile::section(std::size_t index) const {
    if (index >= sections_.size()) {
        return std::unexpected(ElfError::object(fmt::format("invalid section index {}", index)));
    }
    return &sections_[index];
}

std::optional<std::string_view> ElfFile::section_name(std::size_t index) const {
    if (index >= sections_.size() || !has_section_names_) return std::nullopt;
    auto name = read_string(section_names_, sections_[index].name_offset);
    if (!name) return std::nullopt;
    return *name;
}

std::expected<std::span<const std::byte>, ElfError> ElfFile::raw_section_data(
    std::size_t index) const {
    const SectionHeader& h = sections_[index];
    if (h.type == SHT_NOBITS || h.size == 0) return std::span<const std::byte>{};
    if (!table_inside(h.offset, h.size, 1, image_size_)) {
        return std::unexpected(
            ElfError::object(fmt::format("section {} data is outside the file", index)));
    }
    return std::span<const std::byte>(image_ + h.offset, h.size);
}

std::expected<std::uint64_t, ElfError> ElfFile::section_data_size(std::size_t index) const {
    auto header = section(index);
    if (!header) return std::unexpected(header.error());
    const SectionHeader& h = **header;
    if (h.type == SHT_NOBITS) return 0;
    if ((h.flags & SHF_COMPRESSED) == 0) return h.size;
    // The compression header is read from the file's bytes: libelf refuses to describe an
    // allocated compressed section, and the size of exactly those is what the linker compares.
    auto raw = raw_section_data(index);
    if (!raw) return std::unexpected(raw.error());
    const std::size_t chdr_size = is_64_ ? sizeof(Elf64_Chdr) : sizeof(Elf32_Chdr);
    if (raw->size() < chdr_size) {
        return std::unexpected(ElfError::object(
            fmt::format("section {} is too small for its compression header", index)));
    }
    const std::uint64_t type = read_unsigned(raw->data(), 4, little_endian_);
    if (type != ELFCOMPRESS_ZLIB) {
        return std::unexpected(ElfError::object(
            fmt::format("section {} has unsupported compression type {}", index, type)));
    }
    return is_64_ ? read_unsigned(raw->data() + 8, 8, little_endian_)
                  : read_unsigned(raw->data() + 4, 4, little_endian_);
}

std::expected<std::span<const std::byte>, ElfError> ElfFile::section_data(std::size_t index) const {
    auto header = section(index);
    if (!header) return std::unexpected(header.error());
    const SectionHeader& h = **header;
    if (h.type == SHT_NOBITS) return std::span<const std::byte>{};
    Elf_Scn* scn = elf_getscn(elf_.get(), index);
    if (scn == nullptr) return std::unexpected(libelf_error());
    if ((h.flags & SHF_COMPRESSED) == 0) return raw_section_data(index);
    {
        // Decompressing rewrites libelf's copy of the header, never ours; once done the flag
        // is gone from libelf's view, so ask it rather than our snapshot.
        GElf_Shdr current;
        if (gelf_getshdr(scn, &current) == nullptr) return std::unexpected(libelf_error());
        if ((current.sh_flags & SHF_COMPRESSED) && elf_compress(scn, 0, 0) < 0) {
            return std::unexpected(libelf_error());
        }
    }
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr) return std::unexpected(libelf_error());
    if (data->d_buf == nullptr) return std::span<const std::byte>{};
    return std::span<const std::byte>(static_cast<const std::byte*>(data->d_buf), data->d_size);
}

std::expected<const Symbol*, ElfError> ElfFile::symbol(std::size_t index) const {
    if (index >= symbols_.size()) {
        return std::unexpected(ElfError::object(fmt::format("invalid symbol index {}", index)));
    }
    return &symbols_[index];
}

std::optional<std::string_view> ElfFile::symbol_name(const Symbol& symbol) const {
    auto name = read_string(symbol_names_, symbol.name_offset);
    if (!name) return std::nullopt;
    return *name;
}

std::expected<std::string_view, ElfError> ElfFile::read_symbol_name(const Symbol& symbol) const {
    return read_string(symbol_names_, symbol.name_offset);
}

std::span<const std::uint32_t> ElfFile::relocation_sections(std::size_t index) const {
    if (index + 1 >= reloc_first_.size()) return {};
    return std::span(reloc_list_)
        .subspan(reloc_first_[index], reloc_first_[index + 1] - reloc_first_[index]);
}

std::expected<void, ElfError> ElfFile::relocations(std::size_t index,
                                                   std::vector<Relocation>& out) const {
    for (std::uint32_t rel_index : relocation_sections(index)) {
        Elf_Scn* scn = elf_getscn(elf_.get(), rel_index);
        Elf_Data* data = scn ? elf_getdata(scn, nullptr) : nullptr;
        if (data == nullptr) {
            if (sections_[rel_index].size == 0) continue;
            return std::unexpected(libelf_error());
        }
        const bool rela = sections_[rel_index].type == SHT_RELA;
        const std::size_t entry = rela ? (is_64_ ? sizeof(Elf64_Rela) : sizeof(Elf32_Rela))
                                       : (is_64_ ? sizeof(Elf64_Rel) : sizeof(Elf32_Rel));
        const std::size_t count = data->d_size / entry;
        out.reserve(out.size() + count);
        // libelf hands the entries over in the host's layout whatever the file's byte order;
        // copied out one by one, as the buffer need not be aligned for them.
        const auto* bytes = static_cast<const std::byte*>(data->d_buf);
        if (is_64_) {
            append_relocations<Elf64_Rel, Elf64_Rela>(bytes, count, rela, out);
        } else {
            append_relocations<Elf32_Rel, Elf32_Rela>(bytes, count, rela, out);
        }
    }
    return {};
}

}  // namespace zor::elf
