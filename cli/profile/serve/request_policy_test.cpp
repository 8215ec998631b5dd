// The rules every request goes through, and the names the server goes by.

#include "cli/profile/serve/request_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/profile/page_tables.h"

namespace zor::cli {
namespace {

// Every case is checked on port 8123. A failure prints the host and the bound address.
TEST(ServeHost, OnlyThisServersNamesWithItsPort) {
    struct Case {
        const char* host;
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        // Loopback: the three names of this machine, always with the port.
        {"127.0.0.1:8123", "127.0.0.1", true},
        {"localhost:8123", "127.0.0.1", true},
        {"LocalHost:8123", "127.0.0.1", true},
        {"[::1]:8123", "127.0.0.1", true},
        {"[0:0:0:0:0:0:0:1]:8123", "127.0.0.1", true},
        {"127.0.0.1:8123", "::1", true},
        {"127.0.0.2:8123", "127.0.0.2", true},
        {"127.0.0.1", "127.0.0.1", false},
        {"127.0.0.1:", "127.0.0.1", false},
        {"127.0.0.1:8124", "127.0.0.1", false},
        {"127.0.0.1:08123", "127.0.0.1", false},
        {"127.0.0.1:+8123", "127.0.0.1", false},
        {"127.0.0.2:8123", "127.0.0.1", false},
        {"evil.example:8123", "127.0.0.1", false},
        {"localhost.:8123", "127.0.0.1", false},
        {"::1:8123", "127.0.0.1", false},
        {"[127.0.0.1]:8123", "127.0.0.1", false},
        {"[::1]8123", "127.0.0.1", false},
        {"", "127.0.0.1", false},
        // A given address: only itself.
        {"192.0.2.7:8123", "192.0.2.7", true},
        {"localhost:8123", "192.0.2.7", false},
        {"127.0.0.1:8123", "192.0.2.7", false},
        {"192.0.2.8:8123", "192.0.2.7", false},
        {"[2001:db8::1]:8123", "2001:db8::1", true},
        {"[2001:db8:0::1]:8123", "2001:db8::1", true},
        {"2001:db8::1:8123", "2001:db8::1", false},
        // A wildcard address: any address literal, never a name.
        {"192.0.2.99:8123", "0.0.0.0", true},
        {"[2001:db8::5]:8123", "::", true},
        {"10.1.2.3:8123", "::", true},
        {"localhost:8123", "0.0.0.0", false},
        {"attacker.example:8123", "0.0.0.0", false},
        {"192.0.2.99:1", "0.0.0.0", false},
        {"1.2.3:8123", "0.0.0.0", false},
        // The IPv4 loopback in IPv6 form is a loopback address like the others.
        {"[::ffff:127.0.0.1]:8123", "::ffff:127.0.0.1", true},
        {"localhost:8123", "::ffff:127.0.0.1", true},
        {"127.0.0.1:8123", "::ffff:127.0.0.1", true},
        {"[::ffff:192.0.2.7]:8123", "::ffff:192.0.2.7", true},
        {"localhost:8123", "::ffff:192.0.2.7", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_allowed(c.host, c.address, 8123), c.allowed) << c.host << " @ " << c.address;
    }
    // The default port of the scheme may be left out.
    EXPECT_TRUE(host_allowed("localhost", "127.0.0.1", 80));
    // The bare host on port 81 fails, because a missing port stands only for 80.
    EXPECT_FALSE(host_allowed("localhost", "127.0.0.1", 81));
}

TEST(ServeToken, WholeTokenMustMatch) {
    // A fixed 32-hex-digit token, the shape random_token produces.
    const std::string token = "00112233445566778899aabbccddeeff";
    EXPECT_TRUE(token_matches(token, token));
    // The candidates are: empty, one character short, one character long, the last character
    // changed, only the letter case changed, and all zeros. Each must be refused.
    for (const std::string& given :
         {std::string(), token.substr(0, 31), token + "0",
          std::string("00112233445566778899aabbccddeefe"),
          std::string("00112233445566778899AABBCCDDEEFF"), std::string(32, '0')}) {
        EXPECT_FALSE(token_matches(given, token)) << given;
    }
}

TEST(ServePolicy, NothingExternalAndOnlyThePagesOwnScript) {
    // The policy is built from the real served page, so the check follows whatever scripts that
    // page emits.
    const std::string policy = content_security_policy(render_served_page());
    for (const char* part :
         {"default-src 'none'", "connect-src 'self'", "img-src 'none'", "base-uri 'none'",
          "form-action 'none'", "frame-ancestors 'none'", "script-src 'sha256-"}) {
        EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
    }
    // No http anywhere means no source is named by URL or scheme.
    EXPECT_EQ(policy.find("http"), std::string::npos) << policy;
    // Only the script-src directive, up to its ;, is searched for unsafe, because style-src
    // legitimately carries 'unsafe-inline'.
    const std::size_t script = policy.find("script-src");
    EXPECT_EQ(policy.substr(script, policy.find(';', script) - script).find("unsafe"),
              std::string::npos)
        << policy;
    // The digest names the script's text: another script gets another policy.
    EXPECT_NE(content_security_policy("<script>a()</script>"),
              content_security_policy("<script>b()</script>"));
    // A page without any script tag gets script-src 'none'.
    EXPECT_NE(content_security_policy("<p>no script</p>").find("script-src 'none'"),
              std::string::npos);
}

// Each address is checked twice: whether it is loopback, and what url_host makes of it. Spellings
// such as FFFF and full zeros are kept, and only wildcards are replaced.
TEST(ServeAddress, LoopbackInEverySpelling) {
    struct Case {
        const char* address;
        bool loopback;
        const char* url_host;
    };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},
        {"127.255.0.9", true, "127.255.0.9"},
        {"::1", true, "[::1]"},
        {"0:0:0:0:0:0:0:1", true, "[0:0:0:0:0:0:0:1]"},
        {"::ffff:127.0.0.1", true, "[::ffff:127.0.0.1]"},
        {"::FFFF:127.9.9.9", true, "[::FFFF:127.9.9.9]"},
        {"0.0.0.0", false, "127.0.0.1"},
        {"::", false, "[::1]"},
        {"192.0.2.7", false, "192.0.2.7"},
        {"::ffff:192.0.2.7", false, "[::ffff:192.0.2.7]"},
        {"::127.0.0.1", false, "[::127.0.0.1]"},
        {"128.0.0.1", false, "128.0.0.1"},
        {"2001:db8::1", false, "[2001:db8::1]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_loopback_address(c.address), c.loopback) << c.address;
        EXPECT_EQ(url_host(c.address), c.url_host) << c.address;
    }
}

// Accepted cases check the path and the parameters in the order sent. Rejected cases check only
// that nullopt came back.
TEST(ServeToken, TargetCarriesTheTokenOnceAndRightly) {
    const std::string token = "00112233445566778899aabbccddeeff";
    struct Case {
        std::string target;
        bool allowed;
        std::string path;
        ServeParams params;
    };
    // The && case yields one empty-named pair, not two. ?token without = is a token with an empty
    // value and is refused.
    const Case cases[] = {
        {"/?token=" + token, true, "/", {}},
        {"/api/overview?width=5&token=" + token + "&width=6",
         true,
         "/api/overview",
         {{"width", "5"}, {"width", "6"}}},
        // Values stay as sent: no decoding, an empty or missing value kept as empty.
        {"/api/x?token=" + token + "&a=%35&b=&c",
         true,
         "/api/x",
         {{"a", "%35"}, {"b", ""}, {"c", ""}}},
        {"/api/x?token=" + token + "&&", true, "/api/x", {{"", ""}}},
        {"/api/profile", false, "", {}},
        {"/api/profile?", false, "", {}},
        {"/api/profile?token", false, "", {}},
        {"/api/profile?token=", false, "", {}},
        {"/api/profile?token=" + token.substr(0, 31), false, "", {}},
        {"/api/profile?token=" + token + "0", false, "", {}},
        {"/api/profile?Token=" + token, false, "", {}},
        {"/api/profile?token=" + token + "&token=" + token, false, "", {}},
        {"/api/profile?token=" + std::string(32, 'f') + "&token=" + token, false, "", {}},
    };
    for (const auto& c : cases) {
        const auto target = authorised_target(c.target, token);
        // ASSERT leaves the test at the first wrong verdict, before a value that may be absent is
        // read.
        ASSERT_EQ(target.has_value(), c.allowed) << c.target;
        if (!target) continue;
        EXPECT_EQ(target->path, c.path) << c.target;
        EXPECT_EQ(target->params, c.params) << c.target;
    }
}

TEST(ServeToken, RandomTokensAre128BitsInHexadecimal) {
    // Two draws are taken, so the test can check both the shape and that consecutive tokens
    // differ.
    const auto a = random_token(), b = random_token();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    // Lowercase only, as the {:02x} format writes.
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zor::cli
