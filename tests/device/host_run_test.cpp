// host-run end to end: the real zor-cli under the simulated device, which runs the package's
// host calls and computes the reference function documented in the README, so every output
// byte is predicted here from the call's tables and input.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "package/records.h"
#include "tests/support/device_record.h"
#include "tests/support/helpers.h"
#include "tests/support/run_cli.h"

namespace zor::testing {
namespace {

namespace fs = std::filesystem;
using package::HostCall;
using package::HostExchange;
using package::HostSlice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Bytes = std::vector<std::uint8_t>;

// The host tables of the test package.
//   scale   plain, 2 phases: three input slices over four host pages of page 1, two output
//           slices in page 2 with a gap between them in the output
//   stream  streaming: input and output batches share page 3; 3 input batches, 3 output
//           batches, 9 phases: output batch 0 leaves in phase 8, batches 1 and 2 are collected
//   say "hi"  plain, no input, no phases: the device never sees it, its output stays poison
//   sink    plain, 1 phase, input but no output slices
//   short   streaming with 3 input batches but only 4 phases
HostExchange tables() {
    HostExchange x;
    x.startup_mark = 0x5a;
    x.command_page = 0;
    x.command_offset = 16;
    x.pages = {{0, 64}, {1, 3 * 4096 + 100}, {2, 12000}, {3, 8192}, {4, 4096}};
    x.attach_order = {0, 1, 2, 3, 4};
    HostCall scale{.name = "scale", .command = 0x111, .phases = 2};
    scale.inputs = {{1, 0, 0, 5000}, {1, 5000, 5000, 5000}, {1, 10000, 10000, 2388}};
    scale.outputs = {{2, 0, 0, 6000}, {2, 6000, 7000, 4000}};
    scale.input_batch_ends = {3};
    scale.output_batch_ends = {2};
    HostCall stream{.name = "stream", .command = 0x22, .phases = 9};
    stream.inputs = {{3, 0, 0, 4096}, {3, 0, 4096, 4096}, {3, 4096, 8192, 1000}};
    stream.outputs = {{3, 0, 0, 4096}, {3, 4096, 4096, 2000}, {3, 6096, 6096, 1000}};
    stream.input_batch_ends = {1, 2, 3};
    stream.output_batch_ends = {1, 2, 3};
    HostCall say{.name = "say \"hi\"", .command = 0x33, .phases = 0};
    say.outputs = {{4, 100, 0, 32}};
    say.output_batch_ends = {1};
    HostCall sink{.name = "sink", .command = 0x44, .phases = 1};
    sink.inputs = {{4, 0, 0, 100}};
    sink.input_batch_ends = {1};
    HostCall short_call{.name = "short", .command = 0x55, .phases = 4};
    short_call.inputs = {{3, 0, 0, 8}, {3, 0, 8, 8}, {3, 0, 16, 8}};
    short_call.outputs = {{3, 0, 0, 8}};
    short_call.input_batch_ends = {1, 2, 3};
    short_call.output_batch_ends = {1};
    x.calls = {scale, stream, say, sink, short_call};
    return x;
}

const HostCall& call_named(const std::string& name) {
    static const HostExchange x = tables();
    for (const auto& c : x.calls)
        if (c.name == name) return c;
    throw std::runtime_error("no call " + name);
}

std::string slices_text(const std::vector<HostSlice>& slices) {
    std::string out = "[";
    for (const auto& s : slices)
        out +=
            fmt::format("{}(page = {}, pageOffset = {}, fileOffset = {}, size = {})",
                        out.size() > 1 ? ", " : "", s.page, s.page_offset, s.file_offset, s.size);
    return out + "]";
}

std::string list_text(const std::vector<std::uint32_t>& values) {
    return fmt::format("[{}]", fmt::join(values, ", "));
}

std::string quoted_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return out + "\"";
}

// The package as Cap'n Proto text: 64 small tiles (one loader batch) and the host tables.
std::string package_text(const HostExchange& x) {
    std::string text =
        "(schemaVersion = 3, compilerVersion = \"test\", target = \"zor21\", "
        "tileMemoryBase = 0x4c000, tileMemorySize = 0x9c000,\n tiles = [\n";
    for (int t = 0; t < 64; ++t)
        text += fmt::format(
            "  (physicalTile = {0}, entryPoint = 0x4c010, commandAddress = 0xe7f00, "
            "diagnosticAddress = 0xe7f80, segments = [(address = 0x4c010, memorySize = 0x10, "
            "flags = 0x5, data = 0x\"13 05 {0:02x} 00\")]){1}\n",
            t, t < 63 ? "," : "");
    text += " ],\n hostExchange = (";
    text += fmt::format("startupMark = {}, commandPage = {}, commandOffset = {},\n", x.startup_mark,
                        x.command_page, x.command_offset);
    text += "  pages = [";
    for (std::size_t i = 0; i < x.pages.size(); ++i)
        text += fmt::format("{}(index = {}, size = {})", i ? ", " : "", x.pages[i].index,
                            x.pages[i].size);
    text += "],\n  attachOrder = " + list_text(x.attach_order) + ",\n  calls = [\n";
    for (std::size_t i = 0; i < x.calls.size(); ++i) {
        const auto& c = x.calls[i];
        text += fmt::format(
            "   {}(name = {}, command = {}, phases = {}, inputs = {}, outputs = {}, "
            "inputBatchEnds = {}, outputBatchEnds = {})\n",
            i ? "," : "", quoted_text(c.name), c.command, c.phases, slices_text(c.inputs),
            slices_text(c.outputs), list_text(c.input_batch_ends), list_text(c.output_batch_ends));
    }
    return text + "  ]))\n";
}

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the device computes for `call` as the n-th call with phases of the session.
Bytes reference_output(const HostCall& call, const Bytes& input, std::uint64_t n) {
    std::uint64_t length = 0, out_length = 0;
    for (const auto& s : call.inputs) length = std::max(length, s.file_offset + s.size);
    for (const auto& s : call.outputs) out_length = std::max(out_length, s.file_offset + s.size);
    Bytes rebuilt(length, 0);
    for (const auto& s : call.inputs)
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(s.file_offset), s.size,
                    rebuilt.begin() + static_cast<std::ptrdiff_t>(s.file_offset));
    Bytes out(out_length, 0);
    for (const auto& s : call.outputs)
        for (std::uint64_t i = s.file_offset; i < s.file_offset + s.size; ++i)
            out[i] =
                static_cast<std::uint8_t>((length ? rebuilt[i % length] : 0) ^ (i % 256) ^
                                          ((i / 256) % 256) ^ (call.command % 256) ^ (n % 256));
    return out;
}

Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(gen());
    return b;
}

