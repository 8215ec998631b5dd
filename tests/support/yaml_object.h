#pragma once
// ELF objects for tests, written as YAML and built with yaml2obj-14 when the test runs.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zor::testing {

// The bytes yaml2obj-14 makes of `yaml`; fails the test when it cannot.
std::string yaml_object(std::string_view yaml);

// A relocatable 32-bit little-endian Meridian object: the file header is supplied, `body`
// holds the Sections/Symbols parts.
std::string meridian_object(std::string_view body);

// Little-endian field patching, for malformed variants of a good object.
void put_u16(std::string& bytes, std::size_t offset, std::uint16_t value);
void put_u32(std::string& bytes, std::size_t offset, std::uint32_t value);
std::uint32_t get_u32(const std::string& bytes, std::size_t offset);

// Lower-case hexadecimal of the bytes, as the Content fields of the YAML hold them.
std::string hex(std::string_view bytes);

// The zlib stream of `plain`, what a compressed section holds after its compression header.
std::string zlib_compress(std::string_view plain);

// File offset of the ELF32 section header `index`.
std::size_t section_header_offset(const std::string& bytes, std::size_t index);

}  // namespace zor::testing
