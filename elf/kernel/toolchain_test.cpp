/*
 * Tests Toolchain::compile and KernelArtifact using the tools copied from examples/sdk/bin into a
 * private folder for each test. ZOR_KERNEL_CACHE points at that test's own cache root.
 * BRINDLE_STANDIN_LOG points at a file where each tool records its command line, so tool_runs
 * shows which tools a compile ran. BRINDLE_STANDIN_FAIL and BRINDLE_STANDIN_HOLD make a named tool
 * fail or pause. A CaptureSink installed as the log sink records compile's zor_elf events. The
 * tests check command lines, cache hits, what a failed or interrupted build leaves in its entry
 * folder, and when an entry is rebuilt.
 */
#include "elf/kernel/toolchain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include "common/log.h"
#include "elf/kernel/cache.h"

namespace zor::elf {
namespace {

namespace stdfs = std::filesystem;

// One captured log event, with its fields flattened to text so that tests can compare whole maps.
struct Event {
    log::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
};

// Keeps every zor_elf event, with field values as text.
class CaptureSink final : public log::Sink {
  public:
    // Returning true at every level lets the debug event of a cache hit reach write.
    bool enabled(std::string_view, log::Level) const override { return true; }
    void write(std::string_view target, log::Level level, std::string_view message,
               std::initializer_list<log::Field> fields) override {
        // Events from other targets are dropped, so event counts see only compile's own events.
        if (target != "zor_elf") return;
        Event e{level, std::string(message), {}};
        for (const log::Field& f : fields) {
            // Strings are kept as they are, and every other alternative of the field value goes
            // through std::to_string, so each one must be a type that function accepts.
            e.fields[std::string(f.name)] = std::visit(
                [](const auto& v) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
                        return v;
                    } else {
                        return std::to_string(v);
                    }
                },
                f.value);
        }
        events.push_back(std::move(e));
    }
    std::vector<Event> events;
};

