/*
 * Tests the log filter's directive parsing and the way one event is formatted in the human and
 * JSON forms. Each filter test parses directives and probes enabled() at levels on both sides of
 * the expected threshold. The format tests pass a fixed timestamp so that the whole line can be
 * compared exactly.
 */
#include "cli/tracing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zor::cli {
namespace {

using log::Level;

TEST(LogFilterTest, DirectivesSetDefaultAndPerTargetLevels) {
    auto f = LogFilter::parse("info,zor_driver=trace");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled("zor_driver", Level::Trace));
    EXPECT_FALSE(f->enabled("zor_package", Level::Debug));
    EXPECT_TRUE(f->enabled("zor_package", Level::Info));

    auto debug = LogFilter::parse("debug");
    ASSERT_TRUE(debug);
    EXPECT_TRUE(debug->enabled("zor_elf", Level::Debug));
    EXPECT_FALSE(debug->enabled("zor_elf", Level::Trace));

    // "off" disables the default entirely, even at Error, yet a per-target directive still enables
    // that one target from Warn up.
    auto off = LogFilter::parse("off,zor_stack=warn");
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled("zor_elf", Level::Error));
    EXPECT_FALSE(off->enabled("zor_stack", Level::Info));
    EXPECT_TRUE(off->enabled("zor_stack", Level::Warn));
}

TEST(LogFilterTest, UnparsableDirectivesAreRejected) {
    // Covers an empty string, a lone comma, an unknown level, an empty target, a target containing
    // a space, and an empty level after the equals sign.
    for (const char* bad : {"", ",", "zor_driver=loud", "=debug", "a b=info", "info,=x"}) {
        EXPECT_FALSE(LogFilter::parse(bad)) << bad;
    }
}

TEST(LogFilterTest, BareTargetEnablesEverythingForIt) {
    auto f = LogFilter::parse("zor_driver");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled("zor_driver", Level::Trace));
    EXPECT_FALSE(f->enabled("zor_elf", Level::Debug));
    EXPECT_TRUE(f->enabled("zor_elf", Level::Info));
}

TEST(LogFilterTest, DefaultPassesInfoWarnAndError) {
    LogFilter f;
    EXPECT_FALSE(f.enabled("zor_stack", Level::Debug));
    EXPECT_TRUE(f.enabled("zor_stack", Level::Info));
    EXPECT_TRUE(f.enabled("zor_stack", Level::Error));
}

constexpr const char* kTime = "2026-01-02T03:04:05.123456Z";

TEST(FormatEventTest, HumanFormWithoutColour) {
    LogOptions options;
    options.color = false;
    std::string line = format_event(options, kTime, Level::Info, "reconstructing tile image",
                                    {{"physical_tile", 3u}, {"load_base", "0x4c000"}});
    // The expected line is the timestamp, two spaces, the level name, the message, and then each
    // field as name=value in the order given.
    EXPECT_EQ(line, std::string(kTime) +
                        "  INFO reconstructing tile image physical_tile=3 load_base=0x4c000");
}

TEST(FormatEventTest, HumanFormWithColourUsesEscapes) {
    LogOptions options;
    std::string line = format_event(options, kTime, Level::Warn, "slow", {});
    EXPECT_NE(line.find("\x1b["), std::string::npos);
    EXPECT_NE(line.find("slow"), std::string::npos);
}

TEST(FormatEventTest, JsonFormKeepsNumbersAsNumbers) {
    LogOptions options;
    options.form = LogForm::Json;
    std::string line = format_event(options, kTime, Level::Debug, "a \"quoted\" message",
                                    {{"count", 7u}, {"delta", -2}, {"name", "x\ny"}, {"ok", true}});
    // The newline inside a field value has to come out escaped so that the event stays on one
    // line. ordered_json keeps key order, so the dump also checks that the message comes first
    // inside fields, ahead of the given fields.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto json = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(
        json.dump(),
        R"({"timestamp":"2026-01-02T03:04:05.123456Z","level":"DEBUG","fields":)"
        R"({"message":"a \"quoted\" message","count":7,"delta":-2,"name":"x\ny","ok":true}})");
}

}  // namespace
}  // namespace zor::cli
