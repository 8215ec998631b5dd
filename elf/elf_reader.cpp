/*
 * Parses an ELF object into the section-header, symbol and relocation tables that ElfFile decodes
 * on demand, either straight over the caller's bytes or through libelf. parse always copies the
 * input and goes through libelf. parse_in_place first tries try_read_directly, then libelf over
 * the caller's bytes, and parses a copy instead once a compressed section turns up. parse_image
 * runs read_headers, read_symbols and index_relocations in that order, each relying on the section
 * headers or the symbol table index filled before it.
 */
#include "elf/elf_reader.h"

#include <fmt/format.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/text.h"

namespace zor::elf {

namespace {

// Turns libelf's message for its most recent error, elf_errmsg(-1), into an Object error; a fixed
// text is used when libelf gives no message.
ElfError libelf_error() {
    const char* text = elf_errmsg(-1);
    return ElfError::object(text ? text : "unknown ELF error");
}

bool libelf_ready() {
    // The function-local static calls elf_version once, thread-safely, before any other libelf
    // call; later calls return the cached result, so a failed handshake fails every parse.
    static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
    return ready;
}

// Whether [offset, offset + count * entry) lies inside a buffer of `size` bytes.
bool table_inside(std::uint64_t offset, std::uint64_t count, std::uint64_t entry,
                  std::uint64_t size) {
    // An offset past the end fails first, which also keeps size - offset below from wrapping.
    if (offset > size) return false;
    // Dividing instead of multiplying cannot overflow: with size 100, offset 40 and entry 16, 60 /
    // 16 is 3, so three entries fit and four do not. Entry 0 accepts any count; entry 1 checks a
    // byte length.
    if (entry != 0 && count > (size - offset) / entry) return false;
    return true;
}

std::expected<std::string_view, ElfError> read_string(std::span<const std::byte> table,
                                                      std::uint32_t offset) {
    // An offset equal to the table's size is rejected too: a string needs at least its terminating
    // byte.
    if (offset >= table.size()) {
        return std::unexpected(
            ElfError::object(fmt::format("string offset {} is outside the string table", offset)));
    }
    // Names are short and nearly always ASCII: one pass finds the end and whether any byte
    // needs the full UTF-8 check.
    const auto* start = reinterpret_cast<const unsigned char*>(table.data()) + offset;
    const auto* limit = reinterpret_cast<const unsigned char*>(table.data()) + table.size();
    const unsigned char* end = start;
    unsigned char seen = 0;
    while (end < limit && *end != 0) seen |= *end++;
    // Hitting the table's end means no NUL follows the offset inside the table.
    if (end == limit) {
        return std::unexpected(
            ElfError::object(fmt::format("string at offset {} is not terminated", offset)));
    }
    std::string_view text(reinterpret_cast<const char*>(start), end - start);
    // A string whose bytes are all below 0x80 is ASCII and so valid UTF-8; only the others pay for
    // the full check.
    if (seen >= 0x80 && !text::valid_utf8(text)) {
        return std::unexpected(
            ElfError::object(fmt::format("string at offset {} is not UTF-8", offset)));
    }
    return text;
}

std::uint64_t read_unsigned(const std::byte* p, int width, bool little_endian) {
    // Builds the value most significant byte first, walking little-endian data from its last byte:
    // for width 2 and bytes 01 02, little-endian gives 0x0201, big-endian 0x0102.
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        auto byte = static_cast<std::uint64_t>(p[little_endian ? width - 1 - i : i]);
        value = (value << 8) | byte;
    }
    return value;
}

// Table entries are copied out whole: a file's tables need not be aligned for them.
template <class T>
T load(const std::byte* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Narrows libelf's class-independent GElf_Shdr back into a 32- or 64-bit header in the host's
// layout, so header() decodes this copy exactly as a file's own table; the initializer follows the
// Shdr field order.
template <class Shdr>
void encode_header(std::byte* p, const GElf_Shdr& h) {
    using Word = decltype(Shdr::sh_flags);
    using Addr = decltype(Shdr::sh_addr);
    using Off = decltype(Shdr::sh_offset);
    const Shdr out{h.sh_name,
                   h.sh_type,
                   static_cast<Word>(h.sh_flags),
                   static_cast<Addr>(h.sh_addr),
                   static_cast<Off>(h.sh_offset),
                   static_cast<Word>(h.sh_size),
                   h.sh_link,
                   h.sh_info,
                   static_cast<Word>(h.sh_addralign),
                   static_cast<Word>(h.sh_entsize)};
    std::memcpy(p, &out, sizeof out);
}

}  // namespace

// Reserved indexes other than SHN_XINDEX (absolute, common and the rest) are never definitions; of
// located symbols only functions, objects and untyped ones can be. An untyped local "$x" is not a
// definition, while an untyped global "$x" is.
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
    // A zero-length input still gets a one-byte buffer; image_size_ stays 0, so that byte is never
    // read.
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    // Read in its own statement: argument evaluation order is unspecified, so copy.get() inside
    // the call could run after the parameter took ownership and yield null.
    const std::byte* image = copy.get();
    return parse_image(image, bytes.size(), std::move(copy));
}