// Reads the whole file. A missing file yields empty text, which tool_runs relies on after it
// deletes the log.
std::string read_text(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Binary mode writes the text byte for byte, so the test at 847 can check the last byte of
// kernel.json exactly.
void write_text(const stdfs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The @ lines decide what the example tools put into the object. The first test reads back defined
// helper and main, undefined memcpy, and relocation types 4 and 7, in sorted order.
constexpr const char* kKernel =
    "// @define main\n// @local helper\n// @needs memcpy\n// @reloc 7\n// @reloc 4\n"
    "void main(void) {}\n";

// A private copy of the stand-in SDK, a cache root and an invocation log per test.
class ToolchainTest : public ::testing::Test {
  protected:
    // The folder name uses the process id and test name, and any leftover copy is removed first so
    // no test starts with a warm cache.
    void SetUp() override {
        dir_ = stdfs::path(::testing::TempDir()) /
               ("kernel_toolchain_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_ / "sdk");
        // Only bin/ is copied, so the tools are the sole SDK files present.
        stdfs::copy(stdfs::path(ZOR_SOURCE_DIR) / "examples/sdk/bin", dir_ / "sdk/bin");
        write_text(source(), kKernel);
        ::setenv("ZOR_KERNEL_CACHE", (dir_ / "cache").c_str(), 1);
        ::setenv("BRINDLE_STANDIN_LOG", (dir_ / "tools.log").c_str(), 1);
        ::unsetenv("BRINDLE_STANDIN_FAIL");
        ::unsetenv("BRINDLE_STANDIN_HOLD");
        // The sink is installed after the environment is set, so it captures only the events of
        // the test itself.
        log::set_sink(&sink_);
    }
    void TearDown() override {
        // The sink is cleared before sink_, a member, is destroyed, so no later event is written
        // to a dead object.
        log::set_sink(nullptr);
        ::unsetenv("ZOR_KERNEL_CACHE");
        ::unsetenv("BRINDLE_STANDIN_LOG");
        ::unsetenv("BRINDLE_STANDIN_FAIL");
        stdfs::remove_all(dir_);
    }

    stdfs::path source() const { return dir_ / "kernel.kc"; }
    Toolchain toolchain() const { return Toolchain::from_sdk(dir_ / "sdk"); }

    // The fail setting lasts for this one call only, so the next compile in the same test runs
    // clean tools.
    std::expected<KernelArtifact, ElfError> compile(const std::vector<std::string>& flags = {},
                                                    const char* fail = nullptr) {
        if (fail != nullptr) ::setenv("BRINDLE_STANDIN_FAIL", fail, 1);
        auto result = toolchain().compile(source(), "kern", flags);
        ::unsetenv("BRINDLE_STANDIN_FAIL");
        return result;
    }

    // Tool invocations since the last call.
    std::vector<std::string> tool_runs() {
        std::vector<std::string> lines;
        std::istringstream in(read_text(dir_ / "tools.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // Deleting the log means the next call sees only the runs made after this one.
        stdfs::remove(dir_ / "tools.log");
        return lines;
    }

    // Returns a set of file names, so the comparisons ignore listing order.
    static std::set<std::string> entry_files(const stdfs::path& entry) {
        std::set<std::string> names;
        for (const auto& e : stdfs::directory_iterator(entry)) {
            names.insert(e.path().filename().string());
        }
        return names;
    }

    stdfs::path dir_;
    CaptureSink sink_;
};

TEST_F(ToolchainTest, MissBuildsWithTheDocumentedCommandLinesThenHitRunsNoTool) {
    std::vector<std::string> flags{"-g", "-DN=4"};
    auto built = compile(flags);
    ASSERT_TRUE(built) << built.error().display();

    // The expected entry is worked out from kernel_cache_key with the same five inputs that
    // compile passes.
    auto key = kernel_cache_key(
        {"zor21", source(), flags, dir_ / "sdk/bin/brinc", dir_ / "sdk/bin/brin-objdump"});
    ASSERT_TRUE(key);
    stdfs::path entry = dir_ / "cache" / *key;
    EXPECT_EQ(built->gp, entry / "kernel.gp");
    EXPECT_EQ(built->object, entry / "kernel.o");
    EXPECT_EQ(built->metadata, entry / "kernel.json");
    // Exactly these three names are present: no temporary or half-written file is left beside
    // them.
    EXPECT_EQ(entry_files(entry), (std::set<std::string>{"kernel.gp", "kernel.o", "kernel.json"}));

    auto runs = tool_runs();
    ASSERT_EQ(runs.size(), 3u);
    std::string sdk = (dir_ / "sdk/bin/").string();
    // brinc writes to a temporary beside kernel.gp, which the dumper reads; all three files
    // are renamed into place once every tool succeeded.
    std::smatch gp;
    // Captures brinc's temporary output path, a .zor- name with 12 hex characters inside the entry
    // folder. -O2 comes before the user's -g -DN=4.
    ASSERT_TRUE(
        std::regex_match(runs[0], gp,
                         std::regex("brinc --target zor21 -O2 -g -DN=4 " + source().string() +
                                    " -o (" + entry.string() + "/\\.zor-[0-9a-f]{12}\\.tmp)")))
        << runs[0];
    // Both dumper steps read brinc's temporary, not the final kernel.gp.
    EXPECT_EQ(runs[1], "brin-objdump extract zor21 " + gp[1].str());
    EXPECT_EQ(runs[2], "brin-objdump metadata zor21 " + gp[1].str());

    // A miss logs two info events: one before the tools run and one after the files are in place.
    ASSERT_EQ(sink_.events.size(), 2u);
    EXPECT_EQ(sink_.events[0].level, log::Level::Info);
    EXPECT_EQ(sink_.events[0].message, "compiling kernel");
    EXPECT_EQ(sink_.events[0].fields,
              (std::map<std::string, std::string>{
                  {"source", source().string()}, {"name", "kern"}, {"target", "zor21"}}));
    EXPECT_EQ(sink_.events[1].message, "kernel artifact created");
    EXPECT_EQ(sink_.events[1].fields,
              (std::map<std::string, std::string>{{"object", built->object.string()},
                                                  {"metadata", built->metadata.string()}}));

    auto summary = built->inspect();
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->defined_symbols, (std::vector<std::string>{"helper", "main"}));
    EXPECT_EQ(summary->undefined_symbols, (std::vector<std::string>{"memcpy"}));
    EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{4, 7}));

    sink_.events.clear();
    // A different name still hits the same entry, because the name only labels log events and is
    // not part of the key.
    auto cached = toolchain().compile(source(), "other name", flags);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->object, built->object);
    // A cache hit runs no tool at all.
    EXPECT_TRUE(tool_runs().empty());
    ASSERT_EQ(sink_.events.size(), 1u);
    EXPECT_EQ(sink_.events[0].level, log::Level::Debug);
    EXPECT_EQ(sink_.events[0].message, "using cached kernel artifact");
    EXPECT_EQ(sink_.events[0].fields, (std::map<std::string, std::string>{
                                          {"source", source().string()}, {"name", "other name"}}));
}

TEST_F(ToolchainTest, DefaultOptimisationOnlyWithoutAUserLevel) {
    struct Case {
        std::vector<std::string> flags;
        std::string brinc_flags;
    };
    // -O2 is added, in front of the user's flags, only when none of those flags sets an
    // optimisation level.
    const Case cases[] = {
        {{}, "-O2"},      {{"-g"}, "-O2 -g"}, {{"-O3"}, "-O3"}, {{"-g", "-Os"}, "-g -Os"},
        {{"-O2"}, "-O2"},
    };
    std::set<stdfs::path> entries;
    for (const Case& c : cases) {
        auto built = compile(c.flags);
        ASSERT_TRUE(built) << built.error().display();
        entries.insert(built->gp.parent_path());
        auto runs = tool_runs();
        ASSERT_FALSE(runs.empty());
        EXPECT_TRUE(runs[0].starts_with("brinc --target zor21 " + c.brinc_flags + " " +
                                        source().string() + " -o "))
            << runs[0];
    }
    // Explicit -O2 and no flags pass the same command line but are different entries.
    EXPECT_EQ(entries.size(), std::size(cases));
}

TEST_F(ToolchainTest, FailedToolLeavesNoArtifactOfItsOwnAndTheNextCompileRebuilds) {
    struct Case {
        const char* fail;
        const char* display;
        std::set<std::string> left;
    };
    const Case cases[] = {
        {"brinc=exit:2", "tool failed: brinc exited with exit status: 2", {}},
        {"brinc=signal:TERM", "tool failed: brinc exited with signal: 15 (SIGTERM)", {}},
        {"extract=signal:KILL",
         "tool failed: brin-objdump extract exited with signal: 9 (SIGKILL)",
         {}},
        // The metadata step fails after writing half of kernel.json: that half must not
        // become a kernel.json the next compile takes as cached, and the other two files
        // wait for it.
        {"metadata=exit:1", "tool failed: brin-objdump metadata exited with exit status: 1", {}},
    };
    for (const Case& c : cases) {
        // The cache is removed so that each case starts cold.
        stdfs::remove_all(dir_ / "cache");
        auto failed = compile({}, c.fail);
        ASSERT_FALSE(failed) << c.fail;
        EXPECT_EQ(failed.error().kind(), ElfError::Kind::Tool);
        EXPECT_EQ(failed.error().display(), c.display);
        auto artifact = toolchain().cached_artifact(source(), {});
        ASSERT_TRUE(artifact);
        // Every case expects an empty entry folder after the failure: no file goes into place
        // until all three tools succeed.
        EXPECT_EQ(entry_files(artifact->gp.parent_path()), c.left) << c.fail;
        // Drains the failed run's log lines so the rebuild's runs are counted alone.
        tool_runs();

        auto rebuilt = compile();
        ASSERT_TRUE(rebuilt) << c.fail << ": " << rebuilt.error().display();
        auto runs = tool_runs();
        ASSERT_EQ(runs.size(), 3u) << c.fail;
        EXPECT_TRUE(runs[0].starts_with("brinc ")) << c.fail;
        EXPECT_EQ(entry_files(artifact->gp.parent_path()),
                  (std::set<std::string>{"kernel.gp", "kernel.o", "kernel.json"}));
        // A final newline shows that kernel.json came whole from the successful run, not from the
        // half written by the failed one.
        EXPECT_EQ(read_text(artifact->metadata).back(), '\n');  // whole, not the half
    }
}

// With brinc gone, computing the key fails, before the cache root is created and before any tool
// runs.
TEST_F(ToolchainTest, MissingCompilerFailsBeforeAnyDirectoryIsMade) {
    stdfs::remove(dir_ / "sdk/bin/brinc");
    auto result = compile();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ElfError::Kind::Io);
    EXPECT_EQ(result.error().display(), "I/O error: No such file or directory");
    EXPECT_FALSE(stdfs::exists(dir_ / "cache"));
    EXPECT_TRUE(tool_runs().empty());
}

