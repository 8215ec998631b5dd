// unhex IN.hex OUT: writes the bytes a regression input's hex text stands for, so that the
// libFuzzer build can take the committed regression inputs as seeds.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/hex.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: unhex IN.hex OUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto bytes = zor::fuzz::decode_hex(text);
    if (!in.eof() && in.fail()) {
        std::perror(argv[1]);
        return 1;
    }
    if (!bytes) {
        std::fprintf(stderr, "%s: not hex text\n", argv[1]);
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()),
              static_cast<std::streamsize>(bytes->size()));
    out.close();
    if (!out) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
