// The device's side of host exchange, driven by a bare host session: the start handshake and
// host calls in both forms, checked against the reference function.

#include "devsim/host_calls.h"

#include <capnp/message.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "devsim/host_test_support.h"
#include "package/package_test_support.h"
#include "tests/support/helpers.h"
#include "tests/support/run_cli.h"

namespace zor::devsim {
namespace {

using zor::testing::sha256_hex;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two HSP registers that TestHost::initialize clears: the host raises kMark to open a session
// and kAck for each acknowledgement, and wait_clear treats their low 16 bits as the mark half.
constexpr std::uint32_t kMark = 0x302C;
constexpr std::uint32_t kAck = 0x3030;

// `size` bytes at `page_offset` in page `page`, standing for bytes `file_offset` onward of the
// call's flat input or output.
struct Slice {
    std::uint32_t page;
    std::uint64_t page_offset, file_offset, size;
};
// Mirrors package::HostCall; input_ends and output_ends become its batch ends, so "plain" ({2})
// moves both slices as one batch and "stream" ({1, 2}) moves one slice per batch.
struct Call {
    std::string name;
    std::uint32_t command, phases;
    std::vector<Slice> inputs, outputs;
    std::vector<std::uint32_t> input_ends, output_ends;
};

// Pages 1 (4096 bytes, holds the command word at 8), 2 (8192) and 3 (4096), attached 2, 1, 3.
const std::vector<std::pair<std::uint32_t, std::uint64_t>> kPages = {
    {1, 4096}, {2, 8192}, {3, 4096}};
// Deliberately not the index order, so StartChecksTheAttachmentsAgainstTheAttachOrder can attach
// 1, 2, 3 and be caught.
const std::vector<std::uint32_t> kAttachOrder = {2, 1, 3};

// Tests pick calls by position: 0 is "plain", 1 is "stream". "never" has no phases, so command 11
// matches no call with phases, and "twin" shares command 9 with "stream", which makes
// calls_with_command 2.
const std::vector<Call> kCalls = {
    // Plain: input bytes 100 to 119 belong to no slice; output bytes 300 to 399 neither.
    {"plain",
     7,
     2,
     {{2, 0, 0, 100}, {2, 200, 120, 30}},
     {{3, 0, 0, 300}, {3, 1000, 400, 50}},
     {2},
     {2}},
    // Streaming: both inputs and both outputs share page 2's first bytes.
    {"stream",
     9,
     8,
     {{2, 0, 0, 64}, {2, 0, 64, 64}},
     {{2, 0, 0, 32}, {2, 0, 32, 32}},
     {1, 2},
     {1, 2}},
    {"never", 11, 0, {}, {{3, 0, 0, 16}}, {}, {1}},
    {"twin", 9, 1, {}, {}, {}, {}},
};

// Every call writes the same file name in the temp directory, so the last package written replaces
// the one before; the host exchange puts the command word at page 1 offset 8, where
// Session::command writes it.
std::string write_package(const std::vector<Call>& calls) {
    package::HostExchange x;
    x.startup_mark = 3;
    x.command_page = 1;
    x.command_offset = 8;
    for (auto [index, size] : kPages) x.pages.push_back({index, size});
    x.attach_order = kAttachOrder;
    auto slices = [](const std::vector<Slice>& in) {
        std::vector<package::HostSlice> out;
        // Field order of package::HostSlice is taken to be page, page_offset, file_offset, size,
        // as in Slice.
        for (const auto& s : in) out.push_back({s.page, s.page_offset, s.file_offset, s.size});
        return out;
    };
    for (const auto& c : calls) {
        package::HostCall call{.name = c.name, .command = c.command, .phases = c.phases};
        call.inputs = slices(c.inputs);
        call.outputs = slices(c.outputs);
        call.input_batch_ends = c.input_ends;
        call.output_batch_ends = c.output_ends;
        x.calls.push_back(std::move(call));
    }
    package::fixture::PackageContents contents;
    contents.host_exchange = std::move(x);
    capnp::MallocMessageBuilder message;
    package::fixture::build_package(message, contents);
    const std::string path = zor::testing::temp_dir() + "/host-calls.pkg";
    zor::testing::write_file(path, package::fixture::bytes_of(message));
    return path;
}

// The reference function, byte by byte, from the input as the host gave it.
std::vector<std::uint8_t> expected_output(const Call& c, const std::vector<std::uint8_t>& input,
                                          std::uint64_t n) {
    // Each length is the greatest slice end, not the sum of sizes: for "plain" the input is
    // max(100, 150) = 150 and the output max(300, 450) = 450 bytes.
    std::uint64_t in_length = 0, out_length = 0;
    for (const auto& s : c.inputs) in_length = std::max(in_length, s.file_offset + s.size);
    for (const auto& s : c.outputs) out_length = std::max(out_length, s.file_offset + s.size);
    // Only bytes inside an input slice survive; the gap at 100 to 119 reads as 0, as the device
    // rebuilds it.
    std::vector<std::uint8_t> rebuilt(in_length, 0);
    for (const auto& s : c.inputs)
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(s.file_offset), s.size,
                    rebuilt.begin() + static_cast<std::ptrdiff_t>(s.file_offset));
    std::vector<std::uint8_t> out(out_length, 0);
    // Bytes of no output slice stay 0, like Session::collect. Worked byte for "plain" with n = 0:
    // i = 256 takes rebuilt[256 % 150 = 106] = 0 (in the gap), then 0 ^ (256 % 256 = 0) ^ (256 /
    // 256 = 1) ^ 7 ^ 0 = 6. With no inputs ("never") the input term is 0.
    for (const auto& s : c.outputs)
        for (std::uint64_t i = s.file_offset; i < s.file_offset + s.size; ++i)
            out[i] =
                static_cast<std::uint8_t>((in_length ? rebuilt[i % in_length] : 0) ^ (i % 256) ^
                                          ((i / 256) % 256) ^ (c.command % 256) ^ (n % 256));
    return out;
}

// Byte i is (i * 31 + salt) mod 256 over the whole span the input slices reach, gaps included;
// expected_output and the device both drop the gap bytes.
std::vector<std::uint8_t> input_for(const Call& c, std::uint8_t salt) {
    std::uint64_t length = 0;
    for (const auto& s : c.inputs) length = std::max(length, s.file_offset + s.size);
    std::vector<std::uint8_t> in(length);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 31 + salt);
    return in;
}