std::vector<nlohmann::json> json_lines(const fs::path& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
}

// Files shared by every run: the package, the bootloader, an empty configuration image.
struct Fixture {
    explicit Fixture(const HostExchange& x = tables()) : dir(temp_dir()) {
        package = dir + "/host.pkg";
        const auto encoded =
            run_program("capnp",
                        {"encode", "--no-standard-import", "-I/usr/include",
                         std::string(ZOR_SOURCE_DIR) + "/package/application.capnp", "Application"},
                        {.stdin_text = package_text(x)});
        if (encoded.status != 0) throw std::runtime_error("capnp encode: " + encoded.err);
        write_file(package, Bytes(encoded.out.begin(), encoded.out.end()));
        configuration = dir + "/device.cfg";
        write_file(configuration, {'Z', 'O', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0});
    }
    std::string dir;
    std::string package;
    std::string configuration;
    std::string bootloader = std::string(ZOR_BINARY_DIR) + "/examples/bootloader.elf";
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

// The same calls with the command word in the third page of the arena, at an offset of that
// page no slice uses: a host that writes the word at the offset within the arena, or forgets
// its page, hands the device some other word.
HostExchange tables_with_command_inside() {
    HostExchange x = tables();
    x.command_page = 2;
    x.command_offset = 11000;
    return x;
}

const Fixture& fixture_with_command_inside() {
    static const Fixture f(tables_with_command_inside());
    return f;
}

struct HostRun {
    RunResult run;
    std::string dir;  // the run's own folder, for its input and output files
    std::vector<nlohmann::json> calls;
    std::vector<std::string> violations;
    std::vector<std::string> rules;  // of the violations, in the same order
    std::size_t attached = 0, detached = 0;
};

// One host-run under the simulated device running the test package; `args` come after the
// three files (options and call names).
HostRun host_run(const std::string& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& faults = {}, const Fixture& f = fixture()) {
    const std::string node = dir + "/zor0";
    const std::string record = dir + "/record";
    std::vector<std::string> launcher = {"--node", node,        "--record",
                                         record,   "--package", f.package};
    for (const auto& fault : faults) {
        launcher.push_back("--fault");
        launcher.push_back(fault);
    }
    launcher.insert(launcher.end(), {"--", cli_path(), "host-run", f.package, f.bootloader,
                                     f.configuration, "--device", node});
    launcher.insert(launcher.end(), args.begin(), args.end());
    HostRun r;
    r.run = run_program(ZOR_DEVSIM_LAUNCHER, launcher);
    if (r.run.status == 0) expect_no_violations(record);
    r.dir = dir;
    r.calls = json_lines(fs::path(record) / "calls.jsonl");
    for (const auto& v : json_lines(fs::path(record) / "violations.jsonl")) {
        r.violations.push_back(v["violation"]);
        r.rules.push_back(v["rule"]);
    }
    for (const auto& q : json_lines(fs::path(record) / "requests.jsonl")) {
        if (q.contains("errno")) continue;
        r.attached += q["name"] == "attach host buffer";
        r.detached += q["name"] == "detach host buffer";
    }
    return r;
}

TEST(HostRun, PlainCallOverSeveralPages) {
    const std::string dir = temp_dir();
    const Bytes input = random_bytes(12388, 1);
    write_file(dir + "/in.bin", input);
    auto r = host_run(dir, {"--input", "scale=" + dir + "/in.bin", "--output",
                            "scale=" + dir + "/out.bin", "scale"});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_EQ(report_lines(r.run.out), "calls=1 hostRun=PASS\n");
    const Bytes out = read_file(dir + "/out.bin");
    ASSERT_EQ(out.size(), 11000u);
    EXPECT_TRUE(out == reference_output(call_named("scale"), input, 0));
    EXPECT_EQ(Bytes(out.begin() + 6000, out.begin() + 7000), Bytes(1000, 0));
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0]["name"], "scale");
    EXPECT_EQ(r.calls[0]["form"], "plain");
    EXPECT_THAT(r.violations, ElementsAre());
    // The loader's transport buffer, then the five pages.
    EXPECT_EQ(r.attached, 6u);
    EXPECT_EQ(r.detached, 6u);
}

