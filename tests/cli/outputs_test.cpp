// Where the commands' output files go, end to end: an output that is one of the inputs is
// refused before anything is written; our own standard output, however it is spelled, is
// written where it stands, with the log and the report line kept out of the data; an
// interrupted export leaves neither a temporary nor a changed file; a temporary a killed run
// left is swept by the next command writing beside it.

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "package/profile.capnp.h"
#include "tests/support/run_cli.h"
#include "tests/support/trace_model.h"
#include "tests/support/yaml_object.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using zor::testing::read_file;
using zor::testing::run_cli;
using zor::testing::run_program;
using zor::testing::RunResult;
using zor::testing::write_file;

const std::string kProfile = std::string(ZOR_BINARY_DIR) + "/examples/example.profile";

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

bool holds_temporary(const std::string& dir) {
    for (const auto& name : entries(dir)) {
        if (name.starts_with(".zor-")) return true;
    }
    return false;
}

// A shell command line in `dir`, zor-cli as "$ZOR_CLI".
RunResult run_shell(const std::string& line, const std::string& dir) {
    return run_program("/bin/sh", {"-c", line},
                       {.env = {{"ZOR_CLI", zor::testing::cli_path()}}, .cwd = dir});
}

std::string quoted(const std::string& arg) {
    return "'" + arg + "'";
}

std::string words(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) line += " " + quoted(a);
    return line;
}

// An object with one global symbol to enter at.
std::string object(const std::string& dir) {
    const std::string path = dir + "/main.o";
    write_file(path, zor::testing::meridian_object(
                         "Sections:\n"
                         "  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR "
                         "], Content: \"0000000000000000\" }\n"
                         "Symbols:\n"
                         "  - { Name: main, Section: .text, Binding: STB_GLOBAL }\n"));
    return path;
}

// A command that reads `input` and writes to `output`: each of the commands with outputs.
struct Command {
    const char* name;
    std::vector<std::string> (*args)(const std::string& dir, const std::string& output);
};

const Command kWriters[] = {
    {"profile-export",
     [](const std::string&, const std::string& out) -> std::vector<std::string> {
         return {"profile-export", kProfile, "-o", out};
     }},
    {"profile-export perfetto",
     [](const std::string&, const std::string& out) -> std::vector<std::string> {
         return {"profile-export", kProfile, "-o", out, "--format", "perfetto"};
     }},
    {"profile-render",
     [](const std::string&, const std::string& out) -> std::vector<std::string> {
         return {"profile-render", kProfile, "-o", out};
     }},
    {"object-link",
     [](const std::string& dir, const std::string& out) -> std::vector<std::string> {
         return {"object-link", object(dir), "-o", out, "--entry", "main"};
     }},
};

// Every spelling of our own standard output: the data follows what the shell wrote before it,
// in a log that standard output appends to, byte for byte what the same command writes into a
// file; the log lines go to standard error.
TEST(CommandOutputs, OurStandardOutputIsWrittenWhereItStands) {
    for (const auto& command : kWriters) {
        const std::string dir = zor::testing::temp_dir();
        auto plain = run_cli(command.args(dir, dir + "/plain"));
        ASSERT_EQ(plain.status, 0) << plain.err;
        const std::string expected = read_file(dir + "/plain");
        for (const char* spelling : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "-"}) {
            SCOPED_TRACE(std::string(command.name) + " -o " + spelling);
            write_file(dir + "/existing.log", "old line\n");
            auto r = run_shell("{ echo header; \"$ZOR_CLI\"" + words(command.args(dir, spelling)) +
                                   "; } >> existing.log",
                               dir);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(dir + "/existing.log"), "old line\nheader\n" + expected);
            EXPECT_NE(r.err.find("INFO command completed"), std::string::npos) << r.err;
            EXPECT_EQ(zor::testing::report_lines(r.err), "");
            // "-" is standard output, not a file of that name; nothing went through a temporary.
            EXPECT_FALSE(stdfs::exists(dir + "/-"));
            EXPECT_FALSE(holds_temporary(dir));
        }
        stdfs::remove(dir + "/existing.log");
    }
}

