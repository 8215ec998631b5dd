// A small mutation driver for the fuzz targets, for toolchains without libFuzzer: it feeds the
// target the seed files, then random mutations of them (bit flips, byte changes, interesting
// integers, cuts, duplicated and spliced ranges). Built with the sanitizers, any crash, leak or
// undefined behaviour ends the run. The targets have the libFuzzer entry point, so a clang build
// can drive them with coverage feedback instead.
//
//   fuzz_<target> [-runs=N] [-seed=S] [-max_len=BYTES] FILE_OR_DIRECTORY...
//
// A file whose name ends in ".hex" is a committed regression input in hex text (fuzz/hex.h).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/hex.h"

// The entry point of the fuzz target linked into this driver; each call hands it one whole input,
// either a seed or a mutation.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the whole file. A ".hex" file is decoded, and bad hex text ends the process with status 2
// before any input runs; any other file is taken byte for byte.
Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    std::string text = s.str();
    if (path.extension() == ".hex") {
        auto bytes = zor::fuzz::decode_hex(text);
        if (!bytes) {
            std::fprintf(stderr, "fuzz: %s is not hex text\n", path.c_str());
            std::exit(2);
        }
        return *bytes;
    }
    return Bytes(text.begin(), text.end());
}

void mutate(Bytes& data, const std::vector<Bytes>& corpus, std::mt19937_64& rng,
            std::size_t max_len) {
    // Returns an index below n, and 0 when n is 0, so an empty size never divides by zero.
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    static const std::uint64_t interesting[] = {0,          1,          0x7f,       0x80,
                                                0xff,       0x7fff,     0xffff,     0x7fffffff,
                                                0xffffffff, 0x80000000, 0xfffffffe, ~0ULL};
    // Each input gets 1 to 4 mutations, each chosen from seven kinds.
    int steps = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < steps; ++s) {
        switch (rng() % 7) {
            case 0:
                if (!data.empty())
                    data[pick(data.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            case 1:
                if (!data.empty()) data[pick(data.size())] = static_cast<std::uint8_t>(rng());
                break;
            case 2: {
                // The width is 1, 2, 4 or 8 bytes. With at least 8 bytes, size - width + 1 stays
                // positive and the copy stays inside the data. The copy takes the first width
                // bytes of v in memory, so on a little-endian host width 2 of 0x7fffffff writes ff
                // ff.
                if (data.size() < 8) break;
                std::uint64_t v = interesting[pick(std::size(interesting))];
                std::size_t width = std::size_t{1} << (rng() % 4);
                std::size_t at = pick(data.size() - width + 1);
                std::memcpy(data.data() + at, &v, width);
                break;
            }
            case 3:
                // Cuts to a random length below the current one, which may be 0.
                if (!data.empty()) data.resize(pick(data.size()));
                break;
            case 4: {
                // len runs from 1 to min(64, size - from), so the range ends inside the data. For
                // size 10 and from 7, len is 1 to 3. The chunk is copied out first because
                // inserting from data's own iterators would use iterators the insert invalidates.
                if (data.empty() || data.size() >= max_len) break;
                std::size_t from = pick(data.size()),
                            len = 1 + pick(std::min<std::size_t>(64, data.size() - from));
                Bytes chunk(data.begin() + static_cast<std::ptrdiff_t>(from),
                            data.begin() + static_cast<std::ptrdiff_t>(from + len));
                data.insert(data.begin() + static_cast<std::ptrdiff_t>(pick(data.size())),
                            chunk.begin(), chunk.end());
                break;
            }
            case 5: {
                // The corpus is never empty here, because main always adds the empty seed. The
                // splice overwrites instead of inserting, so the length is unchanged, and n clips
                // it at the end of data.
                const Bytes& other = corpus[pick(corpus.size())];
                if (other.empty() || data.empty()) break;
                std::size_t from = pick(other.size()),
                            len = 1 + pick(std::min<std::size_t>(256, other.size() - from));
                std::size_t at = pick(data.size());
                std::size_t n = std::min(len, data.size() - at);
                std::memcpy(data.data() + at, other.data() + from, n);
                break;
            }
            default:
                if (data.size() >= 8) {
                    // Aligned word changes hit pointers and sizes of word-based formats.
                    std::size_t at = pick(data.size() / 8) * 8;
                    data[at + pick(8)] = static_cast<std::uint8_t>(rng());
                }
        }
    }
    // Only duplication grows the data, and it may overshoot max_len. This cut keeps every input
    // within the limit.
    if (data.size() > max_len) data.resize(max_len);
}

}  // namespace

// Each argument that is not a flag is read as a file or a directory tree of seeds. A flag whose
// value is not a number makes std::stoull throw, which ends the run.
int main(int argc, char** argv) {
    std::uint64_t runs = 10000, seed = 1;
    std::size_t max_len = 1 << 20;
    std::vector<Bytes> corpus;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.starts_with("-runs=")) {
            runs = std::stoull(a.substr(6));
        } else if (a.starts_with("-seed=")) {
            seed = std::stoull(a.substr(6));
        } else if (a.starts_with("-max_len=")) {
            max_len = std::stoull(a.substr(9));
        } else if (std::filesystem::is_directory(a)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(a)) {
                if (e.is_regular_file()) corpus.push_back(read_bytes(e.path()));
            }
        } else {
            corpus.push_back(read_bytes(a));
        }
    }
    // The empty input is always a seed, which also keeps the corpus non-empty for the modulo
    // below.
    corpus.push_back({});
    // Every seed runs once unmutated before any mutation.
    for (const auto& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());
    // The same -seed with seeds read in the same order gives the same inputs, so a failure can be
    // repeated.
    std::mt19937_64 rng(seed);
    for (std::uint64_t r = 0; r < runs; ++r) {
        // Mutations start from a copy, and no input is added back, so the corpus stays the seeds.
        Bytes data = corpus[rng() % corpus.size()];
        mutate(data, corpus, rng, max_len);
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    // Reaching here means no target call stopped the process.
    std::printf("fuzz: %zu seeds, %llu mutated inputs, no failure\n", corpus.size(),
                static_cast<unsigned long long>(runs));
    return 0;
}
