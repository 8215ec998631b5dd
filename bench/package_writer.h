#pragma once
// What the benchmark input generators share besides the tests' package builder: the
// pseudo-random bytes they fill segments and input files with, a tile of one code and one data
// segment, and writing the message to a file.

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <kj/io.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "package/application.capnp.h"
#include "package/package_test_support.h"

namespace zor::bench {

using package::fixture::kTileMemoryBase;
using package::fixture::kTileMemoryEnd;
using package::fixture::package_header;

// xorshift64: fast, and the same bytes on every run.
class Noise {
  public:
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    void fill(void* out, std::size_t size) {
        auto* bytes = static_cast<unsigned char*>(out);
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t v = next();
            std::memcpy(bytes + i, &v, 8);
        }
        for (; i < size; ++i) bytes[i] = static_cast<unsigned char>(next());
    }

  private:
    std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// A code segment of `code` bytes at `start` (the entry point), and a data segment of `data`
// bytes at the next page boundary followed by `tail` zero-filled bytes, both filled by `noise`.
inline void set_two_segment_tile(package::schema::TileImage::Builder tile, std::uint32_t physical,
                                 std::uint32_t start, std::uint32_t code, std::uint32_t data,
                                 std::uint32_t tail, Noise& noise) {
    tile.setPhysicalTile(physical);
    tile.setEntryPoint(start);
    auto segments = tile.initSegments(2);
    segments[0].setAddress(start);
    segments[0].setMemorySize(code);
    segments[0].setFlags(0x5);
    auto code_bytes = segments[0].initData(code);
    noise.fill(code_bytes.begin(), code_bytes.size());
    segments[1].setAddress((start + code + 0xFFF) & ~0xFFFu);
    segments[1].setMemorySize(data + tail);
    segments[1].setFlags(0x6);
    auto data_bytes = segments[1].initData(data);
    noise.fill(data_bytes.begin(), data_bytes.size());
}

// Writes the message to `path`; false (with the reason printed) when it cannot.
inline bool write_message(const std::string& path, capnp::MessageBuilder& message) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        return false;
    }
    kj::AutoCloseFd owner(fd);
    capnp::writeMessageToFd(fd, message);
    return true;
}

}  // namespace zor::bench
