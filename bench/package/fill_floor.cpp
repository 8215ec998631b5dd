// The least an owning package reader must do beyond reading the file: put N bytes into fresh
// heap buffers of segment size. Run beside package-inspect, it shows how much of the reader's
// time is the memory it has to fill rather than the reading itself.
//
//   fill_floor BYTES [CHUNK]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fill_floor BYTES [CHUNK]\n");
        return 2;
    }
    std::uint64_t bytes = std::strtoull(argv[1], nullptr, 10);
    std::uint64_t chunk = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 262144;
    if (chunk == 0) return 2;
    std::vector<std::vector<std::uint8_t>> buffers;
    buffers.reserve(bytes / chunk + 1);
    for (std::uint64_t done = 0; done < bytes; done += chunk) buffers.emplace_back(chunk, 0x5a);
    std::printf("%zu buffers\n", buffers.size());
    return 0;
}