std::expected<ElfFile, ElfError> ElfFile::parse_in_place(std::span<const std::byte> bytes) {
    if (bytes.empty()) return parse(bytes);
    // A successful direct read returns an object whose tables are views into bytes; on false the
    // half-filled object is dropped at the end of the if.
    if (ElfFile direct; direct.try_read_directly(bytes)) return direct;
    auto file = parse_image(bytes.data(), bytes.size(), nullptr);
    if (!file) return file;
    for (std::size_t i = 1; i < file->section_count(); ++i) {
        // The in-place result is discarded and the bytes parsed again from a copy, because
        // section_data would decompress this section inside libelf's buffer.
        if (file->header(i).flags & SHF_COMPRESSED) return parse(bytes);
    }
    return file;
}

// Reads an object without libelf when nothing in it needs libelf's conversions or could make
// libelf fail: anything unusual is left to libelf (false), whose answer, or error, is then the
// answer. So every check here is at least as strict as libelf's and ours on the same input.
bool ElfFile::try_read_directly(std::span<const std::byte> bytes) {
    // Entries are read in the host's layout from an ELFDATA2LSB file, so only little-endian hosts
    // qualify.
    if constexpr (std::endian::native != std::endian::little) return false;
    const std::size_t size = bytes.size();
    // At least EI_NIDENT bytes are required so every ident index below is inside the buffer.
    if (size < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return false;
    const auto ident = [&](int i) { return std::to_integer<unsigned>(bytes[i]); };
    if ((ident(EI_CLASS) != ELFCLASS32 && ident(EI_CLASS) != ELFCLASS64) ||
        ident(EI_DATA) != ELFDATA2LSB || ident(EI_VERSION) != EV_CURRENT) {
        return false;
    }
    is_64_ = ident(EI_CLASS) == ELFCLASS64;
    const std::size_t ehdr_size = is_64_ ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    const std::size_t shdr_size = is_64_ ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    if (size < ehdr_size) return false;
    // The fields both classes share, widened.
    struct {
        std::uint64_t version, phoff, shoff;
        std::uint16_t machine, ehsize, phnum, shentsize, shnum, shstrndx;
    } e{};
    const auto take = [&](const auto& h) {
        e = {h.e_version, h.e_phoff,     h.e_shoff, h.e_machine, h.e_ehsize,
             h.e_phnum,   h.e_shentsize, h.e_shnum, h.e_shstrndx};
    };
    if (is_64_) {
        take(load<Elf64_Ehdr>(bytes.data()));
    } else {
        take(load<Elf32_Ehdr>(bytes.data()));
    }
    if (e.version != EV_CURRENT || e.ehsize != ehdr_size) return false;
    // Any program header table goes to libelf, since this path never fills program_headers_.
    if (e.phoff != 0 && e.phnum != 0) return false;
    // A zero shoff or shnum (no table, or a count kept in the null section), a count at or above
    // SHN_LORESERVE, and a name index of SHN_XINDEX, which always exceeds such a count, all go to
    // libelf.
    if (e.shoff == 0 || e.shnum == 0 || e.shnum >= SHN_LORESERVE || e.shentsize != shdr_size ||
        e.shstrndx >= e.shnum || !table_inside(e.shoff, e.shnum, shdr_size, size)) {
        return false;
    }
    // header() needs is_64_ (set above) and headers_, so these are filled before the section loop
    // reads any header.
    little_endian_ = true;
    machine_ = e.machine;
    image_ = bytes.data();
    image_size_ = size;
    headers_ = image_ + e.shoff;
    section_count_ = e.shnum;
    for (std::size_t i = 1; i < section_count_; ++i) {
        const SectionHeader h = header(i);
        // An extended index table is left to libelf, because read_direct_symbols gives SymbolList
        // no extended span.
        if ((h.flags & SHF_COMPRESSED) || h.type == SHT_SYMTAB_SHNDX) return false;
    }
    // raw_section_data checks that the name table lies inside the buffer; failing that, libelf
    // decides.
    if (e.shstrndx != SHN_UNDEF) {
        auto names = raw_section_data(e.shstrndx);
        if (!names) return false;
        section_names_ = *names;
        has_section_names_ = true;
    }
    // Symbols come before the relocation index, because index_relocations matches each sh_link
    // against symtab_index_.
    if (!read_direct_symbols()) return false;
    index_relocations();
    std::uint64_t first = size;
    std::uint64_t end = 0;
    // Each applying relocation section must hold whole entries inside the file, which
    // relocation_list relies on unchecked; together they span from first to end, e.g. 0x400 (size
    // 0x30) and 0x500 (size 0x18) give 0x400 to 0x518.
    for (std::uint32_t index : reloc_list_) {
        const SectionHeader h = header(index);
        if (h.size == 0) continue;
        const std::size_t entry = RelocationList::entry_size(is_64_, h.type == SHT_RELA);
        if (h.size % entry != 0 || !table_inside(h.offset, h.size, 1, size)) return false;
        first = std::min(first, h.offset);
        end = std::max(end, h.offset + h.size);
    }
    // first < end fails only when no applying relocation section has bytes, leaving reloc_bytes_
    // empty.
    if (first < end) reloc_bytes_ = bytes.subspan(first, end - first);
    return true;
}

bool ElfFile::read_direct_symbols() {
    for (std::size_t i = 1; i < section_count_; ++i) {
        if (header(i).type == SHT_SYMTAB) {
            symtab_index_ = i;
            break;
        }
    }
    // No symbol table is not an error: symbols_ stays empty.
    if (symtab_index_ == 0) return true;
    const SectionHeader symtab = header(symtab_index_);
    // An index of 0 or out of range sends the file to the libelf path, where read_symbols reports
    // it.
    if (symtab.link == 0 || symtab.link >= section_count_) return false;
    auto names = raw_section_data(symtab.link);
    if (!names) return false;
    symbol_names_ = *names;
    const std::size_t entry = is_64_ ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    if (symtab.size == 0) return true;
    if (symtab.size % entry != 0 || !table_inside(symtab.offset, symtab.size, 1, image_size_)) {
        return false;
    }
    // No extended span: files with SHT_SYMTAB_SHNDX were already refused above.
    symbols_ = SymbolList(image_ + symtab.offset, symtab.size / entry, is_64_, {});
    return true;
}

std::expected<ElfFile, ElfError> ElfFile::parse_image(const std::byte* image, std::size_t size,
                                                      std::unique_ptr<std::byte[]> owned) {
    if (!libelf_ready()) return std::unexpected(libelf_error());
    ElfFile file;
    // owned_ is stored before elf_memory so that the buffer libelf points into belongs to the file
    // from the start.
    file.owned_ = std::move(owned);
    file.image_ = image;
    file.image_size_ = size;
    // libelf takes a writable buffer but writes to it only to decompress a section, which a
    // file parsed in place never has.
    file.elf_.reset(elf_memory(const_cast<char*>(reinterpret_cast<const char*>(image)), size));
    if (!file.elf_) return std::unexpected(libelf_error());
    // elf_memory also accepts archives and unrecognized data; only a plain ELF object goes on.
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
    // A zero e_shoff means no section header table; count then stays 0 and the object has no
    // sections.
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
            // sh_size of the null section sits 32 bytes into an Elf64_Shdr and 20 into an
            // Elf32_Shdr, read in the file's byte order.
            claimed = read_unsigned(image_ + ehdr.e_shoff + (is_64_ ? 32 : 20), is_64_ ? 8 : 4,
                                    little_endian_);
        }
        // The claimed count is bounds-checked against the buffer before libelf's count is trusted.
        if (!table_inside(ehdr.e_shoff, claimed, shdr_size, image_size_)) {
            return std::unexpected(ElfError::object("section header table is outside the file"));
        }
        if (elf_getshdrnum(elf, &count) != 0) return std::unexpected(libelf_error());
        if (count != claimed) {
            return std::unexpected(ElfError::object("section header table is outside the file"));
        }
    }
    // libelf's headers, converted to the host's order, in a table of our own; entry 0 stays
    // zero.
    header_copy_ = std::make_unique<std::byte[]>(count * shdr_size + 1);
    headers_ = header_copy_.get();
    section_count_ = count;
    for (std::size_t i = 1; i < count; ++i) {
        Elf_Scn* scn = elf_getscn(elf, i);
        GElf_Shdr shdr;
        if (scn == nullptr || gelf_getshdr(scn, &shdr) == nullptr) {
            return std::unexpected(libelf_error());
        }
        if (is_64_) {
            encode_header<Elf64_Shdr>(header_copy_.get() + i * shdr_size, shdr);
        } else {
            encode_header<Elf32_Shdr>(header_copy_.get() + i * shdr_size, shdr);
        }
    }

    if (count > 0) {
        std::size_t names = 0;
        // elf_getshdrstrndx resolves an extended name index stored in the null section as well as
        // the plain e_shstrndx.
        if (elf_getshdrstrndx(elf, &names) != 0) return std::unexpected(libelf_error());
        if (names != SHN_UNDEF) {
            // Range-checked here because header(), used by raw_section_data, does not check its
            // index.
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
    // Read only when both offset and count are nonzero; elf_getphdrnum supplies the count,
    // extended or not, which is then bounds-checked.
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
    for (std::size_t i = 1; i < section_count_; ++i) {
        if (header(i).type == SHT_SYMTAB) {
            symtab_index_ = i;
            break;
        }
    }
    if (symtab_index_ == 0) return {};
    const SectionHeader symtab = header(symtab_index_);
    if (symtab.link == 0 || symtab.link >= section_count_) {
        return std::unexpected(ElfError::object("symbol table has no valid string table"));
    }
    auto names = raw_section_data(symtab.link);
    if (!names) return std::unexpected(names.error());
    symbol_names_ = *names;

    Elf_Scn* scn = elf_getscn(elf_.get(), symtab_index_);
    Elf_Data* data = scn ? elf_getdata(scn, nullptr) : nullptr;
    if (data == nullptr) return std::unexpected(libelf_error());
    const std::size_t entry = is_64_ ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    // A table with no data buffer gives zero entries; a trailing partial entry is dropped by the
    // division.
    const std::size_t count = data->d_buf != nullptr ? data->d_size / entry : 0;
    // libelf refuses to read entries out of data it does not hold as symbols (a compressed
    // table); its answer for the first entry is its answer for all of them.
    if (GElf_Sym first; count > 0 && gelf_getsym(data, 0, &first) == nullptr) {
        return std::unexpected(libelf_error());
    }

    // Extended section indexes, when the table has them.
    std::span<const std::byte> extended;
    // Only the first SHT_SYMTAB_SHNDX linked to this symbol table is used; without one, SHN_XINDEX
    // symbols get no section.
    for (std::size_t i = 1; i < section_count_; ++i) {
        const SectionHeader h = header(i);
        if (h.type == SHT_SYMTAB_SHNDX && h.link == symtab_index_) {
            Elf_Scn* xscn = elf_getscn(elf_.get(), i);
            Elf_Data* xindex = xscn ? elf_getdata(xscn, nullptr) : nullptr;
            if (xindex == nullptr) return std::unexpected(libelf_error());
            if (xindex->d_buf != nullptr) {
                extended = {static_cast<const std::byte*>(xindex->d_buf), xindex->d_size};
            }
            break;
        }
    }
    // libelf's data is in the host's layout whatever the file's byte order.
    symbols_ = SymbolList(static_cast<const std::byte*>(data->d_buf), count, is_64_, extended);
    return {};
}

// Groups relocation sections by target with a counting sort: count per target at info + 1, take
// prefix sums, then place each at its target's next slot, keeping header order. With seven
// sections where 4 and 6 target 1 and 5 targets 2, reloc_first_ becomes 0,0,2,3,3,3,3,3 and
// reloc_list_ 4,6,5.
void ElfFile::index_relocations() {
    const std::size_t count = section_count_;
    reloc_first_.assign(count + 1, 0);
    // Applies only when linked to the symbol table (or to 0 when there is none) and targeting a
    // section other than 0.
    auto applies = [&](const SectionHeader& h) {
        return (h.type == SHT_REL || h.type == SHT_RELA) && h.link == symtab_index_ &&
               h.info != 0 && h.info < count;
    };
    for (std::size_t i = 1; i < count; ++i) {
        const SectionHeader h = header(i);
        if (applies(h)) ++reloc_first_[h.info + 1];
    }
    for (std::size_t i = 0; i < count; ++i) reloc_first_[i + 1] += reloc_first_[i];
    reloc_list_.assign(reloc_first_[count], 0);
    // With no applying sections reloc_first_ is all zeros and the fill pass is skipped.
    if (reloc_list_.empty()) return;
    std::vector<std::uint32_t> next(reloc_first_.begin(), reloc_first_.end() - 1);
    for (std::size_t i = 1; i < count; ++i) {
        const SectionHeader h = header(i);
        if (applies(h)) reloc_list_[next[h.info]++] = static_cast<std::uint32_t>(i);
    }
}

std::expected<SectionHeader, ElfError> ElfFile::section(std::size_t index) const {
    if (index >= section_count_) {
        return std::unexpected(ElfError::object(fmt::format("invalid section index {}", index)));
    }
    return header(index);
}

std::optional<std::string_view> ElfFile::section_name(std::size_t index) const {
    if (index >= section_count_ || !has_section_names_) return std::nullopt;
    auto name = read_string(section_names_, header(index).name_offset);
    if (!name) return std::nullopt;
    return *name;
}

// index must be below section_count_, since header() does not check it.
std::expected<std::span<const std::byte>, ElfError> ElfFile::raw_section_data(
    std::size_t index) const {
    const SectionHeader h = header(index);
    // SHT_NOBITS and empty sections occupy no file bytes, so their offset is not checked.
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
    const SectionHeader& h = *header;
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
    // ch_type is the first 32-bit word in both Elf32_Chdr and Elf64_Chdr; only zlib is accepted.
    const std::uint64_t type = read_unsigned(raw->data(), 4, little_endian_);
    if (type != ELFCOMPRESS_ZLIB) {
        return std::unexpected(ElfError::object(
            fmt::format("section {} has unsupported compression type {}", index, type)));
    }
    // ch_size follows ch_type at offset 4 in Elf32_Chdr, and at offset 8 in Elf64_Chdr after a
    // reserved word.
    return is_64_ ? read_unsigned(raw->data() + 8, 8, little_endian_)
                  : read_unsigned(raw->data() + 4, 4, little_endian_);
}

std::expected<std::span<const std::byte>, ElfError> ElfFile::section_data(std::size_t index) const {
    auto header = section(index);
    if (!header) return std::unexpected(header.error());
    const SectionHeader& h = *header;
    if (h.type == SHT_NOBITS) return std::span<const std::byte>{};
    // Read directly, the object has no compressed section.
    if (!elf_) return raw_section_data(index);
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

void ElfFile::prefetch_relocations() const {
    // 64-byte strides, one per assumed cache line; a region over 32 KiB is skipped whole, not
    // truncated.
    constexpr std::size_t kLine = 64;
    constexpr std::size_t kBound = 32 * 1024;
    auto prefetch = [](const std::byte* bytes, std::size_t size) {
        if (size > kBound) return;
        for (std::size_t offset = 0; offset < size; offset += kLine) {
            __builtin_prefetch(bytes + offset);
        }
    };
    prefetch(headers_, section_count_ * (is_64_ ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr)));
    // reloc_bytes_ is empty for a libelf-read file, so there only headers and symbols are
    // prefetched.
    prefetch(reloc_bytes_.data(), reloc_bytes_.size());
    prefetch(symbols_.bytes().data(), symbols_.bytes().size());
}

ElfError ElfFile::bad_symbol_index(std::size_t index) {
    return ElfError::object(fmt::format("invalid symbol index {}", index));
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

std::expected<RelocationList, ElfError> ElfFile::relocation_list(std::size_t index) const {
    // header() does not range-check, so index must come from relocation_sections.
    const SectionHeader h = header(index);
    const bool rela = h.type == SHT_RELA;
    // Read directly: checked at parse time to lie inside the file, in whole entries.
    if (!elf_) {
        if (h.size == 0) return RelocationList();
        return RelocationList(std::span(image_ + h.offset, h.size), is_64_, rela);
    }
    Elf_Scn* scn = elf_getscn(elf_.get(), index);
    Elf_Data* data = scn ? elf_getdata(scn, nullptr) : nullptr;
    if (data == nullptr) {
        if (h.size == 0) return RelocationList();
        return std::unexpected(libelf_error());
    }
    // libelf hands the entries over in the host's layout whatever the file's byte order.
    if (data->d_buf == nullptr) return RelocationList();
    return RelocationList(std::span(static_cast<const std::byte*>(data->d_buf), data->d_size),
                          is_64_, rela);
}

std::expected<void, ElfError> ElfFile::relocations(std::size_t index,
                                                   std::vector<Relocation>& out) const {
    // On an error, out keeps the entries appended from earlier relocation sections.
    for (std::uint32_t rel_index : relocation_sections(index)) {
        auto list = relocation_list(rel_index);
        if (!list) return std::unexpected(list.error());
        out.reserve(out.size() + list->size());
        for (std::size_t i = 0; i < list->size(); ++i) out.push_back((*list)[i]);
    }
    return {};
}

}  // namespace zor::elf