// The host's side: an arena with the pages at page-aligned offsets, attached in order.
class Session {
  public:
    // Each page starts on a 4096 boundary: page 1 at 0, page 2 at 4096, page 3 at 12288, 16384
    // bytes in all. The mmap result is not checked.
    explicit Session(TestHost& host) : host_(host) {
        std::size_t at = 0;
        for (auto [index, size] : kPages) {
            offsets_[index] = at;
            at = (at + size + 4095) / 4096 * 4096;
        }
        size_ = at;
        arena_ = static_cast<std::uint8_t*>(
            ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    // Detaches every page in attach order before unmapping, so the device holds no buffer into
    // freed memory; detach results are ignored.
    ~Session() {
        for (auto index : kAttachOrder) host_.detach(index);
        ::munmap(arena_, size_);
    }
    // offsets_ is a std::map, so an index not in kPages is inserted with offset 0 and gives page
    // 1's start.
    std::uint8_t* page(std::uint32_t index) { return arena_ + offsets_[index]; }

    // The device is expected to show kAck clear after kMark is raised, and to clear the final kAck
    // only once the attachments are in; the attach order is checked against the package at this
    // point, and a wrong order is recorded as a violation while the handshake still completes.
    void start(const std::vector<std::uint32_t>& order = kAttachOrder) {
        host_.write(0x3044, 2048);
        host_.mark(kMark, 1);
        EXPECT_EQ(host_.wait_clear(kAck), 0u);
        host_.request(kDetachAll, 0);
        for (auto index : order) {
            host_.write(0x3044, 2048);
            std::uint64_t size = 0;
            // An index not in kPages is attached with size 0.
            for (auto [i, s] : kPages)
                if (i == index) size = s;
            EXPECT_EQ(host_.attach(index, page(index), static_cast<std::uint32_t>(size)), 0);
        }
        host_.mark(kAck, 1);
        EXPECT_EQ(host_.wait_clear(kAck), 0u);
    }
    // Plain form: inputs in, outputs poisoned, command word, every phase; the output collected.
    std::vector<std::uint8_t> plain(const Call& c, const std::vector<std::uint8_t>& input) {
        // Input slices are filled from the flat input at their file offsets; several slices may
        // land on the same page bytes.
        for (const auto& s : c.inputs)
            std::memcpy(page(s.page) + s.page_offset, input.data() + s.file_offset, s.size);
        // The device checks that each output slice holds 0xA5 before it writes, see
        // HostFaultsAreRecorded.
        for (const auto& s : c.outputs) std::memset(page(s.page) + s.page_offset, 0xA5, s.size);
        command(c.command);
        for (unsigned p = 0; p < c.phases; ++p) phase();
        return collect(c);
    }
    // Four bytes in host byte order at the command offset that write_package puts into the
    // package.
    void command(std::uint32_t value) { std::memcpy(page(1) + 8, &value, 4); }
    // One phase: the device is ready, the host acknowledges, the device clears; the last value
    // the host saw.
    std::uint32_t phase() {
        // A nonzero value here means the device had not finished the previous step.
        EXPECT_EQ(host_.wait_clear(kAck), 0u);
        host_.mark(kAck, 1);
        // 0 when the device cleared within wait_clear's three reads, the raised value (1) when it
        // held the phase.
        return host_.wait_clear(kAck);
    }
    // Same layout as expected_output: zero wherever no output slice reaches, so the two compare
    // byte for byte.
    std::vector<std::uint8_t> collect(const Call& c) {
        std::uint64_t length = 0;
        for (const auto& s : c.outputs) length = std::max(length, s.file_offset + s.size);
        std::vector<std::uint8_t> out(length, 0);
        for (const auto& s : c.outputs)
            std::memcpy(out.data() + s.file_offset, page(s.page) + s.page_offset, s.size);
        return out;
    }

  private:
    TestHost& host_;
    // Page index to byte offset into arena_, filled once by the constructor.
    std::map<std::uint32_t, std::size_t> offsets_;
    std::uint8_t* arena_ = nullptr;
    std::size_t size_ = 0;
};

// One JSON object per call invocation, in the order the device ran them.
std::vector<nlohmann::json> calls() {
    std::vector<nlohmann::json> out;
    for (const auto& line : record().calls) out.push_back(nlohmann::json::parse(line));
    return out;
}

// The reference's n is the count of calls the device ran before, so the first run uses 0 and the
// second 1.
TEST(HostCalls, PlainCallAnswersWithTheReferenceFunction) {
    TestHost host("", write_package(kCalls));
    Session session(host);
    session.start();
    const auto input = input_for(kCalls[0], 3);
    const auto first = session.plain(kCalls[0], input);
    EXPECT_EQ(first, expected_output(kCalls[0], input, 0));
    // The same call again: one call ran before it, so every byte differs from the first answer.
    const auto second = session.plain(kCalls[0], input);
    EXPECT_EQ(second, expected_output(kCalls[0], input, 1));
    EXPECT_THAT(record().violations, IsEmpty());
    const auto lines = calls();
    ASSERT_EQ(lines.size(), 2u);
    // The hash the device reports is of the input as it rebuilt it, with the bytes of no slice
    // zeroed.
    std::vector<std::uint8_t> rebuilt = input;
    std::fill(rebuilt.begin() + 100, rebuilt.begin() + 120, 0);
    EXPECT_EQ(lines[0]["n"], 0);
    EXPECT_EQ(lines[1]["n"], 1);
    EXPECT_EQ(lines[0]["name"], "plain");
    EXPECT_EQ(lines[0]["form"], "plain");
    EXPECT_EQ(lines[0]["completed"], true);
    EXPECT_EQ(lines[0]["calls_with_command"], 1);
    // Byte counts are the rebuilt lengths: 120 + 30 = 150 in and 400 + 50 = 450 out, not the slice
    // sums 130 and 350.
    EXPECT_EQ(lines[0]["input_bytes"], 150);
    EXPECT_EQ(lines[0]["input_sha256"], sha256_hex(rebuilt));
    EXPECT_EQ(lines[0]["output_bytes"], 450);
    EXPECT_EQ(lines[0]["output_sha256"], sha256_hex(first));
    EXPECT_EQ(lines[1]["output_sha256"], sha256_hex(second));
}

TEST(HostCalls, StreamingCallMovesEachBatchAtItsPhase) {
    TestHost host("", write_package(kCalls));
    Session session(host);
    session.start();
    const Call& c = kCalls[1];
    const auto input = input_for(c, 5);
    const auto expected = expected_output(c, input, 0);
    session.command(c.command);
    // 64 bytes: two output slices of 32 at file offsets 0 and 32.
    std::vector<std::uint8_t> got(64);
    for (unsigned p = 0; p < c.phases; ++p) {
        // Input batch k goes in at phase 2k, into the same bytes each time.
        if (p == 0 || p == 2) std::memcpy(session.page(2), input.data() + 32 * p, 64);
        // Both output batches share page 2's first 32 bytes, so batch 0 is taken after six phases,
        // before batch 1 replaces it.
        if (p == 6) std::memcpy(got.data(), session.page(2), 32);  // output batch 0
        EXPECT_EQ(session.phase(), 0u);
    }
    std::memcpy(got.data() + 32, session.page(2), 32);  // output batch 1, left for collect
    EXPECT_EQ(got, expected);
    EXPECT_THAT(record().violations, IsEmpty());
    // Eight phases of one invocation make one line.
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0]["form"], "streaming");
    // "twin" has the same command and a phase: the device took the first of the two.
    EXPECT_EQ(calls()[0]["calls_with_command"], 2);
    EXPECT_EQ(calls()[0]["name"], "stream");
}

