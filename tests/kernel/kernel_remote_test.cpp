// kernel-compile with the remote level of the kernel cache, against a real redis-server each
// test starts for itself: hits fill the local cache, misses store, the remote never decides
// whether a compile succeeds, and its password never shows.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/sha256.h"
#include "common/text.h"
#include "tests/support/fake_redis.h"
#include "tests/support/redis_server.h"
#include "tests/support/run_cli.h"

namespace zor::testing {
namespace {

namespace fs = std::filesystem;

using zor::testing::FakeRedis;
using zor::testing::FakeReply;

const std::string kSdk = std::string(ZOR_SOURCE_DIR) + "/examples/sdk";
const std::string kSaxpy = kSdk + "/kernels/saxpy.c";
const std::regex kRemoteKey("zor-kernel:v2:[0-9a-f]{64}");

std::string field(const std::string& report, const std::string& name) {
    std::smatch m;
    std::regex line("(?:^|\n)" + name + "=([^\n]*)");
    return std::regex_search(report, m, line) ? m[1].str() : "<missing " + name + ">";
}

// Log lines at WARN.
std::vector<std::string> warnings(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.find(" WARN ") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// The run warned once, naming `reason`.
void expect_one_warning(const std::string& out, const std::string& reason) {
    auto warned = warnings(out);
    ASSERT_EQ(warned.size(), 1u) << out;
    EXPECT_NE(warned[0].find(reason), std::string::npos) << warned[0];
}

class RemoteKernelCache : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = temp_dir();
        tool_log_ = dir_ + "/tools.log";
    }

    // One "machine": its own local cache, and the SDK it compiles with.
    struct Machine {
        std::string cache;
        std::string sdk = kSdk;
    };
    Machine machine(const std::string& name) { return Machine{dir_ + "/" + name + "/cache"}; }

    // kernel-compile SOURCE on `m` with the remote at `remote` (none when empty).
    RunResult compile(const Machine& m, const std::string& remote,
                      std::map<std::string, std::optional<std::string>> env = {},
                      const std::string& source = kSaxpy, std::vector<std::string> flags = {}) {
        std::vector<std::string> args{"kernel-compile", source, "--sdk", m.sdk};
        if (!flags.empty()) {
            args.push_back("--");
            args.insert(args.end(), flags.begin(), flags.end());
        }
        env.try_emplace("ZOR_KERNEL_CACHE", m.cache);
        env.try_emplace("BRINDLE_STANDIN_LOG", tool_log_);
        if (!remote.empty()) env.try_emplace("ZOR_KERNEL_CACHE_REMOTE", remote);
        return run_cli(args, {.env = env});
    }

    // Tool invocations since the last call.
    int tool_runs() {
        int n = 0;
        if (!fs::exists(tool_log_)) return 0;
        std::istringstream in(read_file(tool_log_));
        for (std::string line; std::getline(in, line);) ++n;
        fs::remove(tool_log_);
        return n;
    }

    // The report of a compile without any remote: what every other compile must print.
    std::string baseline() {
        RunResult r = compile(machine("baseline"), "");
        EXPECT_EQ(r.status, 0) << r.err;
        tool_runs();
        return report_lines(r.out);
    }

