/*
 * Tests the kernel entry value format in two ways. Encoding and then decoding under the same key
 * must give back the three files byte for byte, including all-empty files and a 70000-byte file of
 * zero bytes. Each check the decoder makes must also refuse a value altered to fail exactly that
 * check. Bad values are made from one good encoding by patching a byte, cutting it short or adding
 * a byte, and the error text must contain the expected reason.
 */
#include "elf/kernel/cache_entry.h"

#include <gtest/gtest.h>

#include <functional>

namespace zor::elf {
namespace {

Sha256Digest key_of(std::string_view text) {
    return *sha256(text);
}

// The object holds a zero byte, so it is built with an explicit length of 6; a plain literal would
// stop at the zero. The gp text is 24 bytes, which puts its bytes at offsets 67 to 90.
const KernelEntryFiles kFiles{"BRINC-GP 1\ntarget zor21\n",
                              std::string("\x7f"
                                          "ELF\0\1",
                                          6),
                              "{}\n"};

TEST(KernelEntry, RoundTripsItsFilesExactly) {
    const KernelEntryFiles cases[] = {kFiles, {"", "", ""}, {std::string(70000, '\0'), "o", ""}};
    for (const KernelEntryFiles& files : cases) {
        auto value = encode_kernel_entry(key_of("k"), files);
        ASSERT_TRUE(value);
        auto back = decode_kernel_entry(*value, key_of("k"));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->gp, files.gp);
        EXPECT_EQ(back->object, files.object);
        EXPECT_EQ(back->metadata, files.metadata);
    }
}

// Offsets in the value of kFiles: magic 0, version 8, key 12, count 44, first name length 48,
// first name 50, first size 59, first bytes 67.
TEST(KernelEntry, EveryCheckRefusesWhatFailsIt) {
    const std::string good = *encode_kernel_entry(key_of("k"), kFiles);
    // Replaces one byte of a copy of the good value, so the length stays the same and only the
    // content-dependent checks see the change.
    const auto patched = [&](std::size_t at, char byte) {
        std::string v = good;
        v[at] = byte;
        return v;
    };
    struct Case {
        std::string what;
        std::string value;
        std::string reason;
    };
    // Each patch targets one field. Version 2 sets the low byte of the little-endian version. A
    // name length of 8 makes the name read "kernel.g". Byte 66 is the most significant byte of the
    // first size, so the size becomes 2^56 + 24. The object cut keeps 67 + 24 + 20 = 111 bytes,
    // which ends inside the object's bytes.
    const Case cases[] = {
        {"empty", "", "not a kernel cache entry"},
        {"other magic", patched(0, 'z'), "not a kernel cache entry"},
        {"header cut", good.substr(0, 20), "truncated in its header"},
        {"version 2", patched(8, 2), "entry format version 2, not 1"},
        {"version 0", patched(8, 0), "entry format version 0, not 1"},
        {"key", patched(12, static_cast<char>(good[12] ^ 1)), "stored for another key"},
        {"count", patched(44, 4), "4 artifacts, not 3"},
        {"name", patched(50, 'K'), "artifact 1 is not kernel.gp"},
        {"name length", patched(48, 8), "artifact 1 is not kernel.gp"},
        {"size beyond the value", patched(66, 1), "kernel.gp is cut short"},
        {"cut in the object", good.substr(0, 67 + kFiles.gp.size() + 20), "cut short"},
        {"digest cut", good.substr(0, good.size() - 1), "its digest is cut short"},
        {"trailing byte", good + "x", "bytes follow its digest"},
        {"flipped content", patched(70, static_cast<char>(good[70] ^ 0x20)),
         "its digest does not match its content"},
        {"flipped digest", patched(good.size() - 1, static_cast<char>(good.back() ^ 1)),
         "its digest does not match its content"},
    };
    // Matches the reason as a substring, so the decoder may add detail around it.
    for (const Case& c : cases) {
        auto got = decode_kernel_entry(c.value, key_of("k"));
        ASSERT_FALSE(got) << c.what;
        EXPECT_NE(got.error().find(c.reason), std::string::npos) << c.what << ": " << got.error();
    }
    // An untouched good value still fails under any key other than the one it was encoded for.
    EXPECT_FALSE(decode_kernel_entry(good, key_of("other")));
}

}  // namespace
}  // namespace zor::elf