TEST(HostRun, StreamingCallWithBatchesInPhasesAndCollected) {
    const std::string dir = temp_dir();
    const Bytes input = random_bytes(9192, 2);
    write_file(dir + "/in.bin", input);
    auto r = host_run(dir, {"--input", "stream=" + dir + "/in.bin", "--output",
                            "stream=" + dir + "/out.bin", "stream"});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_EQ(report_lines(r.run.out), "calls=1 hostRun=PASS\n");
    EXPECT_TRUE(read_file(dir + "/out.bin") == reference_output(call_named("stream"), input, 0));
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0]["form"], "streaming");
    // The input slices cover the whole file: the device got every byte of it.
    EXPECT_EQ(r.calls[0]["input_sha256"], sha256_hex(input));
    EXPECT_THAT(r.violations, ElementsAre());
    EXPECT_THAT(r.run.out, HasSubstr("invoking streaming host exchange call"));
    EXPECT_THAT(r.run.out, ::testing::Not(HasSubstr("host exchange call completed")));
}

// Every other fixture has the command word in the first page of the arena; here it lies
// inside the arena and inside its page, and both forms still reach the call they name.
TEST(HostRun, CommandWordInsideTheArenaAndItsPage) {
    const std::string dir = temp_dir();
    const Bytes scale_in = random_bytes(12388, 5);
    const Bytes stream_in = random_bytes(9192, 6);
    write_file(dir + "/scale.bin", scale_in);
    write_file(dir + "/stream.bin", stream_in);
    auto r = host_run(dir,
                      {"--input", "scale=" + dir + "/scale.bin", "--output",
                       "scale=" + dir + "/scale.out", "--input", "stream=" + dir + "/stream.bin",
                       "--output", "stream=" + dir + "/stream.out", "scale", "stream"},
                      {}, fixture_with_command_inside());
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_EQ(report_lines(r.run.out), "calls=2 hostRun=PASS\n");
    EXPECT_TRUE(read_file(dir + "/scale.out") ==
                reference_output(call_named("scale"), scale_in, 0));
    EXPECT_TRUE(read_file(dir + "/stream.out") ==
                reference_output(call_named("stream"), stream_in, 1));
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0]["name"], "scale");
    EXPECT_EQ(r.calls[1]["name"], "stream");
    EXPECT_EQ(r.calls[1]["input_sha256"], sha256_hex(stream_in));
}

