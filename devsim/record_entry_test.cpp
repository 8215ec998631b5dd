/*
 * Checks that members keep their insertion order behind the prepended sequence number, and that an
 * empty entry yields the sequence number alone.
 */
#include "devsim/record_entry.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zor::devsim {
namespace {

TEST(RecordEntryTest, MembersInOrderWithTheSequenceNumberFirst) {
    const std::uint32_t words[] = {0x4078020e, 0, 7};
    RecordEntry entry;
    entry("request", "0x4008")("argument", 0ul)("id", std::uint32_t{3});
    entry.list("sent", words).list("reply", {})("signals_blocked", true).null("output_sha256");
    // The expected text shows the quote and the newline escaped, and the lone 0xff byte replaced.
    entry("name", "a\"b\n\xff");
    EXPECT_EQ(with_seq(12, entry.finish()),
              R"({"seq":12,"request":"0x4008","argument":0,"id":3,"sent":[1081606670,0,7],)"
              R"("reply":[],"signals_blocked":true,"output_sha256":null,"name":"a\"b\n)"
              "\xef\xbf\xbd\"}");
}

TEST(RecordEntryTest, AnEmptyEntryHoldsTheSequenceNumberAlone) {
    EXPECT_EQ(RecordEntry().finish(), "{}");
    EXPECT_EQ(with_seq(1, RecordEntry().finish()), R"({"seq":1})");
}

}  // namespace
}  // namespace zor::devsim
