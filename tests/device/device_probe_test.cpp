/*
 * Runs device-probe under the simulated-device launcher and checks what it did. probe() builds the
 * launcher's options (node, record folder, faults), puts the CLI after "--", runs it, and then
 * reads the JSON-lines files the simulator left in the record folder into a DeviceRecord. Each
 * test compares the exit status, standard error and report lines with that record: the order of
 * requests, the open/map/unmap/close events and the list of violations. The last test checks that
 * the launcher rejects bad options itself, with status 2.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/run_cli.h"

namespace zor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the simulated device wrote about one run.
struct DeviceRecord {
    // Each request's name, with " -> " and its errno appended when the simulator recorded one, so
    // a request that failed stands out from those that succeeded.
    std::vector<std::string> requests;
    std::vector<nlohmann::json> events;
    std::vector<std::string> event_names;
    std::vector<std::string> violations;
    // Set from whether violations.jsonl exists at all, not from its contents; an empty file still
    // counts as written.
    bool written = false;
};

// One JSON value per line. A file that cannot be opened yields an empty list, and a line that is
// not JSON makes parse throw.
std::vector<nlohmann::json> json_lines(const std::filesystem::path& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
}

// Each of the three files is read on its own, so a missing file leaves only its own list empty.
DeviceRecord read_record(const std::string& dir) {
    DeviceRecord r;
    r.written = std::filesystem::exists(std::filesystem::path(dir) / "violations.jsonl");
    for (const auto& j : json_lines(std::filesystem::path(dir) / "requests.jsonl"))
        r.requests.push_back(j["name"].get<std::string>() +
                             (j.contains("errno") ? " -> " + j["errno"].get<std::string>() : ""));
    r.events = json_lines(std::filesystem::path(dir) / "events.jsonl");
    for (const auto& e : r.events) r.event_names.push_back(e["event"]);
    for (const auto& v : json_lines(std::filesystem::path(dir) / "violations.jsonl"))
        r.violations.push_back(v["violation"]);
    return r;
}

struct Probe {
    RunResult run;
    DeviceRecord record;
};

// device-probe of a simulated node, with `faults` injected and `extra` launcher options.
Probe probe(const std::vector<std::string>& faults, std::vector<std::string> cli_args = {}) {
    const std::string dir = temp_dir();
    const std::string node = dir + "/zor0";
    std::vector<std::string> args = {"--node", node, "--record", dir + "/record"};
    for (const auto& f : faults) {
        args.push_back("--fault");
        args.push_back(f);
    }
    // The launcher takes everything after "--" as the program and its arguments; a program given
    // before it is rejected, as the Launcher test shows.
    args.push_back("--");
    args.push_back(cli_path());
    args.push_back("device-probe");
    // An explicit cli_args replaces this default entirely, so a caller that passes its own must
    // also give --device if it wants one.
    if (cli_args.empty()) cli_args = {"--device", node};
    args.insert(args.end(), cli_args.begin(), cli_args.end());
    Probe p;
    p.run = run_program(ZOR_DEVSIM_LAUNCHER, args);
    // The record is read even when the run failed, so failure cases can check which requests and
    // events got through.
    p.record = read_record(dir + "/record");
    return p;
}

std::string os_text(int e) {
    return std::strerror(e);
}

// The report of a failed Io step: the step and the system's text, with the system's text as
// the one cause.
std::string io_failure(const std::string& operation, int e) {
    // For example, io_failure("set ZOR ID", EIO) gives "Error: set ZOR ID: <text>\n\nCaused by:\n
    // <text>\n", where <text> is strerror(EIO).
    return "Error: " + operation + ": " + os_text(e) + "\n\nCaused by:\n    " + os_text(e) + "\n";
}

// The eight requests of a healthy probe, in order. A failure case's request count is the failing
// request's position in this list, so set ZOR ID failing gives 2.
const std::vector<std::string> kProbeRequests = {
    "attach ZOR",       "set ZOR ID",        "stop monitoring", "MPX mailbox transaction",
    "start monitoring", "accumulate errors", "notify reset",    "set secondary ZOR ID"};

TEST(DeviceProbe, PassesOnAHealthyDevice) {
    auto p = probe({});
    EXPECT_EQ(p.run.status, 0) << p.run.err;
    EXPECT_EQ(report_lines(p.run.out), "deviceProbe=PASS\n");
    EXPECT_EQ(p.run.err, "");
    EXPECT_EQ(p.record.requests, kProbeRequests);
    // Signals were blocked before the node was opened; the mapping went before the descriptor.
    EXPECT_THAT(p.record.event_names, ElementsAre("open", "map", "unmap", "close"));
    // events[0] is the open event; these fields show how the node was opened.
    EXPECT_EQ(p.record.events[0]["signals_blocked"], true);
    EXPECT_EQ(p.record.events[0]["read_write"], true);
    EXPECT_EQ(p.record.events[0]["close_on_exec"], true);
    EXPECT_TRUE(p.record.written);
    EXPECT_TRUE(p.record.violations.empty());
    // The driver's log events come before the report line.
    const auto opening = p.run.out.find("opening ZOR device");
    const auto attached = p.run.out.find("ZOR device attached");
    const auto initialized = p.run.out.find("ZOR device initialized");
    const auto pass = p.run.out.find("deviceProbe=PASS");
    EXPECT_LT(opening, attached);
    EXPECT_LT(attached, initialized);
    EXPECT_LT(initialized, pass);
}

TEST(DeviceProbe, SlowDeviceStillPasses) {
    auto p = probe({"delay=30ms"});
    EXPECT_EQ(p.run.status, 0) << p.run.err;
    EXPECT_EQ(report_lines(p.run.out), "deviceProbe=PASS\n");
}

TEST(DeviceProbe, DefaultNodeOnBothSides) {
    const std::string dir = temp_dir();
    // Neither --node nor --device is given, so the launcher and the CLI each fall back to their
    // default node.
    auto run =
        run_program(ZOR_DEVSIM_LAUNCHER, {"--record", dir, "--", cli_path(), "device-probe"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(report_lines(run.out), "deviceProbe=PASS\n");
    // at(0) throws if nothing was recorded, instead of reading past an empty list.
    EXPECT_EQ(read_record(dir).events.at(0)["path"], "/dev/zor0");
}

TEST(DeviceProbe, FailsWithTheStepThatFailedAndLeavesNothingOpen) {
    struct Case {
        std::vector<std::string> faults;
        std::string err;
        std::size_t requests;  // requests issued, the failing one included
        std::vector<std::string> events;
    };
    // Whenever the node was opened and mapped, it is unmapped and closed even though the probe
    // failed.
    const std::vector<std::string> full = {"open", "map", "unmap", "close"};
    const Case cases[] = {
        {{"mpx-reply=0x4079020e"},
         "Error: invalid device data: unexpected MPX reset response\n",
         4,
         full},
        {{"fail=attach-zor:EPERM"}, io_failure("attach ZOR", EPERM), 1, full},
        {{"fail=set-zor-id:EIO"}, io_failure("set ZOR ID", EIO), 2, full},
        {{"fail=stop-monitoring:EBUSY"}, io_failure("stop monitoring", EBUSY), 3, full},
        {{"fail=mailbox:ETIMEDOUT"}, io_failure("MPX mailbox transaction", ETIMEDOUT), 4, full},
        {{"fail=start-monitoring:EIO"}, io_failure("start monitoring", EIO), 5, full},
        {{"fail=accumulate-errors:EIO"}, io_failure("accumulate errors", EIO), 6, full},
        {{"fail=notify-reset:ENODEV"}, io_failure("notify reset", ENODEV), 7, full},
        {{"fail=set-secondary-zor-id:EINVAL"}, io_failure("set secondary ZOR ID", EINVAL), 8, full},
        {{"mmap=ENOMEM"}, io_failure("map configuration BAR", ENOMEM), 0, {"open", "map", "close"}},
        {{"open=ENOENT"}, io_failure("open ZOR device", ENOENT), 0, {}},
        {{"open=EACCES"}, io_failure("open ZOR device", EACCES), 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults.front());
        auto p = probe(c.faults);
        EXPECT_EQ(p.run.status, 1);
        EXPECT_EQ(p.run.err, c.err);
        EXPECT_EQ(report_lines(p.run.out), "");
        EXPECT_EQ(p.record.requests.size(), c.requests);
        // Only "fail=" faults make a request fail. The mpx-reply fault fails after a request that
        // succeeded, and the mmap and open faults fail before any request is made.
        if (c.requests > 0 && c.faults.front().starts_with("fail=")) {
            EXPECT_THAT(p.record.requests.back(), HasSubstr(" -> "));
        }
        EXPECT_EQ(p.record.event_names, c.events);
        EXPECT_THAT(p.record.violations, ::testing::IsEmpty());
    }
}

TEST(DeviceProbe, MissingNodeWithoutSimulator) {
    const std::string node = temp_dir() + "/no-such-node";
    // Without the launcher, the CLI opens a path that really does not exist, so the system's
    // ENOENT is what gets reported.
    auto run = run_cli({"device-probe", "--device", node});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, io_failure("open ZOR device", ENOENT));
    EXPECT_EQ(report_lines(run.out), "");
}

TEST(DeviceProbe, OtherNodeThanTheSimulatedOneIsNotTheDevice) {
    auto p = probe({}, {"--device", "/nonexistent/zor1"});
    EXPECT_EQ(p.run.status, 1);
    EXPECT_EQ(p.run.err, io_failure("open ZOR device", ENOENT));
    EXPECT_FALSE(p.record.written);  // the simulated node was never opened
}

// Every bad option makes the launcher exit with status 2 and print its usage, without starting the
// program after "--".
TEST(Launcher, RejectsBadOptionsBeforeRunningAnything) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    const Case cases[] = {
        {{"--fault", "nope", "--", "true"}, "zor-devsim: bad fault \"nope\""},
        {{"--fault", "fail=set-zor-id:EWHAT", "--", "true"},
         "zor-devsim: bad fault \"fail=set-zor-id:EWHAT\""},
        {{"--record"}, "zor-devsim: --record needs a value"},
        {{"--node", "/dev/zor0"}, "zor-devsim: no program to run"},
        {{"true"}, "zor-devsim: unexpected argument \"true\" (the program follows --)"},
    };
    for (const auto& c : cases) {
        auto run = run_program(ZOR_DEVSIM_LAUNCHER, c.args);
        EXPECT_EQ(run.status, 2);
        // Only the first line of standard error is compared; the usage text follows it.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.first_line);
        EXPECT_THAT(run.err, HasSubstr("Usage: zor-devsim"));
    }
    // --help prints to standard output and exits 0, unlike the errors above.
    auto help = run_program(ZOR_DEVSIM_LAUNCHER, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("--fault FAULTS"));
}

}  // namespace
}  // namespace zor::testing
