// Host-exchange tables: reading them as stored, and the batch-boundary rule.

#include "package/host_exchange.h"

#include <capnp/message.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/package_test_support.h"

namespace zor::package {
namespace {

TEST(HostBatchEnds, SplitTheSlicesIntoConsecutiveBatches) {
    struct Case {
        std::vector<std::uint32_t> ends;
        std::size_t slices;
        const char* message;  // nullptr: valid
    };
    // Each boundary list is paired with a slice count and the expected message text, or nullptr
    // when the list is valid.
    const std::vector<Case> cases = {
        {{1, 3}, 3, nullptr},
        {{3}, 3, nullptr},
        {{1, 2, 3}, 3, nullptr},
        {{}, 0, nullptr},
        {{2, 2}, 3, "host call fetch has invalid input batch boundary 2"},
        {{0, 3}, 3, "host call fetch has invalid input batch boundary 0"},
        {{0}, 0, "host call fetch has invalid input batch boundary 0"},
        {{4}, 3, "host call fetch has invalid input batch boundary 4"},
        {{2, 1, 3}, 3, "host call fetch has invalid input batch boundary 1"},
        {{1, 2}, 3, "host call fetch input batches cover 2 of 3 slices"},
        {{}, 2, "host call fetch input batches cover 0 of 2 slices"},
        {{1}, 0, "host call fetch has invalid input batch boundary 1"},
        {{0xFFFFFFFF}, 3, "host call fetch has invalid input batch boundary 4294967295"},
    };
    // One call named fetch serves every case, since only its name reaches the message.
    HostCall call;
    call.name = "fetch";
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ends) + " over " + std::to_string(c.slices));
        auto result = validate_host_batch_ends(call, "input", c.ends, c.slices);
        if (c.message == nullptr) {
            // The streamed display() is evaluated only when the expectation fails, and that is the
            // only case where an error exists to show.
            EXPECT_TRUE(result.has_value()) << result.error().display();
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), PackageError::Kind::Invalid);
        EXPECT_EQ(result.error().text(), c.message);
        // display() adds the "invalid package: " prefix to the same text for the Invalid kind.
        EXPECT_EQ(result.error().display(), std::string("invalid package: ") + c.message);
    }
}

TEST(HostBatchEnds, MessageNamesTheDirectionAndTheCallAsStored) {
    HostCall call;
    call.name = "a \"b\"";
    auto result = validate_host_batch_ends(call, "output", {1}, 2);
    ASSERT_FALSE(result.has_value());
    // The expected text keeps the quotes exactly as stored, so text::escaped leaves this name
    // unchanged.
    EXPECT_EQ(result.error().text(), "host call a \"b\" output batches cover 1 of 2 slices");
}

TEST(HostExchangeRead, ConvertsEveryFieldAsStored) {
    capnp::MallocMessageBuilder message;
    auto host = message.initRoot<schema::HostExchange>();
    host.setStartupMark(0xFFFFFFFF);
    host.setCommandPage(9);
    host.setCommandOffset(1ull << 40);
    auto pages = host.initPages(2);
    pages[0].setIndex(9);
    pages[0].setSize(4096);
    pages[1].setIndex(1);
    pages[1].setSize(1ull << 36);
    auto order = host.initAttachOrder(3);
    order.set(0, 1);
    order.set(1, 9);
    order.set(2, 1);
    auto calls = host.initCalls(2);
    calls[0].setName("first");
    calls[0].setCommand(3);
    calls[0].setPhases(4);
    // The invocation count is copied as stored; reading does not check it.
    calls[0].setInvocations(0);  // not checked while reading
    auto in = calls[0].initInputs(2);
    in[0].setPage(9);
    in[0].setPageOffset(1);
    in[0].setFileOffset(2);
    in[0].setSize(3);
    in[1].setPage(1);
    in[1].setPageOffset(4);
    in[1].setFileOffset(5);
    in[1].setSize(6);
    auto out = calls[0].initOutputs(1);
    // Page offset and file offset are left unset, so the expected output slice is {1, 0, 0, 7}.
    out[0].setPage(1);
    out[0].setSize(7);
    calls[0].initInputBatchEnds(1).set(0, 2);
    // Only element 1 is set, so the stored list is {0, 5}. That list would fail validation, and
    // reading keeps it unchanged.
    calls[0].initOutputBatchEnds(2).set(1, 5);
    calls[1].setName("second");

    auto result = read_host_exchange(host.asReader());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    HostExchange want{
        0xFFFFFFFF,
        9,
        1ull << 40,
        {{9, 4096}, {1, 1ull << 36}},
        {1, 9, 1},
        {HostCall{"first", 3, 4, {{9, 1, 2, 3}, {1, 4, 5, 6}}, {{1, 0, 0, 7}}, 0, {2}, {0, 5}},
         HostCall{"second", 0, 0, {}, {}, 1, {}, {}}}};
    EXPECT_EQ(*result, want);
}

TEST(HostExchangeRead, AbsentStructIsTheEmptyTable) {
    capnp::MallocMessageBuilder message;
    auto app = message.initRoot<schema::Application>();
    // A host exchange that was never initialised reads as default values, and converting them
    // gives an empty HostExchange.
    auto result = read_host_exchange(app.asReader().getHostExchange());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, HostExchange{});
}

TEST(HostExchangeRead, CallNameMustBeUtf8) {
    capnp::MallocMessageBuilder message;
    auto host = message.initRoot<schema::HostExchange>();
    std::string bad(fixture::kBadUtf8);
    host.initCalls(1)[0].setName(fixture::raw_text(bad));
    auto result = read_host_exchange(host.asReader());
    ASSERT_FALSE(result.has_value());
    // A bad name is reported with the Utf8 kind, not Invalid.
    EXPECT_EQ(result.error().kind(), PackageError::Kind::Utf8);
}

}  // namespace
}  // namespace zor::package
