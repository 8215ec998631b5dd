/*
 * Builds ELF test objects from YAML text by writing it to a temporary file and running yaml2obj-14
 * on it. It also supplies little-endian byte helpers for patching fields in the built bytes, hex
 * text for YAML Content fields and zlib compression for compressed sections.
 */
#include "tests/support/yaml_object.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "common/little_endian.h"
#include "tests/support/run_cli.h"

namespace zor::testing {

std::string yaml_object(std::string_view yaml) {
    // Gives each call in the process its own file names, so earlier objects are not overwritten.
    static int counter = 0;
    const std::string dir = temp_dir();
    const std::string input = dir + "/object" + std::to_string(++counter) + ".yaml";
    const std::string output = input + ".o";
    write_file(input, std::string(yaml));
    shell("yaml2obj-14 '" + input + "' -o '" + output + "'");
    return read_file(output);
}

std::string meridian_object(std::string_view body) {
    // Only the file header is fixed here. The caller's body must go on with top-level YAML keys
    // such as Sections or Symbols.
    std::string yaml =
        "--- !ELF\n"
        "FileHeader:\n"
        "  Class: ELFCLASS32\n"
        "  Data: ELFDATA2LSB\n"
        "  Type: ET_REL\n"
        "  Machine: 0xF8\n";
    yaml += body;
    return yaml_object(yaml);
}

void put_u16(std::string& bytes, std::size_t offset, std::uint16_t value) {
    for (int i = 0; i < 2; ++i) bytes.at(offset + i) = static_cast<char>(value >> (8 * i));
}

void put_u32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    // Addressing through at(offset + 3) bounds-checks the last byte, so a field that runs past the
    // end throws std::out_of_range before any byte is written.
    le::store(&bytes.at(offset + 3) - 3, value);
}

std::uint32_t get_u32(const std::string& bytes, std::size_t offset) {
    return le::load<std::uint32_t>(&bytes.at(offset + 3) - 3);
}

std::size_t section_header_offset(const std::string& bytes, std::size_t index) {
    // ELF32 keeps e_shoff at offset 0x20 of the file header, and each section header is 40 bytes
    // long.
    return get_u32(bytes, 0x20) + 40 * index;
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string zlib_compress(std::string_view plain) {
    // compressBound is the largest size compress can produce; the string is cut down to the actual
    // size after compressing.
    std::string packed(compressBound(plain.size()), '\0');
    uLongf packed_size = packed.size();
    int rc = compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                      reinterpret_cast<const Bytef*>(plain.data()), plain.size());
    EXPECT_EQ(rc, Z_OK);
    packed.resize(packed_size);
    return packed;
}

}  // namespace zor::testing
