/*
 * Checks the log pieces one by one: how LogFilter directives parse and which target and level
 * pairs they pass, the exact human and JSON lines that format_event builds, and how LineSink
 * writes them. The filter and format tests call the functions directly. The sink tests read the
 * file back with flushed_text, which bypasses the stdio buffer, so a line shows up there only if
 * the sink flushed it. The thread test also parses every line as JSON, so lines that mixed would
 * fail to parse.
 */
#include "cli/log_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace zor::cli {
namespace {

using log::Level;

TEST(LogFilterTest, DirectivesSetDefaultAndPerTargetLevels) {
    // The bare level sets the default and "name=level" overrides one target, so zor_driver passes
    // Trace while any other target stops below Info.
    auto f = LogFilter::parse("info,zor_driver=trace");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled("zor_driver", Level::Trace));
    EXPECT_FALSE(f->enabled("zor_package", Level::Debug));
    EXPECT_TRUE(f->enabled("zor_package", Level::Info));

    auto debug = LogFilter::parse("debug");
    ASSERT_TRUE(debug);
    EXPECT_TRUE(debug->enabled("zor_elf", Level::Debug));
    EXPECT_FALSE(debug->enabled("zor_elf", Level::Trace));

    // "off" leaves no default level, so even Error is dropped for targets without their own
    // directive, while zor_stack passes Warn and above.
    auto off = LogFilter::parse("off,zor_stack=warn");
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled("zor_elf", Level::Error));
    EXPECT_FALSE(off->enabled("zor_stack", Level::Info));
    EXPECT_TRUE(off->enabled("zor_stack", Level::Warn));
}

TEST(LogFilterTest, UnparsableDirectivesAreRejected) {
    // Each rejected input is one whole directive or a list containing a bad one: nothing, an empty
    // item, an unknown level, an empty target name, or a target containing a space.
    for (const char* bad : {"", ",", "zor_driver=loud", "=debug", "a b=info", "info,=x"}) {
        EXPECT_FALSE(LogFilter::parse(bad)) << bad;
    }
}

// A target with no "=level" passes every level, Trace included, for that target only; other
// targets keep the Info default.
TEST(LogFilterTest, BareTargetEnablesEverythingForIt) {
    auto f = LogFilter::parse("zor_driver");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled("zor_driver", Level::Trace));
    EXPECT_FALSE(f->enabled("zor_elf", Level::Debug));
    EXPECT_TRUE(f->enabled("zor_elf", Level::Info));
}

// A LogFilter built without parse keeps its Info default and no targets.
TEST(LogFilterTest, DefaultPassesInfoWarnAndError) {
    LogFilter f;
    EXPECT_FALSE(f.enabled("zor_stack", Level::Debug));
    EXPECT_TRUE(f.enabled("zor_stack", Level::Info));
    EXPECT_TRUE(f.enabled("zor_stack", Level::Error));
}

// A fixed timestamp, so the expected lines can be spelled out in full.
constexpr const char* kTime = "2026-01-02T03:04:05.123456Z";

TEST(FormatEventTest, HumanFormWithoutColour) {
    LogOptions options;
    options.color = false;
    std::string line = format_event(options, kTime, Level::Info, "reconstructing tile image",
                                    {{"physical_tile", 3u}, {"load_base", "0x4c000"}});
    // The level is right-aligned in five columns after one space, which is why "INFO" gets two
    // leading spaces and "DEBUG" gets one; fields follow the message as name=value.
    EXPECT_EQ(line, std::string(kTime) +
                        "  INFO reconstructing tile image physical_tile=3 load_base=0x4c000");
}

TEST(FormatEventTest, HumanFormWithColourUsesEscapes) {
    LogOptions options;
    // Colour is on by default in LogOptions, so only the presence of an escape is checked, not its
    // exact codes.
    std::string line = format_event(options, kTime, Level::Warn, "slow", {});
    EXPECT_NE(line.find("\x1b["), std::string::npos);
    EXPECT_NE(line.find("slow"), std::string::npos);
}

TEST(FormatEventTest, JsonFormKeepsNumbersAsNumbers) {
    LogOptions options;
    options.form = LogForm::Json;
    std::string line = format_event(options, kTime, Level::Debug, "a \"quoted\" message",
                                    {{"count", 7u}, {"delta", -2}, {"name", "x\ny"}, {"ok", true}});
    // The field value "x\ny" holds a line feed, which must come out escaped so the event stays on
    // one line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // ordered_json keeps key order, so the dump also checks that timestamp, level and fields come
    // in that order with message first inside fields.
    auto json = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(
        json.dump(),
        R"({"timestamp":"2026-01-02T03:04:05.123456Z","level":"DEBUG","fields":)"
        R"({"message":"a \"quoted\" message","count":7,"delta":-2,"name":"x\ny","ok":true}})");
}

