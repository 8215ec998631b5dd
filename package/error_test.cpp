/*
 * Checks PackageError's display text and cause for each kind, that kinds are told apart, and that
 * equality compares kind as well as text. Each case gives the expected display and the cause's
 * display, or nullptr where an Invalid error must have no cause. Also checks that a default
 * Application holds no data.
 */
#include "package/error.h"

#include <gtest/gtest.h>

#include "package/records.h"

namespace zor::package {
namespace {

TEST(PackageErrorTest, DisplaysAndCausesOfEveryKind) {
    struct Case {
        PackageError error;
        std::string display;
        const char* cause;  // nullptr: none
    };
    const Case cases[] = {
        {PackageError::capnp("Message ends prematurely"),
         "Cap'n Proto error: Message ends prematurely", "Message ends prematurely"},
        {PackageError::utf8("invalid byte 0xff at offset 2"),
         "invalid UTF-8 text: invalid byte 0xff at offset 2", "invalid byte 0xff at offset 2"},
        {PackageError::schema_enum(4), "unknown schema enum value: 4", "4"},
        {PackageError::invalid("application has no tiles"),
         "invalid package: application has no tiles", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        if (c.cause == nullptr) {
            EXPECT_EQ(c.error.cause(), nullptr) << c.display;
        } else {
            ASSERT_NE(c.error.cause(), nullptr) << c.display;
            EXPECT_EQ(c.error.cause()->display(), c.cause);
            // The cause ends the chain and has no cause of its own.
            EXPECT_EQ(c.error.cause()->cause(), nullptr);
        }
    }
}

TEST(PackageErrorTest, KindsAreDistinguishable) {
    EXPECT_EQ(PackageError::invalid("x").kind(), PackageError::Kind::Invalid);
    EXPECT_EQ(PackageError::capnp("x").kind(), PackageError::Kind::Capnp);
    // Same text, different kind: the errors compare unequal.
    EXPECT_NE(PackageError::capnp("x"), PackageError::utf8("x"));
}

TEST(ApplicationTest, DefaultIsEmpty) {
    Application app;
    EXPECT_TRUE(app.compiler_version.empty());
    EXPECT_TRUE(app.tiles.empty() && app.inputs.empty() && app.outputs.empty() &&
                app.weights.empty() && app.entry_points.empty() &&
                app.device_config_writes.empty() && app.profile_tiles.empty());
    // A default host exchange equals an empty HostExchange, with zero scalars and empty lists.
    EXPECT_EQ(app.host_exchange, HostExchange{});
    EXPECT_EQ(app.host_exchange.startup_mark, 0u);
    EXPECT_EQ(app.host_exchange.command_offset, 0u);
    EXPECT_TRUE(app.host_exchange.pages.empty() && app.host_exchange.attach_order.empty() &&
                app.host_exchange.calls.empty());
}

}  // namespace
}  // namespace zor::package