    std::string dir_, tool_log_;
};

// The report with the cache root of `m` taken out, for comparing machines.
std::string without_root(std::string report, const std::string& root) {
    for (auto at = report.find(root); at != std::string::npos; at = report.find(root)) {
        report.replace(at, root.size(), "ROOT");
    }
    return report;
}

TEST_F(RemoteKernelCache, AMissStoresAndARemoteHitFillsTheLocalCacheRunningNoTool) {
    RedisServer server;
    Machine a = machine("a"), b = machine("b");
    RunResult first = compile(a, server.url());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(tool_runs(), 3);
    auto keys = server.keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_TRUE(std::regex_match(keys[0], kRemoteKey)) << keys[0];
    EXPECT_NE(first.out.find("INFO kernel artifact stored in the remote cache"), std::string::npos)
        << first.out;

    RunResult second = compile(b, server.url());
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(tool_runs(), 0) << "a remote hit ran a tool";
    EXPECT_TRUE(warnings(second.out).empty()) << second.out;
    EXPECT_NE(second.out.find("INFO remote kernel cache hit"), std::string::npos) << second.out;
    std::string report_a = report_lines(first.out), report_b = report_lines(second.out);
    EXPECT_TRUE(field(report_b, "object").starts_with(b.cache + "/")) << report_b;
    EXPECT_EQ(without_root(report_b, b.cache), without_root(report_a, a.cache));
    for (const char* file : {"kernel.gp", "kernel.o", "kernel.json"}) {
        fs::path in_a = fs::path(field(report_a, "object")).parent_path() / file;
        fs::path in_b = fs::path(field(report_b, "object")).parent_path() / file;
        EXPECT_EQ(read_file(in_b), read_file(in_a)) << file;
    }

    // From now on b's entry is an ordinary local entry: no remote needed.
    server.stop();
    RunResult third = compile(b, "");
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(report_lines(third.out), report_b);
    EXPECT_EQ(tool_runs(), 0);
}

TEST_F(RemoteKernelCache, ALocalHitNeverContactsTheRemote) {
    RedisServer server;
    Machine a = machine("a");
    ASSERT_EQ(compile(a, server.url()).status, 0);
    tool_runs();
    auto connections = [&] {
        std::smatch m;
        std::string info = server.cli({"INFO", "stats"});
        std::regex_search(info, m, std::regex("total_connections_received:(\\d+)"));
        return std::stoi(m[1].str());
    };
    int before = connections();
    RunResult hit = compile(a, server.url(), {{"ZOR_LOG", "debug"}});
    ASSERT_EQ(hit.status, 0) << hit.err;
    EXPECT_EQ(connections(), before + 1) << "only the INFO of this test may have connected";
    EXPECT_EQ(tool_runs(), 0);
    EXPECT_EQ(hit.out.find("remote"), std::string::npos) << hit.out;
}

TEST_F(RemoteKernelCache, ReadOnlyLooksUpButNeverStores) {
    RedisServer server;
    const std::map<std::string, std::optional<std::string>> read_only = {
        {"ZOR_KERNEL_CACHE_REMOTE_MODE", "read-only"}};
    RunResult miss = compile(machine("dev1"), server.url(), read_only);
    ASSERT_EQ(miss.status, 0) << miss.err;
    EXPECT_EQ(tool_runs(), 3);
    EXPECT_TRUE(server.keys().empty()) << "read-only stored an entry";

    ASSERT_EQ(compile(machine("ci"), server.url(), {{"ZOR_KERNEL_CACHE_REMOTE_MODE", "read-write"}})
                  .status,
              0);
    EXPECT_EQ(server.keys().size(), 1u);
    tool_runs();
    RunResult hit = compile(machine("dev2"), server.url(), read_only);
    ASSERT_EQ(hit.status, 0) << hit.err;
    EXPECT_EQ(tool_runs(), 0);
    EXPECT_EQ(report_lines(hit.out).find("object=" + machine("dev2").cache + "/"), 0u);
}

// The local key names the tools by path and modification time; the remote key by content, so
// two installations of one SDK share entries.
TEST_F(RemoteKernelCache, TwoMachinesWithTheirOwnSdkCopiesShareEntries) {
    RedisServer server;
    Machine a = machine("a"), b = machine("b");
    a.sdk = dir_ + "/opt/sdk-a";
    b.sdk = dir_ + "/home/u/sdk";
    for (const std::string& copy : {a.sdk, b.sdk}) {
        fs::create_directories(copy);
        fs::copy(kSdk + "/bin", copy + "/bin", fs::copy_options::recursive);
    }
    const auto day = std::chrono::hours(24);
    for (const char* tool : {"brinc", "brin-objdump"}) {
        fs::last_write_time(b.sdk + "/bin/" + tool, fs::file_time_type::clock::now() - day);
    }
    RunResult first = compile(a, server.url());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(tool_runs(), 3);
    RunResult second = compile(b, server.url());
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(tool_runs(), 0) << second.out;
    std::string object_a = field(report_lines(first.out), "object");
    std::string object_b = field(report_lines(second.out), "object");
    EXPECT_TRUE(object_b.starts_with(b.cache + "/")) << object_b;
    // Other tool identities, so another local key: b prints its own entry.
    EXPECT_NE(fs::path(object_a).parent_path().filename(),
              fs::path(object_b).parent_path().filename());
    EXPECT_EQ(field(report_lines(second.out), "sha256"), field(report_lines(first.out), "sha256"));

    // A tool whose contents differ is another remote key: no sharing.
    std::ofstream(b.sdk + "/bin/brinc", std::ios::app) << "# patched\n";
    RunResult patched = compile(b, server.url());
    ASSERT_EQ(patched.status, 0) << patched.err;
    EXPECT_EQ(tool_runs(), 3);
    EXPECT_EQ(server.keys().size(), 2u);
}

// The value planted under the entry's key, made from the good value. A value that fails a
// check is a miss with a warning: the compile runs the tools and prints what it always prints.
TEST_F(RemoteKernelCache, BadValuesAreIgnoredWithAWarning) {
    struct Case {
        std::string what;
        std::function<void(RedisServer&, const std::string& key, std::string good)> plant;
        std::string reason;
    };
    const Case cases[] = {
        {"truncated",
         [](RedisServer& s, const std::string& key, std::string good) {
             s.set(key, good.substr(0, good.size() - 100));
         },
         "cut short"},
        {"corrupted",
         [](RedisServer& s, const std::string& key, std::string good) {
             good[good.size() / 2] ^= 0x20;
             s.set(key, good);
         },
         "digest does not match"},
        {"wrong version",
         [](RedisServer& s, const std::string& key, std::string good) {
             good[8] = 2;
             s.set(key, good);
         },
         "entry format version 2, not 1"},
        {"not an entry",
         [](RedisServer& s, const std::string& key, std::string) { s.set(key, "hello"); },
         "not a kernel cache entry"},
        {"oversized",
         [](RedisServer& s, const std::string& key, std::string) {
             s.cli({"SETRANGE", key, std::to_string(32 << 20), "x"});
         },
         "over the limit of 33554432 bytes"},
        {"another key's entry",
         [](RedisServer& s, const std::string& key, std::string) {
             // the same value type, but stored for other flags
             auto keys = s.keys();
             for (const auto& k : keys) {
                 if (k != key) s.set(key, s.get(k));
             }
         },
         "stored for another key"},
        {"not a string",
         [](RedisServer& s, const std::string& key, std::string) {
             s.cli({"DEL", key});
             s.cli({"RPUSH", key, "a"});
         },
         "WRONGTYPE"},
    };
    std::string expected = baseline();
    RedisServer server;
    // The entry the cases compile, then one for other flags.
    ASSERT_EQ(compile(machine("fill"), server.url()).status, 0);
    ASSERT_EQ(server.keys().size(), 1u);
    const std::string key = server.keys()[0];
    ASSERT_EQ(compile(machine("fill"), server.url(), {}, kSaxpy, {"-g"}).status, 0);
    tool_runs();
    const std::string good = server.get(key);

    int n = 0;
    for (const Case& c : cases) {
        server.set(key, good);
        c.plant(server, key, good);
        Machine m = machine("m" + std::to_string(n++));
        RunResult r = compile(m, server.url());
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(without_root(report_lines(r.out), m.cache),
                  without_root(expected, machine("baseline").cache))
            << c.what;
        EXPECT_EQ(tool_runs(), 3) << c.what;
        SCOPED_TRACE(c.what);
        expect_one_warning(r.out, c.reason);
        // The good compile stored a good value over the bad one, whatever its type.
        EXPECT_EQ(server.cli({"TYPE", key}), "string\n");
        EXPECT_TRUE(server.get(key) == good) << "the bad value was not replaced";
    }
}

// Whatever the server does, the compile ends as a compile without a remote would, after a
// warning and at most a time-out.
TEST_F(RemoteKernelCache, AFailingServerCostsAWarningAndTheCompileGoesOn) {
    struct Case {
        std::string what;
        std::vector<std::string> config;
        std::function<std::string(RedisServer&)> remote;  // prepares the server, gives the URL
        std::string reason;
    };
    const Case cases[] = {
        {"down",
         {},
         [](RedisServer& s) {
             s.stop();
             return s.url();
         },
         "operation=connect"},
        {"refusing the password",
         {"--requirepass", "right"},
         [](RedisServer& s) { return "redis://:wrong@127.0.0.1:" + std::to_string(s.port()); },
         "authentication refused"},
        {"refusing the user",
         {"--user", "alice", "on", ">right", "~*", "+@all"},
         [](RedisServer& s) { return "redis://bob:right@127.0.0.1:" + std::to_string(s.port()); },
         "authentication refused"},
        {"a database it does not have",
         {},
         [](RedisServer& s) { return s.url() + "/99"; },
         "database 99 refused"},
        {"stopped (answers nothing)",
         {},
         [](RedisServer& s) {
             s.pause();
             return s.url();
         },
         "no answer within 2000 ms"},
    };
    std::string expected = baseline();
    int n = 0;
    for (const Case& c : cases) {
        RedisServer server(c.config);
        std::string url = c.remote(server);
        Machine m = machine("m" + std::to_string(n++));
        auto start = std::chrono::steady_clock::now();
        RunResult r = compile(m, url);
        auto took = std::chrono::steady_clock::now() - start;
        server.resume();
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(without_root(report_lines(r.out), m.cache),
                  without_root(expected, machine("baseline").cache))
            << c.what;
        EXPECT_EQ(tool_runs(), 3) << c.what;
        SCOPED_TRACE(c.what);
        // One failure, then the remote is left alone: no second time-out for the store.
        expect_one_warning(r.out, c.reason);
        EXPECT_LT(took, std::chrono::seconds(20)) << c.what;
    }
}

// The server goes away while brinc runs: the lookup was answered, the store finds the
// connection gone.
TEST_F(RemoteKernelCache, AServerStoppedMidRunFailsOnlyTheStore) {
    std::string expected = baseline();
    RedisServer server;
    std::string hold = dir_ + "/hold";
    fs::create_directories(hold);
    Machine m = machine("m");
    RunResult r;
    std::thread compiling([&] {
        r = compile(m, server.url(), {{"BRINDLE_STANDIN_HOLD", "brinc:" + hold}});
    });
    for (int i = 0; i < 600 && !fs::exists(hold + "/held"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    server.stop();
    std::ofstream(hold + "/release").put('\n');
    compiling.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_root(report_lines(r.out), m.cache),
              without_root(expected, machine("baseline").cache));
    EXPECT_NE(r.out.find("INFO remote kernel cache miss"), std::string::npos) << r.out;
    expect_one_warning(r.out, "operation=store");
}

// A server that closes the connection while a large value is still being written: the write
// fails with EPIPE; SIGPIPE must not end the process.
TEST_F(RemoteKernelCache, AServerClosingDuringALargeStoreDoesNotKillTheCompile) {
    RedisServer server({"--proto-max-bulk-len", "1mb"});
    std::string source = dir_ + "/big.kc";
    std::string text = "// @define big\n";
    while (text.size() < (6u << 20)) text += "    acc = acc * 31 + data[i]; /* filler */\n";
    write_file(source, text);
    RunResult r = compile(machine("m"), server.url(), {}, source);
    ASSERT_EQ(r.status, 0) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(field(report_lines(r.out), "defined"), "big");
    expect_one_warning(r.out, "operation=store");
}

TEST_F(RemoteKernelCache, UnusableSettingsFailTheCompileBeforeAnyToolRuns) {
    struct Case {
        std::map<std::string, std::optional<std::string>> env;
        std::string error;
    };
    const std::string address_error =
        "Error: configuration error: ZOR_KERNEL_CACHE_REMOTE is not a usable "
        "redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] address: ";
    const Case cases[] = {
        {{{"ZOR_KERNEL_CACHE_REMOTE", "rediss://127.0.0.1:6380"}}, address_error + "rediss://"},
        {{{"ZOR_KERNEL_CACHE_REMOTE", "http://127.0.0.1"}},
         address_error + "the address does not begin with redis://\n"},
        {{{"ZOR_KERNEL_CACHE_REMOTE", ""}},
         address_error + "the address does not begin with redis://\n"},
        {{{"ZOR_KERNEL_CACHE_REMOTE", "redis://127.0.0.1:0"}},
         address_error + "the port is not a number from 1 to 65535\n"},
        {{{"ZOR_KERNEL_CACHE_REMOTE", "redis://"}}, address_error + "the host is missing\n"},
        {{{"ZOR_KERNEL_CACHE_REMOTE", "redis://127.0.0.1"},
          {"ZOR_KERNEL_CACHE_REMOTE_MODE", "write"}},
         "Error: configuration error: ZOR_KERNEL_CACHE_REMOTE_MODE is \"write\"; it must be "
         "read-write or read-only\n"},
    };
    // Whatever the local cache holds: a warm entry does not hide the mistake.
    Machine m = machine("m");
    ASSERT_EQ(compile(m, "").status, 0);
    tool_runs();
    for (const Case& c : cases) {
        RunResult r = compile(m, "", c.env);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
        EXPECT_EQ(report_lines(r.out), "");
        EXPECT_EQ(tool_runs(), 0);
    }
    // Without the address, the mode is not looked at.
    RunResult unset = compile(m, "", {{"ZOR_KERNEL_CACHE_REMOTE_MODE", "write"}});
    EXPECT_EQ(unset.status, 0) << unset.err;
}

TEST_F(RemoteKernelCache, NoLineEverHoldsThePassword) {
    const std::string password = "pw-Zq81-secret";
    RedisServer server({"--user", "alice", "on", ">" + password, "~*", "+@all"});
    server.auth_user = "alice";
    server.auth_password = password;
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::string good = "redis://alice:" + password + "@" + host;
    const std::string shown = "remote=redis://alice@" + host + "/0 ";
    struct Run {
        std::string remote;
        std::map<std::string, std::optional<std::string>> env;
        std::string shown;  // how the address appears in log lines, if it does
    };
    const Run runs[] = {
        {good, {{"ZOR_LOG", "debug"}}, shown},  // miss and store
        {good, {{"ZOR_LOG", "debug"}, {"ZOR_LOG_FORMAT", "json"}}, "redis://alice@" + host + "/0"},
        {"redis://alice:x" + password + "@" + host, {}, shown},  // refused
        {"redis://:" + password + "@" + host, {}, "remote=redis://" + host + "/0 "},
        {"redis://alice:" + password + "@" + host + "/notadb", {}, ""},  // unparsable
        {"redis://alice:" + password + "@127.0.0.1:" + password, {}, ""},
        {"rediss://alice:" + password + "@" + host, {}, ""},
    };
    int n = 0, hits = 0;
    for (const Run& run : runs) {
        RunResult r = compile(machine("m" + std::to_string(n++)), run.remote, run.env);
        EXPECT_EQ(r.out.find(password), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(password), std::string::npos) << r.err;
        if (r.out.find("remote kernel cache hit") != std::string::npos) ++hits;
        if (!run.shown.empty()) {
            EXPECT_NE(r.out.find(run.shown), std::string::npos) << r.out;
        }
    }
    EXPECT_EQ(hits, 1) << "the user and password did not log in";
}

// An SDK whose bin/ holds launchers that call the real tools in libexec/, as installed SDKs
// often do; `vendor` is written into the compiled kernel, so two such SDKs that differ only
// in libexec/ compile differently. The launchers record the environment they were given.
std::string launcher_sdk(const std::string& root, const std::string& vendor,
                         const std::string& env_log) {
    fs::create_directories(root + "/bin");
    fs::copy(kSdk + "/bin", root + "/libexec", fs::copy_options::recursive);
    shell("sed -i 's/^  printf .BRINC-GP 1.ntarget %s.n. .\\$target.$/&; printf \"flag " + vendor +
          "\\\\n\"/' " + root + "/libexec/brinc");
    for (const char* tool : {"brinc", "brin-objdump"}) {
        write_file(root + "/bin/" + tool, "#!/bin/sh\nenv > " + env_log +
                                              "\nexec \"$(dirname \"$0\")/../libexec/" + tool +
                                              "\" \"$@\"\n");
        fs::permissions(root + "/bin/" + tool, fs::perms::owner_all);
    }
    return root;
}

// Two SDKs with the same launchers in bin/ but other compilers behind them: each machine
// compiles its own object; neither takes the other's from the remote.
TEST_F(RemoteKernelCache, SdksThatDifferOnlyOutsideBinDoNotShareEntries) {
    RedisServer server;
    Machine a = machine("a"), b = machine("b");
    a.sdk = launcher_sdk(dir_ + "/sdk-a", "vendor-a", dir_ + "/env");
    b.sdk = launcher_sdk(dir_ + "/sdk-b", "vendor-b", dir_ + "/env");
    ASSERT_EQ(read_file(a.sdk + "/bin/brinc"), read_file(b.sdk + "/bin/brinc"));
    ASSERT_NE(read_file(a.sdk + "/libexec/brinc"), read_file(b.sdk + "/libexec/brinc"));

    RunResult first = compile(a, server.url());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(tool_runs(), 3);
    RunResult second = compile(b, server.url());
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(tool_runs(), 3) << "b took a's object\n" << second.out;
    EXPECT_EQ(server.keys().size(), 2u);
    Machine b_alone = machine("b-alone");
    b_alone.sdk = b.sdk;
    RunResult alone = compile(b_alone, "");
    ASSERT_EQ(alone.status, 0) << alone.err;
    tool_runs();
    EXPECT_EQ(field(report_lines(second.out), "sha256"), field(report_lines(alone.out), "sha256"));
    EXPECT_NE(field(report_lines(second.out), "sha256"), field(report_lines(first.out), "sha256"));

    // The same SDK installed elsewhere still shares.
    Machine c = machine("c");
    c.sdk = dir_ + "/elsewhere/sdk-a";
    fs::create_directories(dir_ + "/elsewhere");
    fs::copy(a.sdk, c.sdk, fs::copy_options::recursive);
    RunResult third = compile(c, server.url());
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(tool_runs(), 0) << third.out;
    EXPECT_EQ(field(report_lines(third.out), "sha256"), field(report_lines(first.out), "sha256"));
}

TEST_F(RemoteKernelCache, TheToolsNeverSeeTheRemoteSettings) {
    RedisServer server;
    Machine m = machine("m");
    m.sdk = launcher_sdk(dir_ + "/sdk", "vendor", dir_ + "/env");
    RunResult r = compile(m, server.url() + "/0",
                          {{"ZOR_KERNEL_CACHE_REMOTE_MODE", "read-write"},
                           {"ZOR_KERNEL_CACHE_REMOTE_NAMESPACE", "team"}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string env = read_file(dir_ + "/env");
    EXPECT_EQ(env.find("ZOR_KERNEL_CACHE_REMOTE"), std::string::npos) << env;
    EXPECT_NE(env.find("ZOR_KERNEL_CACHE=" + m.cache), std::string::npos) << env;
}

// A team that includes headers the key cannot see partitions its entries by a namespace.
TEST_F(RemoteKernelCache, ANamespacePartitionsTheEntries) {
    RedisServer server;
    const auto in = [](const char* name_space) {
        return std::map<std::string, std::optional<std::string>>{
            {"ZOR_KERNEL_CACHE_REMOTE_NAMESPACE", name_space}};
    };
    ASSERT_EQ(compile(machine("a"), server.url(), in("headers-r1")).status, 0);
    EXPECT_EQ(tool_runs(), 3);
    ASSERT_EQ(compile(machine("b"), server.url(), in("headers-r2")).status, 0);
    EXPECT_EQ(tool_runs(), 3) << "another namespace shared an entry";
    ASSERT_EQ(compile(machine("c"), server.url()).status, 0);
    EXPECT_EQ(tool_runs(), 3) << "no namespace shared an entry";
    ASSERT_EQ(compile(machine("d"), server.url(), in("headers-r1")).status, 0);
    EXPECT_EQ(tool_runs(), 0);
    EXPECT_EQ(server.keys().size(), 3u);
}

// The three files of a stored value, by the entry layout.
std::map<std::string, std::string> value_files(const std::string& value) {
    std::map<std::string, std::string> files;
    std::size_t at = 8 + 4 + 32 + 4;
    auto le = [&](std::size_t bytes) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            v |= std::uint64_t{static_cast<unsigned char>(value.at(at + i))} << (8 * i);
        }
        at += bytes;
        return v;
    };
    for (int i = 0; i < 3; ++i) {
        std::size_t name_size = le(2);
        std::string name = value.substr(at, name_size);
        at += name_size;
        std::size_t size = le(8);
        files[name] = value.substr(at, size);
        at += size;
    }
    return files;
}

// kernel.json and kernel.o both name the kernel.gp they were made from (the stand-in's
// metadata holds its SHA-256, its object's code is that digest).
void expect_one_compile(const std::string& gp, const std::string& object,
                        const std::string& metadata) {
    const Sha256Digest digest = *sha256(gp);
    EXPECT_NE(metadata.find("\"kernel_sha256\": \"" + to_hex(digest) + "\""), std::string::npos)
        << metadata;
    const std::string raw(reinterpret_cast<const char*>(digest.data()), digest.size());
    EXPECT_NE(object.find(raw), std::string::npos) << "kernel.o is another kernel.gp's";
}

// With a compiler whose output differs each run, two compiles of one key on one machine (one
// held half-way) leave one entry and store one value, each made by a single compile.
TEST_F(RemoteKernelCache, WhatIsStoredIsWhatOneCompileMade) {
    RedisServer server;
    Machine m = machine("m");
    m.sdk = dir_ + "/sdk";
    fs::create_directories(m.sdk);
    fs::copy(kSdk + "/bin", m.sdk + "/bin", fs::copy_options::recursive);
    // Not reproducible: every run compiles a different kernel.gp.
    shell(
        "sed -i 's/^  printf .BRINC-GP 1.ntarget %s.n. .\\$target.$/&; printf \"flag "
        "nonce-%s\\\\n\" "
        "\"$$-$RANDOM\"/' " +
        m.sdk + "/bin/brinc");
    std::string hold = dir_ + "/hold";
    fs::create_directories(hold);
    RunResult first, second;
    std::thread held([&] {
        first = compile(m, server.url(), {{"BRINDLE_STANDIN_HOLD", "metadata:" + hold}});
    });
    for (int i = 0; i < 600 && !fs::exists(hold + "/held"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::thread other([&] { second = compile(m, server.url()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::ofstream(hold + "/release").put('\n');
    held.join();
    other.join();
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(report_lines(first.out), report_lines(second.out));

    auto keys = server.keys();
    ASSERT_EQ(keys.size(), 1u);
    auto stored = value_files(server.get(keys[0]));
    expect_one_compile(stored["kernel.gp"], stored["kernel.o"], stored["kernel.json"]);
    fs::path entry = fs::path(field(report_lines(first.out), "object")).parent_path();
    expect_one_compile(read_file(entry / "kernel.gp"), read_file(entry / "kernel.o"),
                       read_file(entry / "kernel.json"));
    EXPECT_EQ(stored["kernel.o"], read_file(entry / "kernel.o"));
}

// A value over the limit is found from the files' sizes, before anything is read for it.
TEST_F(RemoteKernelCache, AnEntryOverTheLimitIsNotStored) {
    RedisServer server;
    std::string source = dir_ + "/huge.kc";
    std::string text = "// @define huge\n";
    while (text.size() < (33u << 20)) text += std::string(1023, 'x') + "\n";
    write_file(source, text);
    RunResult r = compile(machine("m"), server.url(), {}, source);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_one_warning(r.out, "over the limit of 33554432 bytes");
    EXPECT_NE(r.out.find("WARN kernel artifact not stored in the remote cache"), std::string::npos);
    EXPECT_TRUE(server.keys().empty());
}

// Fault cases only a stand-in server shows; each costs a warning and little time. Their wall
// times are printed for the record.
class RemoteFaults : public RemoteKernelCache {
  protected:
    RunResult timed(const std::string& what, const Machine& m, const std::string& url) {
        auto start = std::chrono::steady_clock::now();
        RunResult r = compile(m, url);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        std::cout << "[ wall time ] " << what << ": " << took.count() << " ms\n";
        last_ = took;
        return r;
    }
    std::chrono::milliseconds last_{};
};

TEST_F(RemoteFaults, AnArrayAnnouncedOnStrlen) {
    FakeRedis server({.hook = [](const std::vector<std::string>& command) {
        if (command[0] != "STRLEN") return std::optional<FakeReply>();
        return std::optional(FakeReply{"*2147483647\r\n"});
    }});
    RunResult r = timed("array of 2^31-1 announced on STRLEN", machine("m"), server.url());
    ASSERT_EQ(r.status, 0) << r.err;
    expect_one_warning(r.out, "reason=the server answered with an array");
    EXPECT_LT(last_, std::chrono::seconds(8)) << "an allocation for the array was freed";
}

TEST_F(RemoteFaults, AnEchoedPasswordOfAnyKind) {
    const std::string passwords[] = {"back\\slash",     "new\nline",
                                     "a\ttab",          std::string("nul\0byte", 8),
                                     "latin1 \xe9\xff", std::string(250, 'p')};
    int n = 0;
    for (const std::string& password : passwords) {
        FakeRedis server({.hook = [](const std::vector<std::string>& command) {
            if (command[0] != "AUTH") return std::optional<FakeReply>();
            return std::optional(FakeReply{"-ERR invalid password '" + command.back() + "'\r\n"});
        }});
        std::ostringstream encoded;
        for (unsigned char c : password) {
            encoded << '%' << std::hex << std::setw(2) << std::setfill('0') << int{c};
        }
        std::string url =
            "redis://:" + encoded.str() + "@127.0.0.1:" + std::to_string(server.port());
        RunResult r =
            timed("password echoed by AUTH (" + text::escaped(password.substr(0, 12)) + ")",
                  machine("m" + std::to_string(n++)), url);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_one_warning(r.out, "reason=authentication refused: ");
        for (const std::string& shown : {password, text::escaped(password)}) {
            EXPECT_EQ(r.out.find(shown), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(shown), std::string::npos) << r.err;
        }
        ASSERT_FALSE(server.commands().empty());
        EXPECT_EQ(server.commands()[0].back(), password) << "the password was not sent as it is";
    }
}

// A real server with an idle time-out of one second closes the look-up's connection while
// brinc runs; the store opens another.
TEST_F(RemoteFaults, TheServerClosedTheIdleConnectionBeforeTheStore) {
    RedisServer server({"--timeout", "1"});
    std::string hold = dir_ + "/hold";
    fs::create_directories(hold);
    RunResult r;
    std::thread releaser([&] {
        for (int i = 0; i < 600 && !fs::exists(hold + "/held"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        std::ofstream(hold + "/release").put('\n');
    });
    Machine m = machine("m");
    auto start = std::chrono::steady_clock::now();
    r = compile(m, server.url(), {{"BRINDLE_STANDIN_HOLD", "brinc:" + hold}});
    auto took = std::chrono::steady_clock::now() - start;
    releaser.join();
    std::cout << "[ wall time ] idle connection closed before the store (2.5 s hold): "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(warnings(r.out).empty()) << r.out;
    EXPECT_NE(r.out.find("INFO kernel artifact stored in the remote cache"), std::string::npos)
        << r.out;
    EXPECT_EQ(server.keys().size(), 1u);
}

// Every answer after 1.9 s, each within the 2 s command time-out: the compile's remote work
// ends at its 3 s budget, with one warning.
TEST_F(RemoteFaults, AServerThatAnswersEveryCommandSlowly) {
    FakeRedis server({.hook = [](const std::vector<std::string>& command) {
        std::optional<FakeReply> reply;
        if (command[0] == "STRLEN") reply = FakeReply{":0\r\n", std::chrono::milliseconds(1900)};
        if (command[0] == "SET") reply = FakeReply{"+OK\r\n", std::chrono::milliseconds(1900)};
        return reply;
    }});
    Machine quick = machine("quick");
    RunResult baseline = timed("the same compile without a remote", quick, "");
    const auto alone = last_;
    RunResult r = timed("every command answered after 1.9 s", machine("m"), server.url());
    ASSERT_EQ(r.status, 0) << r.err;
    expect_one_warning(r.out, "the remote's time budget of 3000 ms for this compile ran out");
    EXPECT_LT(last_ - alone, std::chrono::milliseconds(5000));
    EXPECT_EQ(report_lines(baseline.out).empty(), false);
}

}  // namespace
}  // namespace zor::testing