TEST(HostCalls, StartChecksTheAttachmentsAgainstTheAttachOrder) {
    TestHost host("", write_package(kCalls));
    Session session(host);
    // Pages 1, 2, 3 instead of the package's 2, 1, 3: exactly one violation, naming both orders.
    session.start({1, 2, 3});
    EXPECT_THAT(record().violations,
                ElementsAre("session start: attachments [1, 2, 3] do not follow the attach "
                            "order [2, 1, 3]"));
}

TEST(HostCalls, HostFaultsAreRecorded) {
    TestHost host("", write_package(kCalls));
    Session session(host);
    session.start();
    // No poison in the output slices.
    session.command(7);
    session.phase();
    session.phase();
    // A command no call with phases has.
    session.command(11);
    // "never" has command 11 but no phases, so an acknowledgement under it is a violation.
    session.phase();
    EXPECT_THAT(record().violations,
                ElementsAre("call plain: output slice at page 3 offset 0 does not hold the poison",
                            "acknowledgement for command 11, which no call with phases has"));
}

TEST(HostCalls, AcknowledgementOutsideASessionIsAViolation) {
    TestHost host("", write_package(kCalls));
    // No Session and no start handshake: the acknowledgement comes before any host session exists.
    host.mark(kAck, 1);
    EXPECT_THAT(record().violations, ElementsAre("acknowledgement outside a host session"));
}

