// The device fuzz targets run each input on a session of its own: what an input leaves in the
// device's record does not depend on the inputs run before it, so the record cannot grow over
// a fuzzing run and a finding reproduces from its input alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "devsim/model.h"
#include "fuzz/hex.h"

// Both harnesses in one binary, each entry point under a name of its own.
#define LLVMFuzzerTestOneInput fuzz_bootloader_input
#include "fuzz/bootloader_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput fuzz_config_replay_input
#include "fuzz/config_replay_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

using Bytes = std::vector<std::uint8_t>;
using Entry = int (*)(const std::uint8_t*, std::size_t);

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::string text{std::istreambuf_iterator<char>(in), {}};
    if (path.ends_with(".hex")) {
        auto bytes = zor::fuzz::decode_hex(text);
        EXPECT_TRUE(bytes) << path;
        return bytes.value_or(Bytes{});
    }
    return Bytes(text.begin(), text.end());
}

zor::devsim::Record run(Entry entry, const Bytes& input) {
    entry(input.data(), input.size());
    EXPECT_FALSE(zor::devsim::node_open()) << "the input's session must end with the input";
    return zor::devsim::record();
}

struct Harness {
    const char* name;
    Entry entry;
    std::string seed;
};

void PrintTo(const Harness& h, std::ostream* out) {
    *out << h.name;
}

class DeviceHarness : public testing::TestWithParam<Harness> {};

TEST_P(DeviceHarness, AnInputLeavesTheRecordItWouldLeaveAlone) {
    const auto& h = GetParam();
    const Bytes seed = read_file(h.seed);
    ASSERT_FALSE(seed.empty());
    const auto alone = run(h.entry, seed);
    // The seed must reach the device, or there is no record to compare.
    ASSERT_FALSE(alone.accesses.empty());

    // Other inputs first: the seed again, a cut of it, and nothing at all.
    run(h.entry, seed);
    run(h.entry, Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(seed.size() / 2)));
    run(h.entry, {});
    const auto after = run(h.entry, seed);

    ASSERT_EQ(after.accesses.size(), alone.accesses.size());
    EXPECT_EQ(after.accesses, alone.accesses);
    EXPECT_EQ(after.accesses.front().seq, alone.accesses.front().seq);
    EXPECT_EQ(after.requests, alone.requests);
    EXPECT_EQ(after.violations, alone.violations);
    EXPECT_EQ(after.events.size(), alone.events.size());
    EXPECT_EQ(after.bootloader, alone.bootloader);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, DeviceHarness,
    testing::Values(Harness{"bootloader", fuzz_bootloader_input,
                            std::string(ZOR_BINARY_DIR) + "/examples/bootloader.elf"},
                    Harness{"config_replay", fuzz_config_replay_input,
                            std::string(ZOR_SOURCE_DIR) + "/fuzz/seeds/config_replay/example.hex"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