TEST(HostRun, RepeatedCallsRunOncePerNameAndTheLastPathCounts) {
    const std::string dir = temp_dir();
    const Bytes input = random_bytes(12388, 3);
    write_file(dir + "/in.bin", input);
    write_file(dir + "/wrong.bin", Bytes(3));
    // The input given first is the wrong length and the output given first is never written:
    // a name given twice keeps its last path.
    auto r = host_run(
        dir, {"--input", "scale=" + dir + "/wrong.bin", "--input", "scale=" + dir + "/in.bin",
              "--output", "scale=" + dir + "/first.bin", "--output", "scale=" + dir + "/out.bin",
              "--output", "say \"hi\"=" + dir + "/say.bin", "scale", "say \"hi\"", "scale"});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_EQ(report_lines(r.run.out), "calls=3 hostRun=PASS\n");
    EXPECT_FALSE(fs::exists(dir + "/first.bin"));
    // The second run of scale is the device's second call: the call without phases between
    // them never reached it.
    const Bytes out = read_file(dir + "/out.bin");
    EXPECT_TRUE(out == reference_output(call_named("scale"), input, 1));
    EXPECT_FALSE(out == reference_output(call_named("scale"), input, 0));
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[1]["n"], 1);
}

TEST(HostRun, ACallWithoutPhasesReturnsThePoison) {
    const std::string dir = temp_dir();
    auto r = host_run(dir, {"--output", "say \"hi\"=" + dir + "/out.bin", "say \"hi\""});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_EQ(read_file(dir + "/out.bin"), Bytes(32, 0xA5));
    EXPECT_TRUE(r.calls.empty());
}

TEST(HostRun, ADeviceThatComputesNothingLeavesThePoison) {
    const std::string dir = temp_dir();
    write_file(dir + "/in.bin", random_bytes(12388, 5));
    auto r = host_run(
        dir,
        {"--input", "scale=" + dir + "/in.bin", "--output", "scale=" + dir + "/out.bin", "scale"},
        {"compute=none"});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    Bytes expected(11000, 0xA5);
    std::fill(expected.begin() + 6000, expected.begin() + 7000, 0);
    EXPECT_TRUE(read_file(dir + "/out.bin") == expected);
}

TEST(HostRun, ACallWithoutOutputSlicesWritesAnEmptyFile) {
    const std::string dir = temp_dir();
    write_file(dir + "/in.bin", random_bytes(100, 6));
    write_file(dir + "/out.bin", Bytes(5, 1));  // replaced
    auto r = host_run(dir, {"--input", "sink=" + dir + "/in.bin", "--output",
                            "sink=" + dir + "/out.bin", "sink", "sink"});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_EQ(report_lines(r.run.out), "calls=2 hostRun=PASS\n");
    EXPECT_TRUE(fs::exists(dir + "/out.bin"));
    EXPECT_EQ(fs::file_size(dir + "/out.bin"), 0u);
    // No output and no output path is fine too.
    auto bare = host_run(temp_dir(), {"--input", "sink=" + dir + "/in.bin", "sink"});
    EXPECT_EQ(bare.run.status, 0) << bare.run.err;
}

TEST(HostRun, OutputWithoutAPathFailsAfterEarlierOutputsWereWritten) {
    const std::string dir = temp_dir();
    const Bytes input = random_bytes(12388, 7);
    write_file(dir + "/in.bin", input);
    auto r = host_run(dir, {"--input", "scale=" + dir + "/in.bin", "--output",
                            "scale=" + dir + "/out.bin", "scale", "say \"hi\"", "scale"});
    EXPECT_EQ(r.run.status, 1);
    EXPECT_EQ(r.run.err,
              "Error: call \"say \\\"hi\\\"\" produced output without --output say \"hi\"=PATH\n");
    EXPECT_EQ(report_lines(r.run.out), "");
    EXPECT_TRUE(read_file(dir + "/out.bin") == reference_output(call_named("scale"), input, 0));
    EXPECT_EQ(r.calls.size(), 1u);  // the run stops at the failing call
    EXPECT_THAT(r.violations, ElementsAre());
    EXPECT_EQ(r.attached, r.detached);
}