// With the default logging (colour and all), a trace on our standard output is the whole of
// standard output: it parses, and "command completed" went to standard error.
TEST(CommandOutputs, ATraceOnStandardOutputIsOnlyTheTrace) {
    auto json = run_cli({"profile-export", kProfile, "-o", "/dev/stdout"},
                        {.env = {{"NO_COLOR", std::nullopt}, {"ZOR_LOG", std::nullopt}}});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(nlohmann::json::accept(json.out));
    EXPECT_EQ(zor::testing::read_trace_event(json.out).slices.size(), 17u);
    EXPECT_NE(json.err.find("command completed"), std::string::npos) << json.err;

    auto protobuf = run_cli({"profile-export", kProfile, "-o", "-", "--format", "perfetto"},
                            {.env = {{"NO_COLOR", std::nullopt}, {"ZOR_LOG", std::nullopt}}});
    ASSERT_EQ(protobuf.status, 0) << protobuf.err;
    EXPECT_EQ(zor::testing::read_perfetto(protobuf.out).slices.size(), 17u);
}

// An output that is an input, however it is spelled, is refused before anything is written: the
// input stays as it was and no temporary is left.
TEST(CommandOutputs, AnOutputThatIsAnInputIsRefused) {
    struct Reader {
        const char* name;
        // The command line with its input at `input` and its output spelled `output`.
        std::vector<std::string> (*args)(const std::string& input, const std::string& output);
    };
    const Reader readers[] = {
        {"profile-export",
         [](const std::string& in, const std::string& out) -> std::vector<std::string> {
             return {"profile-export", in, "-o", out};
         }},
        {"profile-render",
         [](const std::string& in, const std::string& out) -> std::vector<std::string> {
             return {"profile-render", in, "-o", out};
         }},
        {"object-link, the second object",
         [](const std::string& in, const std::string& out) -> std::vector<std::string> {
             return {"object-link", "/dev/null", in, "-o", out, "--entry", "main"};
         }},
        {"host-run, an --input",
         [](const std::string& in, const std::string& out) -> std::vector<std::string> {
             return {"host-run", "/dev/null",   "/dev/null", "/dev/null", "--input", "a=" + in,
                     "--output", "b=/dev/null", "--output",  "a=" + out,  "a",       "b"};
         }},
        {"host-run, the package",
         [](const std::string& in, const std::string& out) -> std::vector<std::string> {
             return {"host-run", in, "/dev/null", "/dev/null", "--output", "a=" + out, "a"};
         }},
        {"host-run, the bootloader",
         [](const std::string& in, const std::string& out) -> std::vector<std::string> {
             return {"host-run", "/dev/null", in, "/dev/null", "--output", "a=" + out, "a"};
         }},
        {"host-run, the configuration",
         [](const std::string& in, const std::string& out) -> std::vector<std::string> {
             return {"host-run", "/dev/null", "/dev/null", in, "--output", "a=" + out, "a"};
         }},
    };
    const std::string original = read_file(kProfile);
    for (const auto& reader : readers) {
        const std::string dir = zor::testing::temp_dir();
        const std::string input = dir + "/v.profile";
        stdfs::create_symlink(input, dir + "/link.profile");
        stdfs::create_directory(dir + "/sub");
        struct Spelling {
            std::string output;
            std::string redirect;  // of the command's standard output
        };
        const Spelling spellings[] = {
            {input, ""},
            {"./v.profile", ""},
            {"sub/../v.profile", ""},
            {dir + "/link.profile", ""},
            {dir + "/hard.profile", ""},  // a second name of the same file
            {"/dev/stdout", ">> v.profile"},
            {"-", ">> v.profile"},
        };
        for (const auto& s : spellings) {
            SCOPED_TRACE(std::string(reader.name) + " -o " + s.output + " " + s.redirect);
            write_file(input, original);
            stdfs::remove(dir + "/hard.profile");
            stdfs::create_hard_link(input, dir + "/hard.profile");
            auto r = run_shell(
                "\"$ZOR_CLI\"" + words(reader.args("v.profile", s.output)) + " " + s.redirect, dir);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err,
                      "Error: refusing to write " + s.output + ": it is the input v.profile\n");
            EXPECT_EQ(read_file(input), original);
            EXPECT_FALSE(holds_temporary(dir));
        }
    }
}