// The JSON line byte for byte: compact, numbers as numbers, the JSON escapes, text that is not
// UTF-8 replaced, and every field name once.
TEST(FormatEventTest, JsonLinesByteForByte) {
    LogOptions options;
    options.form = LogForm::Json;
    const std::string head = R"({"timestamp":"2026-01-02T03:04:05.123456Z","level":)";
    // Each case gives the level, message and fields and the expected line after the shared prefix
    // in head.
    const struct {
        Level level;
        std::string message;
        std::initializer_list<log::Field> fields;
        std::string rest;
    } cases[] = {
        {Level::Info,
         "command completed",
         {},
         R"("INFO","fields":{"message":"command completed"}})"},
        {Level::Trace,
         "numbers",
         {{"u", std::uint64_t{18446744073709551615u}},
          {"i", std::int64_t{-9223372036854775807 - 1}},
          {"whole", 25.0},
          {"big", 100000.0},
          {"tiny", 2.5e-7}},
         R"("TRACE","fields":{"message":"numbers","u":18446744073709551615,)"
         R"("i":-9223372036854775808,"whole":25.0,"big":100000.0,"tiny":2.5e-07}})"},
        {Level::Warn,
         "tab\there",
         {{"path", "/tmp/\x1f\xff\xc3\xa9\"x"}, {"off", false}},
         "\"WARN\",\"fields\":{\"message\":\"tab\\there\",\"path\":\"/tmp/"
         "\\u001f\xef\xbf\xbd\xc3\xa9\\\"x\","
         "\"off\":false}}"},
        // A name given twice keeps its first place and its last value; so does "message".
        {Level::Error,
         "m",
         {{"a", 1}, {"message", "replaced"}, {"b", 2}, {"a", 3}},
         R"("ERROR","fields":{"message":"replaced","a":3,"b":2}})"},
    };
    // Every case shares the same options and timestamp and differs only after "level":.
    for (const auto& c : cases) {
        EXPECT_EQ(format_event(options, kTime, c.level, c.message, c.fields), head + c.rest);
    }
}

// What the sink wrote, read through the descriptor: only what has been flushed is there.
std::string flushed_text(std::FILE* file) {
    // pread reads from the descriptor at an explicit offset, so it neither moves nor uses the
    // FILE's own position or buffer.
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fileno(file), buf, sizeof buf, at);
        // Zero marks the end of the file and a negative value an error; both end the read.
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

TEST(LineSinkTest, WritesFilteredLinesFlushedAtOnce) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    LogOptions options;
    options.color = false;
    // Warn by default, with Debug for zor_driver: the info line on zor_elf is dropped and the
    // other two pass.
    options.filter = *LogFilter::parse("warn,zor_driver=debug");
    LineSink sink(options, file);
    log::set_sink(&sink);
    log::info("zor_elf", "not shown");
    log::debug("zor_driver", "opening", {{"path", "/dev/zor0"}});
    log::warn("zor_elf", "shown");
    // The sink is uninstalled before the reads and before it goes out of scope at the end of the
    // test.
    log::set_sink(nullptr);
    // The file is read before fclose, because fclose would flush anything still buffered and hide
    // a missing flush.
    const std::string text = flushed_text(file);
    std::fclose(file);
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    const auto first = text.substr(0, text.find('\n'));
    EXPECT_TRUE(first.ends_with(" DEBUG opening path=/dev/zor0")) << first;
    EXPECT_TRUE(text.ends_with("  WARN shown\n")) << text;
}

TEST(LineSinkTest, LinesOfSeveralThreadsNeverMix) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    LogOptions options;
    options.form = LogForm::Json;
    LineSink sink(options, file);
    // 3000 bytes per line make each write large, so an unlocked or partial write would split
    // lines.
    const std::string payload(3000, 'x');  // longer than one stdio buffer fill
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&sink, &payload, t] {
            for (int i = 0; i < 50; ++i)
                sink.write("zor_stack", Level::Info, "line", {{"thread", t}, {"payload", payload}});
        });
    }
    for (auto& thread : threads) thread.join();
    const std::string text = flushed_text(file);
    std::fclose(file);
    std::size_t lines = 0;
    // Each step takes one line up to its line feed; a final line without one fails the ASSERT_NE.
    // Four threads writing 50 lines each should give 200 lines.
    for (std::size_t at = 0; at < text.size(); ++lines) {
        const auto end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        auto event = nlohmann::json::parse(text.substr(at, end - at));
        EXPECT_EQ(event["fields"]["payload"], payload);
        at = end + 1;
    }
    EXPECT_EQ(lines, 200u);
}

}  // namespace
}  // namespace zor::cli
