/*
 * Checks the text that format_error_report builds from an Error. The report puts the top message
 * after "Error: ". When there are causes it adds a blank line, "Caused by:" and each cause
 * indented by four blanks. The causes are numbered from 0, with right-aligned numbers, only when
 * there is more than one. Each test builds a chain of MessageError links, or uses a package error,
 * and compares the whole report or searches it for lines.
 */
#include "cli/error_report.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "package/error.h"

namespace zor::cli {
namespace {

TEST(ErrorReportTest, NoCause) {
    // Without causes the report is one line, with no blank line and no "Caused by:" block.
    EXPECT_EQ(format_error_report(Error::msg("package has no physical tile 99")),
              "Error: package has no physical tile 99\n");
}

TEST(ErrorReportTest, OneCauseIsIndentedByFourBlanks) {
    // The capnp package error carries the reader's message as its one cause. The text appears once
    // prefixed at the top and once, unnumbered, below.
    EXPECT_EQ(format_error_report(package::PackageError::capnp("Message ends prematurely.")),
              "Error: Cap'n Proto error: Message ends prematurely.\n"
              "\n"
              "Caused by:\n"
              "    Message ends prematurely.\n");
}

TEST(ErrorReportTest, SeveralCausesAreNumberedFromZero) {
    // Three links make two causes: the wrapping message and the OS error for ENOENT, whose text is
    // the system's description of that code.
    Error e = Error(
        MessageError("driver error: open ZOR device: No such file or directory",
                     std::make_shared<MessageError>("open ZOR device: No such file or directory",
                                                    std::make_shared<OsError>(ENOENT))));
    EXPECT_EQ(format_error_report(e),
              "Error: driver error: open ZOR device: No such file or directory\n"
              "\n"
              "Caused by:\n"
              "    0: open ZOR device: No such file or directory\n"
              "    1: No such file or directory\n");
}

TEST(ErrorReportTest, MultiLineTextsStayAligned) {
    std::vector<std::shared_ptr<const ErrorSource>> causes;
    Error many = Error(MessageError("top\nsecond line", std::make_shared<MessageError>("a\nb")));
    // The message's own lines are written as they are; only a cause's lines are indented.
    EXPECT_EQ(format_error_report(many),
              "Error: top\n"
              "second line\n"
              "\n"
              "Caused by:\n"
              "    a\n"
              "    b\n");
    // With eleven causes the numbers stay right-aligned and continuation lines line up.
    std::shared_ptr<const ErrorSource> chain = std::make_shared<MessageError>("last\nmore");
    // The chain is built from the end backwards. "last" is innermost, wrapped by cause 9 down to
    // cause 0, so the top message has eleven causes numbered 0 to 10.
    for (int i = 9; i >= 0; --i) {
        chain = std::make_shared<MessageError>("cause " + std::to_string(i), chain);
    }
    std::string report = format_error_report(Error(MessageError("top", chain)));
    EXPECT_NE(report.find("\n    0: cause 0\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\n    9: cause 9\n"), std::string::npos) << report;
    // Numbers are padded to the width of the widest, "10", so single digits get four blanks and
    // "10" three. The continuation line "more" starts under the text after "10: ", seven columns
    // in.
    EXPECT_NE(report.find("\n   10: last\n       more\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace zor::cli
