// Writes the package of the host-run benchmark: 64 small tiles (one loader batch) and one
// plain-form host call "move" that takes BYTES of input through one page and gives BYTES of
// output through another, and optionally an input file of BYTES pseudo-random bytes.
//
//   gen_hostrun --out FILE [--bytes N] [--input FILE]

#include <fcntl.h>
#include <kj/io.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/flags.h"
#include "bench/package_writer.h"

namespace {

// Writes exactly `bytes` pseudo-random bytes to `path`, creating or truncating it. It returns
// false if the open fails or any write is short, and in that case keeps whatever part was already
// written. Each pass fills a block of 2^17 eight-byte words (1 MiB) and writes the smaller of that
// and what remains, so 1.5 MiB goes out as 1 MiB and then 0.5 MiB.
bool write_input(const std::string& path, std::uint64_t bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Closes the descriptor on every return path, including the early false returns.
    kj::AutoCloseFd owner(fd);
    std::vector<std::uint64_t> block(1 << 17);
    zor::bench::Noise noise;
    for (std::uint64_t done = 0; done < bytes;) {
        noise.fill(block.data(), block.size() * 8);
        const auto n = std::min<std::uint64_t>(bytes - done, block.size() * 8);
        // A short count is treated as failure; the loop does not retry.
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) return false;
        done += n;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, input;
    // The default is 256 MiB when --bytes is not given.
    std::uint64_t bytes = 256ull << 20;
    const bool parsed = zor::bench::parse_flags(
        argc, argv, {{"--out", &out}, {"--bytes", &bytes}, {"--input", &input}});
    // The upper bound 0xFFFFF000 is 4 GiB minus 4 KiB, which the usage text names. Zero bytes and
    // a missing --out are rejected as well.
    if (!parsed || out.empty() || bytes == 0 || bytes > 0xFFFFF000ull) {
        std::fprintf(stderr,
                     "usage: gen_hostrun --out FILE [--bytes N (1..4 GiB - 4 KiB)] "
                     "[--input FILE]\n");
        return 2;
    }
    capnp::MallocMessageBuilder message;
    auto app = zor::bench::package_header(message, "brinc 2.3.1 (host-run benchmark)");
    auto tiles = app.initTiles(64);
    // Every tile gets one segment with the same address, size and flags. Its four code bytes
    // differ only in the third byte, which holds the tile number.
    for (std::uint32_t t = 0; t < 64; ++t) {
        tiles[t].setPhysicalTile(t);
        tiles[t].setEntryPoint(0x4C010);
        auto segment = tiles[t].initSegments(1)[0];
        segment.setAddress(0x4C010);
        segment.setMemorySize(0x10);
        segment.setFlags(0x5);
        const capnp::byte code[4] = {0x13, 0x05, static_cast<capnp::byte>(t), 0x00};
        segment.setData(kj::arrayPtr(code, sizeof code));
    }
    auto host = app.initHostExchange();
    host.setStartupMark(0x5A);
    host.setCommandPage(0);
    host.setCommandOffset(0);
    // Page 0 is the 4096-byte page that holds the command at offset 0. Pages 1 and 2 each hold
    // `bytes`, one for the input and one for the output.
    auto pages = host.initPages(3);
    pages[0].setIndex(0);
    pages[0].setSize(4096);
    pages[1].setIndex(1);
    pages[1].setSize(bytes);
    pages[2].setIndex(2);
    pages[2].setSize(bytes);
    auto order = host.initAttachOrder(3);
    for (std::uint32_t i = 0; i < 3; ++i) order.set(i, i);
    auto call = host.initCalls(1)[0];
    call.setName("move");
    call.setCommand(1);
    call.setPhases(1);
    auto in = call.initInputs(1)[0];
    in.setPage(1);
    in.setSize(bytes);
    auto out_slice = call.initOutputs(1)[0];
    out_slice.setPage(2);
    out_slice.setSize(bytes);
    // Each batch-ends list has a single entry of 1, so the one slice forms one batch.
    call.initInputBatchEnds(1).set(0, 1);
    call.initOutputBatchEnds(1).set(0, 1);
    // The package is written before the input file, so a failure in write_input still leaves the
    // package on disk. perror then reports the errno left by the failing open or write.
    if (!zor::bench::write_message(out, message)) return 1;
    if (!input.empty() && !write_input(input, bytes)) {
        std::perror(input.c_str());
        return 1;
    }
    return 0;
}
