/*
 * Checks that each DriverError variant displays the expected text with the expected cause chain,
 * and that io_error records the current errno along with its operation.
 */
#include "driver/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "tests/support/helpers.h"
namespace zor::driver {
namespace {

using zor::testing::error_chain;

// error_chain lists the error's display and then each cause's; the Io, Package and Elf entries
// have two links, while Invalid and Timeout have one.
TEST(DriverError, DisplaysEachVariantWithItsCauses) {
    struct Case {
        DriverError error;
        std::vector<std::string> chain;
    };
    const std::string enoent = std::strerror(ENOENT);
    const Case cases[] = {
        {DriverError::io("open ZOR device", ENOENT), {"open ZOR device: " + enoent, enoent}},
        {DriverError::invalid("NUL in path"), {"invalid device data: NUL in path"}},
        {DriverError::timeout("hardware autoloader"), {"device timeout: hardware autoloader"}},
        {DriverError(package::PackageError::invalid("no tiles")),
         {"package error: " + package::PackageError::invalid("no tiles").display(),
          package::PackageError::invalid("no tiles").display()}},
        {DriverError::elf(MessageError("not an ELF file")),
         {"ELF error: not an ELF file", "not an ELF file"}},
    };
    for (const auto& c : cases) EXPECT_EQ(error_chain(c.error), c.chain);
}

TEST(DriverError, IoErrorTakesTheCurrentErrno) {
    // errno is set directly so that io_error's capture can be observed without making a failing
    // call.
    errno = EBUSY;
    DriverError e = io_error("attach ZOR");
    EXPECT_EQ(e.kind(), DriverError::Kind::Io);
    EXPECT_EQ(e.os_error(), EBUSY);
    EXPECT_STREQ(e.operation(), "attach ZOR");
    EXPECT_EQ(e.display(), std::string("attach ZOR: ") + std::strerror(EBUSY));
}

}  // namespace
}  // namespace zor::driver
