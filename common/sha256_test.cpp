/*
 * Checks the free sha256 and the streaming Sha256 against fixed digests, that feeding one byte at
 * a time matches a single update, and that a second finish fails.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace zor {
namespace {

struct Vector {
    std::string input;
    const char* hex;
};

TEST(Sha256, KnownVectors) {
    // Empty, one-block, 56-byte and million-byte inputs: the 56-byte one pushes the padding into
    // an extra block, and the last runs many blocks through one context.
    const Vector cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Vector& c : cases) {
        auto digest = sha256(c.input);
        ASSERT_TRUE(digest) << c.hex;
        EXPECT_EQ(to_hex(*digest), c.hex);
    }
}

TEST(Sha256, PiecewiseUpdatesEqualOneUpdate) {
    std::string text = "zor-stack-kernel-cache-v1";
    // The embedded NUL checks that it is hashed like any other byte and does not end the input.
    text.push_back('\0');
    text += "zor21";
    Sha256 hash;
    for (char c : text) hash.update(&c, 1);
    auto whole = sha256(text);
    auto pieces = hash.finish();
    ASSERT_TRUE(whole && pieces);
    EXPECT_EQ(*pieces, *whole);
}

TEST(Sha256, FinishedHashRefusesToFinishAgain) {
    Sha256 hash;
    hash.update("abc");
    ASSERT_TRUE(hash.finish());
    auto again = hash.finish();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), ENOMEM);
}

}  // namespace
}  // namespace zor