TEST_F(ToolchainTest, UnreadableSourceFailsBeforeAnyToolRuns) {
    stdfs::remove(source());
    auto result = compile();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ElfError::Kind::Io);
    EXPECT_TRUE(tool_runs().empty());
}

// A file in place of the cache root makes create_directories fail, which gives Io before any tool
// runs.
TEST_F(ToolchainTest, EntryDirectoryThatCannotBeMadeIsIo) {
    write_text(dir_ / "cache", "a file where the cache root should be");
    auto result = compile();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ElfError::Kind::Io);
    EXPECT_TRUE(tool_runs().empty());
}

TEST_F(ToolchainTest, ForeignObjectFailsInspectionAndIsRebuiltNextTime) {
    // @machine 62 makes the object fail inspection, as a Link error reporting 0x3e.
    write_text(source(), "// @define main\n// @machine 62\n");
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto result = compile();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ElfError::Kind::Link);
        EXPECT_EQ(result.error().display(), "link error: ELF machine 0x3e is not Meridian");
        // Both attempts run all three tools: an object that failed inspection is never taken as a
        // cached entry.
        EXPECT_EQ(tool_runs().size(), 3u) << "attempt " << attempt;
    }
}

TEST_F(ToolchainTest, DamagedEntryIsRebuiltButUnexaminedFilesAreNot) {
    struct Case {
        const char* what;
        void (*damage)(const KernelArtifact&);
        bool rebuilds;
    };
    // complete() checks that all three files exist but inspects only kernel.o, so rewritten json
    // or an emptied gp still counts as a hit.
    const Case cases[] = {
        {"kernel.json removed", [](const KernelArtifact& a) { stdfs::remove(a.metadata); }, true},
        {"kernel.gp removed", [](const KernelArtifact& a) { stdfs::remove(a.gp); }, true},
        {"kernel.o removed", [](const KernelArtifact& a) { stdfs::remove(a.object); }, true},
        {"kernel.o truncated", [](const KernelArtifact& a) { stdfs::resize_file(a.object, 40); },
         true},
        {"kernel.o replaced by a directory",
         [](const KernelArtifact& a) {
             stdfs::remove(a.object);
             stdfs::create_directory(a.object);
         },
         true},
        {"kernel.json rewritten",
         [](const KernelArtifact& a) { write_text(a.metadata, "not json"); }, false},
        {"kernel.gp emptied", [](const KernelArtifact& a) { write_text(a.gp, ""); }, false},
    };
    for (const Case& c : cases) {
        stdfs::remove_all(dir_ / "cache");
        auto built = compile();
        ASSERT_TRUE(built);
        tool_runs();
        c.damage(*built);
        // The rename of the new kernel.o cannot replace a directory, so the rebuild fails with Io.
        if (stdfs::is_directory(built->object)) {
            // A directory in the object's place cannot be replaced by a rename: Io.
            auto result = compile();
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error().kind(), ElfError::Kind::Io) << c.what;
            continue;
        }
        auto again = compile();
        ASSERT_TRUE(again) << c.what << ": " << again.error().display();
        EXPECT_EQ(tool_runs().size(), c.rebuilds ? 3u : 0u) << c.what;
        EXPECT_TRUE(again->inspect()) << c.what;
    }
}

