/*
 * Fails the running test unless the device record holds an empty violations.jsonl.
 */
#include "tests/support/device_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zor::testing {

void expect_no_violations(const std::string& record_dir) {
    const auto path = std::filesystem::path(record_dir) / "violations.jsonl";
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " was not written";
    std::ifstream in(path);
    std::string all, line;
    while (std::getline(in, line)) all += line + "\n";
    // Comparing the whole joined text shows every recorded line in the failure message.
    EXPECT_EQ(all, "") << "the device recorded violations";
}

}  // namespace zor::testing