// A profile large enough that its export is caught while it writes: T tiles of S samples each,
// touching, of a few steps.
std::string big_profile(std::size_t tiles, std::size_t samples) {
    const std::string path = zor::testing::temp_dir() + "/big.profile";
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<zor::package::schema::Profile>();
    root.setSchemaVersion(3);
    root.setClockHz(1'850'000'000);
    auto list = root.initTiles(static_cast<unsigned>(tiles));
    for (unsigned t = 0; t < tiles; ++t) {
        list[t].setPhysicalTile(t);
        auto tile_samples = list[t].initSamples(static_cast<unsigned>(samples));
        std::uint32_t cycle = t * 7919;
        for (unsigned i = 0; i < samples; ++i) {
            auto step = tile_samples[i].initStep();
            step.setOperation("op" + std::to_string(i % 5));
            step.setKernel("kernel");
            step.setPhase(i % 3);
            tile_samples[i].setStartCycle(cycle);
            cycle += 100 + i % 37;
            tile_samples[i].setEndCycle(cycle);
        }
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    capnp::writeMessageToFd(fd, message);
    ::close(fd);
    return path;
}

// Ctrl-C, a kill or a closed terminal while the trace is being written: the run ends by that
// signal (128 + n to the shell), the old file is as it was and no temporary is left beside it.
TEST(CommandOutputs, AnInterruptedExportLeavesNothingBehind) {
    const std::string profile = big_profile(64, 4000);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        const std::string dir = zor::testing::temp_dir();
        const std::string out = dir + "/trace.json";
        write_file(out, "old trace");
        const std::string cli = zor::testing::cli_path();
        std::vector<char*> argv;
        std::vector<std::string> args = {cli, "profile-export", profile, "-o", out};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, cli.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Caught while the temporary is there: stopped, sent the signal, let go.
        bool caught = false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!caught && std::chrono::steady_clock::now() < give_up) {
            if (holds_temporary(dir)) {
                ::kill(pid, SIGSTOP);
                caught = holds_temporary(dir);
                if (!caught) ::kill(pid, SIGCONT);
            }
            if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (caught) {
            ::kill(pid, signal);
            ::kill(pid, SIGCONT);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(caught) << "the export ended before it could be interrupted";
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(128 + WTERMSIG(status), 128 + signal);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"trace.json"});
        EXPECT_EQ(read_file(out), "old trace");
    }
}

// What a killed run (SIGKILL, power loss) left in a folder goes when a later command writes
// there: only our own temporaries, old and held by no writer.
TEST(CommandOutputs, AbandonedTemporariesAreSweptByTheNextWriter) {
    const std::string dir = zor::testing::temp_dir();
    for (const char* name : {".zor-0123456789ab.tmp", ".zor-fresh.tmp", "notes.tmp"})
        write_file(dir + "/" + name, "left");
    auto r = run_shell("touch -d '2 hours ago' .zor-0123456789ab.tmp notes.tmp", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& command : kWriters) {
        if (std::string(command.name) == "object-link") continue;  // its object would be added
        SCOPED_TRACE(command.name);
        write_file(dir + "/.zor-0123456789ab.tmp", "left");
        ASSERT_EQ(run_shell("touch -d '2 hours ago' .zor-0123456789ab.tmp", dir).status, 0);
        auto written = run_cli(command.args(dir, dir + "/out"));
        ASSERT_EQ(written.status, 0) << written.err;
        EXPECT_EQ(entries(dir), (std::vector<std::string>{".zor-fresh.tmp", "notes.tmp", "out"}));
    }
}

// Errors name their file: profile-export's unreadable profile, while profile-render keeps its
// bare system error.
TEST(CommandOutputs, AnUnreadableProfileIsNamed) {
    const std::string dir = zor::testing::temp_dir();
    auto exported = run_cli({"profile-export", dir + "/absent.profile", "-o", dir + "/t.json"});
    EXPECT_EQ(exported.status, 1);
    EXPECT_EQ(exported.err, "Error: read " + dir +
                                "/absent.profile\n\nCaused by:\n    No such file or directory\n");
    auto rendered = run_cli({"profile-render", dir + "/absent.profile", "-o", dir + "/p.html"});
    EXPECT_EQ(rendered.status, 1);
    EXPECT_EQ(rendered.err, "Error: No such file or directory\n");
    EXPECT_TRUE(entries(dir).empty());
}

}  // namespace
