// The device's own check of the host tables it follows: it must refuse what a faulty host-side
// validation might let through, before any offset from the tables is used.

#include "devsim/package_tiles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace zor::devsim {
namespace {

// Two pages of 4096 and 8192 bytes, the command word in page 1, one call reading page 2.
package::HostExchange good_tables() {
    package::HostExchange t;
    // The command word sits at 4092, so its 4 bytes end exactly at page 1's 4096-byte limit;
    // moving it one byte later fails.
    t.command_page = 1;
    t.command_offset = 4092;
    t.pages = {{1, 4096}, {2, 8192}};
    t.attach_order = {2, 1};
    package::HostCall call;
    call.name = "step";
    call.command = 7;
    call.phases = 1;
    // The second input runs from 4096 to page 2's 8192-byte end. The first input has offsets 0 and
    // 4096 bytes, so a file offset near 2^64 makes it wrap.
    call.inputs = {{2, 0, 0, 4096}, {2, 4096, 4096, 4096}};
    call.outputs = {{1, 0, 0, 16}};
    // Each input slice is its own batch. The output list is left empty, so an output boundary of 2
    // past the single output slice is the only fault there.
    call.input_batch_ends = {1, 2};
    t.calls = {call};
    return t;
}

TEST(UnsafeHostTables, RefusesWhatItCannotFollow) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* what;
        std::function<void(package::HostExchange&)> fault;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"the tables as a validated package holds them", [](auto&) {}, std::nullopt},
        {"a page listed twice",
         [](auto& t) {
             // Only the index counts: page 1 listed again, whatever its size, is a duplicate.
             t.pages.push_back({1, 64});
         },
         "page 1 is listed twice"},
        {"an attach order naming an unlisted page", [](auto& t) { t.attach_order.push_back(9); },
         "the attach order names page 9, which is not listed"},
        {"a command word running past its page", [](auto& t) { t.command_offset = 4093; },
         "the command word lies outside its page"},
        {"a command word in an unlisted page", [](auto& t) { t.command_page = 3; },
         "the command word lies outside its page"},
        {"a slice past the end of its page",
         [](auto& t) { t.calls[0].inputs[1].page_offset = 4097; },
         "a slice of call step lies outside its page"},
        {"a slice whose offset plus size wraps",
         [](auto& t) { t.calls[0].outputs[0].page_offset = kMax - 8; },
         "a slice of call step lies outside its page"},
        {"a slice of an unlisted page", [](auto& t) { t.calls[0].outputs[0].page = 5; },
         "a slice of call step lies outside its page"},
        {"a slice ending beyond 2^64 bytes of the file",
         [](auto& t) { t.calls[0].inputs[0].file_offset = kMax - 100; },
         "a slice of call step ends beyond 2^64 bytes"},
        {"batch boundaries that fall",
         [](auto& t) {
             // 1 after 2 falls, which is refused even though both values lie within the two
             // slices.
             t.calls[0].input_batch_ends = {2, 1};
         },
         "the batch boundaries of call step do not rise within its slices"},
        {"a batch boundary past the last slice",
         [](auto& t) { t.calls[0].output_batch_ends = {2}; },
         "the batch boundaries of call step do not rise within its slices"},
        // Without calls there is no command word to follow.
        {"no calls and no command page",
         [](auto& t) {
             t.calls.clear();
             // Page 42 is not listed, yet with no calls the command word is never checked.
             t.command_page = 42;
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Labels any failing expectation with the case's description.
        SCOPED_TRACE(c.what);
        package::HostExchange tables = good_tables();
        c.fault(tables);
        EXPECT_EQ(unsafe_host_tables(tables), c.expected);
    }
}

}  // namespace
}  // namespace zor::devsim