TEST(HostCallFaults, HeldPhaseOfTheFirstInvocationOnly) {
    // Holds phase 1, the second, of the first run of "plain".
    TestHost host("hold=phase:plain:1", write_package(kCalls));
    Session session(host);
    session.start();
    const auto input = input_for(kCalls[0], 1);
    // Poisoned by hand, since this run does not go through Session::plain.
    for (const auto& s : kCalls[0].outputs)
        std::memset(session.page(s.page) + s.page_offset, 0xA5, s.size);
    session.command(7);
    EXPECT_EQ(session.phase(), 0u);
    EXPECT_EQ(session.phase(), 1u);  // never cleared
    // Nothing is written yet: the held run shows up only once the device has given it up.
    EXPECT_TRUE(calls().empty());
    // Cleared by hand, the next run of the call is not held: the device gave up the first.
    host.write(kAck, 0);
    const auto output = session.plain(kCalls[0], input);
    // The given-up run still counts, so the second run answers with n = 1.
    EXPECT_EQ(output, expected_output(kCalls[0], input, 1));
    const auto lines = calls();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["name"], "plain");
    EXPECT_EQ(lines[0]["completed"], false);
    EXPECT_EQ(lines[0]["acknowledgements"], 2);
    EXPECT_EQ(lines[1]["n"], 1);
    EXPECT_EQ(lines[1]["completed"], true);
}

