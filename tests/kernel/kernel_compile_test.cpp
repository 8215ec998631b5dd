// kernel-compile run as a user runs it, against the stand-in SDK: the report lines, the cache
// on disk, failures, and compiles of one key that overlap.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/run_cli.h"

namespace zor::testing {
namespace {

namespace fs = std::filesystem;

const std::string kSdk = std::string(ZOR_SOURCE_DIR) + "/examples/sdk";
const std::string kSaxpy = kSdk + "/kernels/saxpy.c";

class KernelCompile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = temp_dir();
        cache_ = dir_ + "/cache";
        tool_log_ = dir_ + "/tools.log";
    }

    // kernel-compile SOURCE --sdk SDK [extra...] with a private cache and invocation log.
    RunResult compile(const std::string& source, std::vector<std::string> extra = {},
                      RunOptions options = {}) {
        std::vector<std::string> args{"kernel-compile", source, "--sdk", kSdk};
        args.insert(args.end(), extra.begin(), extra.end());
        options.env.try_emplace("ZOR_KERNEL_CACHE", cache_);
        options.env.try_emplace("BRINDLE_STANDIN_LOG", tool_log_);
        return run_cli(args, options);
    }

    // Tool invocations since the last call.
    std::vector<std::string> tool_runs() {
        std::vector<std::string> lines;
        if (!fs::exists(tool_log_)) return lines;
        std::istringstream in(read_file(tool_log_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        fs::remove(tool_log_);
        return lines;
    }

    static std::set<std::string> files_in(const fs::path& dir) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
        return names;
    }

    // The value of `name=` in the report.
    static std::string field(const std::string& report, const std::string& name) {
        std::smatch m;
        std::regex line("(?:^|\n)" + name + "=([^\n]*)");
        return std::regex_search(report, m, line) ? m[1].str() : "<missing " + name + ">";
    }

    std::string dir_, cache_, tool_log_;
};

TEST_F(KernelCompile, MissThenHitPrintTheSameFiveLines) {
    RunResult first = compile(kSaxpy, {"--", "-g"});
    ASSERT_EQ(first.status, 0) << first.err;
    std::string report = report_lines(first.out);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        report, m,
        std::regex("object=" + cache_ + "/([0-9a-f]{64})/kernel\\.o\n" + "metadata=" + cache_ +
                   "/\\1/kernel\\.json\n" + "sha256=([0-9a-f]{64})\n" +
                   "defined=saxpy\nrelocations=\\[4, 7\\]\n")))
        << report;
    std::string object = field(report, "object");
    EXPECT_EQ(m[2].str(), shell("sha256sum " + object + " | cut -c1-64").substr(0, 64));
    EXPECT_EQ(files_in(fs::path(object).parent_path()),
              (std::set<std::string>{"kernel.gp", "kernel.o", "kernel.json"}));
    auto runs = tool_runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_TRUE(runs[0].starts_with("brinc --target zor21 -O2 -g " + kSaxpy + " -o ")) << runs[0];

    RunResult second = compile(kSaxpy, {"--", "-g"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(report_lines(second.out), report);
    EXPECT_TRUE(tool_runs().empty()) << "a cache hit ran a tool";
    EXPECT_EQ(second.err, "");
}

TEST_F(KernelCompile, SymbolsAndRelocationsAsPrinted) {
    struct Case {
        std::string annotations;
        std::string tail;
    };
    const Case cases[] = {
        {"", "defined=\nrelocations=[]\n"},
        {"// @needs memcpy\n", "defined=\nrelocations=[]\n"},
        {"// @define b\n// @define A\n// @local a\n// @reloc 9\n// @reloc 2\n// @reloc 9\n",
         "defined=A,a,b\nrelocations=[2, 9]\n"},
        {"// @define only\n// @reloc 255\n", "defined=only\nrelocations=[255]\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string source = dir_ + "/k" + std::to_string(n++) + ".kc";
        write_file(source, c.annotations + "void k(void) {}\n");
        RunResult r = compile(source);
        ASSERT_EQ(r.status, 0) << c.annotations << r.err;
        std::string report = report_lines(r.out);
        EXPECT_TRUE(report.ends_with(c.tail)) << report;
    }
}

TEST_F(KernelCompile, NameAndSourceLocationDoNotChangeTheEntry) {
    write_file(dir_ + "/a/first.kc", read_file(kSaxpy));
    write_file(dir_ + "/b/second", read_file(kSaxpy));
    RunResult first = compile(dir_ + "/a/first.kc");
    ASSERT_EQ(first.status, 0) << first.err;
    tool_runs();
    const std::vector<std::vector<std::string>> others = {
        {dir_ + "/b/second"},
        {dir_ + "/a/first.kc", "--name", "renamed"},
        {kSaxpy, "--name", "x"},
    };
    for (const auto& other : others) {
        RunResult r = compile(other[0], {other.begin() + 1, other.end()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(report_lines(r.out), report_lines(first.out)) << other[0];
        EXPECT_TRUE(tool_runs().empty()) << other[0];
    }
}

TEST_F(KernelCompile, KernelNameInTheLogComesFromNameOrTheFileStem) {
    struct Case {
        std::string file;
        std::vector<std::string> extra;
        std::string name;
    };
    const Case cases[] = {
        {"saxpy.c", {}, "saxpy"},
        {"kernel", {}, "kernel"},
        {"a.b.c", {}, "a.b"},
        {".hidden", {}, ".hidden"},
        {"bad\xff\xfe.c", {}, "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"half\xE2\x82.c", {}, "half\xEF\xBF\xBD"},
        {"saxpy.c", {"--name", "given"}, "given"},
    };
    for (const Case& c : cases) {
        std::string source = dir_ + "/" + c.file;
        write_file(source, read_file(kSaxpy));
        RunResult r = compile(source, c.extra, {.env = {{"ZOR_LOG", "debug"}}});
        ASSERT_EQ(r.status, 0) << r.err;
        // A miss logs "compiling kernel ... name=N target=zor21", a hit "... name=N" last.
        bool logged = r.out.find(" name=" + c.name + " target=") != std::string::npos ||
                      r.out.find(" name=" + c.name + "\n") != std::string::npos;
        EXPECT_TRUE(logged) << c.file << "\n" << r.out;
    }
}

TEST_F(KernelCompile, ToolFailuresEndTheRunWithTheStatusDescription) {
    struct Case {
        std::string fail;
        std::vector<std::string> flags;
        std::string error;
        std::set<std::string> left;
    };
    const Case cases[] = {
        {"brinc=exit:2", {}, "Error: tool failed: brinc exited with exit status: 2\n", {}},
        {"extract=signal:KILL",
         {"--", "-O3"},
         "Error: tool failed: brin-objdump extract exited with signal: 9 (SIGKILL)\n",
         {}},
        // The files are put in place together, once every tool succeeded.
        {"metadata=exit:7",
         {"--", "-g"},
         "Error: tool failed: brin-objdump metadata exited with exit status: 7\n",
         {}},
    };
    for (const Case& c : cases) {
        RunResult r = compile(kSaxpy, c.flags, {.env = {{"BRINDLE_STANDIN_FAIL", c.fail}}});
        EXPECT_EQ(r.status, 1) << c.fail;
        EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
        EXPECT_EQ(report_lines(r.out), "") << c.fail;
        fs::path entry = *fs::directory_iterator(cache_);
        EXPECT_EQ(files_in(entry), c.left) << c.fail;
        tool_runs();

        // The partial entry is not taken as cached: the next run builds it whole.
        RunResult again = compile(kSaxpy, c.flags);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(tool_runs().size(), 3u) << c.fail;
        EXPECT_EQ(files_in(entry), (std::set<std::string>{"kernel.gp", "kernel.o", "kernel.json"}));
        fs::remove_all(cache_);
    }
}

TEST_F(KernelCompile, BrincDiagnosticsReachTheUser) {
    std::string source = dir_ + "/broken.kc";
    write_file(source, "// @error expected ';' before '}'\n");
    RunResult r = compile(source);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, source + ":1:// error: expected ';' before '}'\n" +
                         "Error: tool failed: brinc exited with exit status: 1\n");
}

TEST_F(KernelCompile, MissingSdkFailsBeforeTheCacheIsTouched) {
    RunResult r = run_cli({"kernel-compile", kSaxpy, "--sdk", dir_ + "/no-sdk"},
                          {.env = {{"ZOR_KERNEL_CACHE", cache_}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: I/O error: No such file or directory\n\nCaused by:\n"
              "    No such file or directory\n");
    EXPECT_FALSE(fs::exists(cache_));
}

TEST_F(KernelCompile, SdkFromTheEnvironment) {
    RunResult r = run_cli({"kernel-compile", kSaxpy},
                          {.env = {{"ZOR_KERNEL_CACHE", cache_}, {"BRINDLE_SDK_ENABLED", kSdk}}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(field(report_lines(r.out), "defined"), "saxpy");
}

TEST_F(KernelCompile, CacheRootPrecedence) {
    struct Case {
        std::map<std::string, std::optional<std::string>> env;
        std::string root;  // relative to dir_
    };
    const std::nullopt_t unset = std::nullopt;
    const Case cases[] = {
        {{{"ZOR_KERNEL_CACHE", dir_ + "/z"},
          {"XDG_CACHE_HOME", dir_ + "/x"},
          {"HOME", dir_ + "/h"}},
         "z"},
        {{{"ZOR_KERNEL_CACHE", unset}, {"XDG_CACHE_HOME", dir_ + "/x"}, {"HOME", dir_ + "/h"}},
         "x/zor-stack/kernels"},
        {{{"ZOR_KERNEL_CACHE", unset}, {"XDG_CACHE_HOME", unset}, {"HOME", dir_ + "/h"}},
         "h/.cache/zor-stack/kernels"},
        {{{"ZOR_KERNEL_CACHE", unset},
          {"XDG_CACHE_HOME", unset},
          {"HOME", unset},
          {"TMPDIR", dir_ + "/t"}},
         "t/zor-stack-kernels"},
    };
    for (const Case& c : cases) {
        RunResult r = run_cli({"kernel-compile", kSaxpy, "--sdk", kSdk}, {.env = c.env});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string object = field(report_lines(r.out), "object");
        EXPECT_TRUE(object.starts_with(dir_ + "/" + c.root + "/")) << object;
        EXPECT_TRUE(fs::is_regular_file(object)) << object;
    }
}

TEST_F(KernelCompile, EmptyCacheVariablePutsEntriesInTheWorkingDirectory) {
    RunResult r = run_cli({"kernel-compile", kSaxpy, "--sdk", kSdk},
                          {.env = {{"ZOR_KERNEL_CACHE", ""}}, .cwd = dir_});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string report = report_lines(r.out);
    EXPECT_TRUE(std::regex_search(report, std::regex("^object=[0-9a-f]{64}/kernel\\.o\n")))
        << report;
    EXPECT_TRUE(fs::is_regular_file(dir_ + "/" + field(report, "object")));
}

// One compile is held half-way through writing kernel.json while a second compile of the same
// key starts: the second waits for the first instead of running the tools again, and nothing
// that looks finished shows in the entry before all three files are.
TEST_F(KernelCompile, ASecondCompileOfOneKeyWaitsForTheFirstAndNeverSeesAPartialEntry) {
    std::string hold = dir_ + "/hold";
    fs::create_directories(hold);
    RunResult held, second;
    std::thread first([&] {
        held = compile(kSaxpy, {}, {.env = {{"BRINDLE_STANDIN_HOLD", "metadata:" + hold}}});
    });
    for (int i = 0; i < 600 && !fs::exists(hold + "/held"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(hold + "/held")) << "the first compile never reached metadata";
    fs::path entry = *fs::directory_iterator(cache_);
    for (const std::string& name : files_in(entry)) {
        EXPECT_TRUE(name.starts_with(".zor-")) << name << " is visible before the entry is whole";
    }

    std::thread waiting([&] { second = compile(kSaxpy); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::ofstream(hold + "/release").put('\n');
    first.join();
    waiting.join();

    ASSERT_EQ(held.status, 0) << held.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(report_lines(held.out), report_lines(second.out));
    EXPECT_EQ(tool_runs().size(), 3u) << "the waiting compile ran a tool";
    EXPECT_EQ(files_in(entry), (std::set<std::string>{"kernel.gp", "kernel.o", "kernel.json"}));
    EXPECT_TRUE(read_file(entry / "kernel.json").ends_with("}\n"));
}

// Eight cold compiles of one source at once on one machine: one runs the tools, the others
// wait for its entry.
TEST_F(KernelCompile, SimultaneousCompilesAllSucceedWithOneEntry) {
    constexpr int kRuns = 8;
    std::vector<RunResult> results(kRuns);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i) {
        threads.emplace_back([&, i] { results[i] = compile(kSaxpy, {"--", "-DWIDTH=8"}); });
    }
    for (auto& t : threads) t.join();
    for (const RunResult& r : results) {
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(report_lines(r.out), report_lines(results[0].out));
    }
    ASSERT_EQ(std::distance(fs::directory_iterator(cache_), fs::directory_iterator()), 1);
    fs::path entry = *fs::directory_iterator(cache_);
    EXPECT_EQ(files_in(entry), (std::set<std::string>{"kernel.gp", "kernel.o", "kernel.json"}));
    EXPECT_EQ(tool_runs().size(), 3u) << "the tools ran more than once";
    RunResult after = compile(kSaxpy, {"--", "-DWIDTH=8"});
    ASSERT_EQ(after.status, 0);
    EXPECT_EQ(report_lines(after.out), report_lines(results[0].out));
    EXPECT_TRUE(tool_runs().empty());
}

}  // namespace
}  // namespace zor::testing