TEST_F(ToolchainTest, TouchingAToolOrChangingTheSourceMakesANewEntry) {
    auto first = compile();
    ASSERT_TRUE(first);
    tool_runs();

    // Only brin-objdump's write time changes. A new entry shows that the key covers the tools'
    // identity, not just the source and flags.
    stdfs::last_write_time(
        dir_ / "sdk/bin/brin-objdump",
        stdfs::last_write_time(dir_ / "sdk/bin/brin-objdump") + std::chrono::seconds(1));
    auto touched = compile();
    ASSERT_TRUE(touched);
    EXPECT_NE(touched->gp.parent_path(), first->gp.parent_path());
    EXPECT_EQ(tool_runs().size(), 3u);

    // One added space changes the source bytes, and so the key.
    write_text(source(), std::string(kKernel) + " ");
    auto edited = compile();
    ASSERT_TRUE(edited);
    EXPECT_NE(edited->gp.parent_path(), touched->gp.parent_path());
    EXPECT_EQ(tool_runs().size(), 3u);
}

TEST_F(ToolchainTest, SourceEditedDuringTheCompileIsReportedAndNothingIsCached) {
    // brinc stops half-way until released; the source is edited meanwhile.
    stdfs::path hold = dir_ / "hold";
    stdfs::create_directory(hold);
    ::setenv("BRINDLE_STANDIN_HOLD", ("brinc:" + hold.string()).c_str(), 1);
    auto before = toolchain().cached_artifact(source(), {});
    ASSERT_TRUE(before);
    stdfs::path entry = before->gp.parent_path();
    std::thread editor([&] {
        // Waits up to 1200 × 50 ms, or 60 seconds, for brinc to signal that it is holding before
        // the source is edited.
        for (int i = 0; i < 1200 && !stdfs::exists(hold / "held"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        write_text(source(), std::string(kKernel) + "// edited\n");
        // The release file lets brinc finish. compile then finds that the source stamp has
        // changed.
        write_text(hold / "release", "");
    });
    auto result = compile();
    editor.join();
    ::unsetenv("BRINDLE_STANDIN_HOLD");

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ElfError::Kind::Io);
    EXPECT_EQ(result.error().display(),
              "I/O error: " + source().string() +
                  " changed while it was being compiled; nothing was cached");
    // Nothing was committed, so the old key's entry stays empty.
    EXPECT_EQ(entry_files(entry), std::set<std::string>{});
    // Only brinc ran: the stamp check fails before brin-objdump is started.
    EXPECT_EQ(tool_runs().size(), 1u);  // brinc only

    // The edited source is compiled under its own key.
    auto again = compile();
    ASSERT_TRUE(again) << again.error().display();
    // The edited source gets its own key, and the old entry stays empty.
    EXPECT_NE(again->gp.parent_path(), entry);
    EXPECT_EQ(entry_files(entry), std::set<std::string>{});
}

TEST_F(ToolchainTest, WritingAnEntrySweepsOnlyItsStaleTemporaries) {
    auto artifact = toolchain().cached_artifact(source(), {});
    ASSERT_TRUE(artifact);
    stdfs::path entry = artifact->gp.parent_path();
    stdfs::create_directories(entry);
    auto now = stdfs::file_time_type::clock::now();
    // kStaleTemporary is 24 hours, so only the 48-hour .zor- temporary counts as stale. notes.tmp
    // does not match the temporary pattern.
    const std::pair<const char*, std::chrono::hours> files[] = {
        {".zor-0123456789ab.tmp", std::chrono::hours(48)},  // left by a killed build
        {".zor-ba9876543210.tmp", std::chrono::hours(0)},   // a build running right now
        {"notes.tmp", std::chrono::hours(48)},              // not one of ours
    };
    for (const auto& [name, age] : files) {
        write_text(entry / name, "partial");
        stdfs::last_write_time(entry / name, now - age);
    }
    auto built = compile();
    ASSERT_TRUE(built) << built.error().display();
    // The stale temporary is swept. The fresh temporary and notes.tmp stay beside the three new
    // files.
    EXPECT_EQ(entry_files(entry), (std::set<std::string>{"kernel.gp", "kernel.o", "kernel.json",
                                                         ".zor-ba9876543210.tmp", "notes.tmp"}));
}

TEST_F(ToolchainTest, DigestIsTheSha256OfTheObjectFile) {
    auto built = compile();
    ASSERT_TRUE(built);
    auto digest = built->digest();
    ASSERT_TRUE(digest);
    // digest hashes kernel.o's bytes, which read_text returns unchanged.
    EXPECT_EQ(*digest, *sha256(read_text(built->object)));

    stdfs::remove(built->object);
    auto gone = built->digest();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), ElfError::Kind::Io);
    // With kernel.o removed, both digest and inspect report Io rather than a Link error.
    ASSERT_FALSE(built->inspect());
    EXPECT_EQ(built->inspect().error().kind(), ElfError::Kind::Io);
}

}  // namespace
}  // namespace zor::elf
