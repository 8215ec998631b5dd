/*
 * Checks that an OsError shows the system's own text and has no cause, that context() puts new
 * text in front of a whole chain while the original keeps its own chain, and that a plain message
 * stands alone.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/support/helpers.h"
namespace zor {
namespace {

using zor::testing::error_chain;

TEST(OsErrorTest, ShowsTheSystemText) {
    EXPECT_EQ(OsError(ENOENT).display(), "No such file or directory");
    EXPECT_EQ(OsError(EACCES).display(), "Permission denied");
    EXPECT_EQ(OsError(ENOENT).cause(), nullptr);
}

TEST(ErrorTest, ContextPutsTheTextInFrontOfTheWholeChain) {
    Error inner = Error(MessageError("outer kind", std::make_shared<OsError>(ENOENT)));
    // The new MessageError holds inner's shared head as its cause, so both chains share the same
    // two inner links.
    Error wrapped = inner.context("read a.o");
    EXPECT_EQ(error_chain(wrapped),
              (std::vector<std::string>{"read a.o", "outer kind", "No such file or directory"}));
    // The original is unchanged and still shares its chain.
    EXPECT_EQ(error_chain(inner),
              (std::vector<std::string>{"outer kind", "No such file or directory"}));
}

TEST(ErrorTest, PlainMessageHasNoCause) {
    Error e = Error::msg("package has no physical tile 99");
    EXPECT_EQ(e.display(), "package has no physical tile 99");
    EXPECT_EQ(e.cause(), nullptr);
}

}  // namespace
}  // namespace zor