TEST(HostCallFaults, SessionEndingInACallNotesHowFarItGot) {
    // Holds phase 3, the fourth, of "stream"; the first three clear.
    TestHost host("hold=phase:stream:3", write_package(kCalls));
    Session session(host);
    session.start();
    session.command(9);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(session.phase(), 0u);
    EXPECT_EQ(session.phase(), 1u);
    // Detaching and closing end the session mid-call; the record line is written then, counting
    // all four acknowledgements.
    host.request(kDetachAll, 0);
    host.close();
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0]["name"], "stream");
    EXPECT_EQ(calls()[0]["completed"], false);
    EXPECT_EQ(calls()[0]["acknowledgements"], 4);
}

TEST(HostCallFaults, DeviceThatComputesNothingLeavesThePoison) {
    TestHost host("compute=none", write_package(kCalls));
    Session session(host);
    session.start();
    const auto out = session.plain(kCalls[0], input_for(kCalls[0], 2));
    // The first output slice (page 3, 300 bytes) still holds the poison; with no output computed,
    // no output hash is reported.
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 300, [](auto b) { return b == 0xA5; }));
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_TRUE(calls()[0]["output_sha256"].is_null());
}

TEST(HostCallFaults, UnreadablePackageKeepsTheDeviceFromOpening) {
    const std::string missing = zor::testing::temp_dir() + "/missing.pkg";
    // Configuration accepts a package path that does not exist; the failure appears only when the
    // node is opened.
    ASSERT_TRUE(configure(config_with("", missing)));
    errno = 0;
    EXPECT_EQ(::open(kNode, O_RDWR | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(node_open());
}

}  // namespace
}  // namespace zor::devsim

namespace zor::devsim {
namespace {

// Whatever a host does to the registers, attachments and pages, the device records it and keeps
// answering; it never takes the program down.
TEST(DeviceRobustness, AnySequenceOfHostStepsIsSurvived) {
    // One package shared by every seed; each seed gets a freshly configured and initialized host.
    const std::string package = write_package(kCalls);
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        TestHost host("", package);
        // All 0xA5, so any region attached as an output already holds the poison.
        std::vector<std::uint8_t> memory(64 * 1024, 0xA5);
        // A command word of a call with phases where page 1 would hold it, when attached there.
        const std::uint32_t seven = 7;
        // Attachments start only at multiples of 1024, so whatever is attached as page 1 holds
        // command 7 at offset 8.
        for (std::size_t at = 8; at + 4 <= memory.size(); at += 1024)
            std::memcpy(&memory[at], &seven, 4);
        // Seeded per run, so each seed replays the same steps; next(n) is a linear congruential
        // step giving the bits above the lowest eight, modulo n.
        std::uint32_t state = seed * 2654435761u;
        auto next = [&state](std::uint32_t n) {
            state = state * 1664525u + 1013904223u;
            return (state >> 8) % n;
        };
        // Includes the two HSP registers and 0x3044, which start writes.
        const std::uint32_t registers[] = {0x2068, 0x206C, 0x2070, 0x302C, 0x3030, 0x3044, 0x2000};
        for (int step = 0; step < 400; ++step) {
            const std::uint32_t reg = registers[next(7)];
            switch (next(6)) {
                case 0:
                    // One write in four is 0, the others a 16-bit value shifted left by up to 11
                    // bits.
                    host.write(reg, next(4) == 0 ? 0 : next(0x10000) << next(12));
                    break;
                case 1:
                    host.read(reg);
                    break;
                case 2: {
                    // At most 59 * 1024 = 60416, and a size from 1 to the bytes left after `at`,
                    // so every buffer lies inside `memory`; index 0 is tried too, though no page
                    // has it.
                    const std::uint32_t at = next(60) * 1024;
                    host.attach(next(4), memory.data() + at,
                                static_cast<std::uint32_t>(
                                    next(static_cast<std::uint32_t>(memory.size() - at)) + 1));
                    break;
                }
                case 3:
                    host.detach(next(4));
                    break;
                case 4:
                    // Offset below 60000 and length below 4096, so the write stays inside the
                    // 65536 bytes.
                    std::memset(memory.data() + next(60000), static_cast<int>(next(256)),
                                next(4096));
                    break;
                default:
                    // Either HSP register, raised with 1, 2 or 3.
                    host.mark(next(2) ? 0x302C : 0x3030, next(3) + 1);
                    break;
            }
        }
        // However the steps left the device, releasing every buffer and closing must leave the
        // node closed.
        host.request(kDetachAll, 0);
        host.close();
        EXPECT_FALSE(node_open());
    }
}

}  // namespace
}  // namespace zor::devsim