TEST(HostRun, CallFailuresEndTheRunWithTheirMessage) {
    const std::string dir = temp_dir();
    write_file(dir + "/short.bin", Bytes(100));
    write_file(dir + "/in24.bin", Bytes(24));
    const std::string missing = dir + "/missing.bin";
    struct Case {
        std::vector<std::string> args;
        std::string error;
        std::size_t device_calls = 0;
    };
    const Case cases[] = {
        {{"--input", "scale=" + dir + "/short.bin", "scale"},
         "Error: invalid device data: scale expects 12388 bytes\n"},
        {{"scale"}, "Error: invalid device data: scale expects 12388 bytes\n"},
        {{"nope"}, "Error: invalid device data: unknown host call nope\n"},
        {{"--input", "short=" + dir + "/in24.bin", "short"},
         "Error: invalid device data: streaming host call short has 4 phases, too few to bring "
         "in its 3 input batches\n"},
        {{"--input", "scale=" + missing, "scale"},
         std::string("Error: ") + std::strerror(ENOENT) + "\n"},
        {{"--input", "sink=" + dir + "/short.bin", "--output", "sink=" + dir + "/no/such/out",
          "sink"},
         std::string("Error: ") + std::strerror(ENOENT) + "\n",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = host_run(temp_dir(), c.args);
        EXPECT_EQ(r.run.status, 1);
        EXPECT_EQ(r.run.err, c.error);
        EXPECT_EQ(report_lines(r.run.out), "");
        EXPECT_EQ(r.calls.size(), c.device_calls);
        EXPECT_THAT(r.violations, ElementsAre());
        EXPECT_EQ(r.attached, r.detached);
    }
}

TEST(HostRun, AFailedAttachmentLeavesNothingAttached) {
    // The loader's transport buffer is the first attachment of the run, the session's pages
    // the next five: the third page fails.
    auto r = host_run(temp_dir(), {"sink"}, {"fail=attach-host-buffer:EIO@4"});
    EXPECT_EQ(r.run.status, 1);
    EXPECT_EQ(r.run.err, fmt::format("Error: attach host buffer: {0}\n\nCaused by:\n    {0}\n",
                                     std::strerror(EIO)));
    EXPECT_THAT(r.violations, ElementsAre());
    EXPECT_EQ(r.attached, r.detached);
}

// An input file cut short after the program mapped it stops the call before the device hears
// of it: no phase of it reaches the device, and the run says which file was cut.
TEST(HostRun, AnInputFileShortenedAfterItWasMappedNeverReachesTheDevice) {
    const std::string dir = temp_dir();
    const std::string input = dir + "/in.bin";
    write_file(input, random_bytes(12388, 11));
    const std::string node = dir + "/zor0";
    const std::string record = dir + "/record";
    const Fixture& f = fixture();
    auto run =
        run_program(ZOR_DEVSIM_LAUNCHER,
                    {"--node", node, "--record", record, "--package", f.package, "--", cli_path(),
                     "host-run", f.package, f.bootloader, f.configuration, "--device", node,
                     "--input", "scale=" + input, "--output", "scale=" + dir + "/out.bin", "scale"},
                    // The launcher, which hands the preload on to the program, runs with it
                    // too: a sanitized launcher must not mind that its runtime is not first.
                    {.env = {{"LD_PRELOAD", ZOR_SHORTEN_ON_MAP},
                             {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                             {"ZOR_TEST_SHORTEN", input}}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: " + input + ": the file was shortened while it was read\n");
    EXPECT_EQ(fs::file_size(input), 4096u);  // the cut did happen
    EXPECT_TRUE(json_lines(fs::path(record) / "calls.jsonl").empty());
    for (const auto& e : json_lines(fs::path(record) / "events.jsonl"))
        EXPECT_NE(e.value("role", ""), "call phase") << e.dump();
    EXPECT_TRUE(json_lines(fs::path(record) / "violations.jsonl").empty());
    EXPECT_FALSE(fs::exists(dir + "/out.bin"));
}

// The shipped example, whose tiles have segments without data, runs its calls with the device
// comparing every tile with the package.
TEST(HostRun, TheExamplePackageRunsWithTheDeviceHoldingIt) {
    const std::string dir = temp_dir();
    const std::string package = std::string(ZOR_BINARY_DIR) + "/examples/loadable.pkg";
    write_file(dir + "/scale.bin", random_bytes(16384, 12));
    write_file(dir + "/stream.bin", random_bytes(8192, 13));
    const std::string node = dir + "/zor0";
    const std::string record = dir + "/record";
    auto run = run_program(ZOR_DEVSIM_LAUNCHER, {"--node",
                                                 node,
                                                 "--record",
                                                 record,
                                                 "--package",
                                                 package,
                                                 "--",
                                                 cli_path(),
                                                 "host-run",
                                                 package,
                                                 fixture().bootloader,
                                                 fixture().configuration,
                                                 "--device",
                                                 node,
                                                 "--input",
                                                 "scale=" + dir + "/scale.bin",
                                                 "--input",
                                                 "stream=" + dir + "/stream.bin",
                                                 "--output",
                                                 "scale=" + dir + "/scale.out",
                                                 "--output",
                                                 "stream=" + dir + "/stream.out",
                                                 "scale",
                                                 "stream"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(report_lines(run.out), "calls=2 hostRun=PASS\n");
    expect_no_violations(record);
    EXPECT_EQ(json_lines(fs::path(record) / "tiles.jsonl").size(), 64u);
    const auto calls = json_lines(fs::path(record) / "calls.jsonl");
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& c : calls) EXPECT_EQ(c["completed"], true) << c.dump();
    EXPECT_EQ(fs::file_size(dir + "/scale.out"), 16384u);
}

// Each wait of the session that can run out, with the message it gives. Each takes the full
// ten seconds, so each is a test of its own that ctest can run beside the others.
struct TimeOut {
    const char* name;
    std::vector<std::string> faults;
    std::string call;
    std::string message;
};

class HostRunTimeOut : public ::testing::TestWithParam<TimeOut> {};

TEST_P(HostRunTimeOut, GivesItsMessageAndLeavesNothingAttached) {
    const TimeOut& t = GetParam();
    const std::string dir = temp_dir();
    write_file(dir + "/scale.bin", random_bytes(12388, 8));
    write_file(dir + "/stream.bin", random_bytes(9192, 9));
    auto r = host_run(
        dir,
        {"--input", "scale=" + dir + "/scale.bin", "--input", "stream=" + dir + "/stream.bin",
         "--output", "scale=" + dir + "/o1", "--output", "stream=" + dir + "/o2", t.call},
        t.faults);
    EXPECT_EQ(r.run.status, 1);
    EXPECT_EQ(r.run.err, "Error: device timeout: " + t.message + "\n");
    EXPECT_EQ(report_lines(r.run.out), "");
    // A call the host gave up on is the only thing the device holds against it.
    for (std::size_t i = 0; i < r.rules.size(); ++i)
        EXPECT_EQ(r.rules[i], "call-unfinished") << r.violations[i];
    EXPECT_EQ(r.attached, r.detached);
    EXPECT_FALSE(fs::exists(dir + "/o1"));
    EXPECT_FALSE(fs::exists(dir + "/o2"));
}

const std::string kWait = "HSP register 0x3030: expected 0, observed 1";

INSTANTIATE_TEST_SUITE_P(
    EveryWait, HostRunTimeOut,
    ::testing::Values(TimeOut{"StartFirstWait", {"raise=0x3030:1@0"}, "scale", kWait},
                      TimeOut{"StartAcknowledgement", {"hold-mark=0x3030@1"}, "scale", kWait},
                      TimeOut{"DeviceNotReadyForAPhase", {"raise=0x3030:1@1"}, "scale", kWait},
                      TimeOut{"PlainPhase",
                              {"hold=phase:scale:1"},
                              "scale",
                              "host call scale phase 1/2: device timeout: " + kWait},
                      TimeOut{"StreamingPhase",
                              {"hold=phase:stream:4"},
                              "stream",
                              "host call stream phase 4/9: device timeout: " + kWait}),
    [](const ::testing::TestParamInfo<TimeOut>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zor::testing
