/*
 * Tests Mapping with real mmap calls: ownership across moves, anonymous writable memory, a shared
 * file mapping at an offset, and the errors mmap reports. Each test gets a fresh directory: SetUp
 * makes it with mkdtemp, and TearDown removes it with everything written there. file() writes a
 * file in it, and map_whole maps a whole file read-only.
 */
#include "common/mapping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "common/fs.h"

namespace zor {
namespace {

namespace stdfs = std::filesystem;

class MappingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (stdfs::temp_directory_path() / "zor-mapping-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX inside the buffer, so the buffer itself is passed and its
        // result kept.
        dir_ = mkdtemp(pattern.data());
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    stdfs::path file(const std::string& name, const std::string& content) {
        std::ofstream(dir_ / name, std::ios::binary) << content;
        return dir_ / name;
    }

    // The whole file at `path`, read-only.
    static std::expected<Mapping, OsError> map_whole(const stdfs::path& path) {
        // The mapping outlives fd: under POSIX a mapping stays after its descriptor is closed.
        auto fd = fs::open_read(path);
        if (!fd) return std::unexpected(fd.error());
        return Mapping::map(stdfs::file_size(path), PROT_READ, MAP_PRIVATE, fd->get());
    }

    static std::string text(const Mapping& mapping) {
        return std::string(static_cast<const char*>(mapping.data()), mapping.size());
    }

    stdfs::path dir_;
};

TEST_F(MappingTest, OneOwnerAcrossMoves) {
    auto first = map_whole(file("c.o", "moved bytes"));
    ASSERT_TRUE(first);
    const void* data = first->data();
    Mapping second(std::move(*first));
    // The moved-from Mapping is empty, so its destructor cannot unmap what second now owns.
    EXPECT_EQ(first->size(), 0u);
    EXPECT_EQ(first->data(), nullptr);
    EXPECT_EQ(second.data(), data);

    auto other = map_whole(file("d.o", "other"));
    ASSERT_TRUE(other);
    second = std::move(*other);  // unmaps "moved bytes"
    EXPECT_EQ(text(second), "other");
    second.reset();
    EXPECT_EQ(second.size(), 0u);
    EXPECT_TRUE(second.bytes().empty());
}

TEST_F(MappingTest, AnonymousMemoryIsWritableThroughItsOwner) {
    // Three pages plus one byte: size() reports the size as asked, not rounded up, and anonymous
    // memory starts zeroed.
    auto mapping = Mapping::map(3 * 4096 + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    ASSERT_TRUE(mapping) << mapping.error().display();
    EXPECT_EQ(mapping->size(), 3 * 4096 + 1u);
    std::span<std::byte> bytes = mapping->writable_bytes();
    ASSERT_EQ(bytes.size(), mapping->size());
    for (std::byte b : bytes) ASSERT_EQ(b, std::byte{0});
    bytes.back() = std::byte{0x5a};
    EXPECT_EQ(mapping->bytes().back(), std::byte{0x5a});
    // The const and non-const data() give the same address.
    EXPECT_EQ(static_cast<const std::byte*>(std::as_const(*mapping).data()), bytes.data());
}

TEST_F(MappingTest, ASharedFileMappingFromAnOffsetWritesTheFile) {
    std::string content(2 * 4096, 'a');
    // Only the second page starts with page2, so reading it through a mapping at offset 4096 shows
    // the offset was applied.
    content.replace(4096, 5, "page2");
    auto path = file("regs", content);
    fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    auto mapping = Mapping::map(4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 4096);
    ASSERT_TRUE(mapping) << mapping.error().display();
    EXPECT_EQ(text(*mapping).substr(0, 5), "page2");
    std::memcpy(mapping->data(), "PAGE2", 5);
    // With MAP_SHARED the write reaches the file; the mapping is dropped before the file is read
    // back through fs::read_file.
    mapping->reset();
    EXPECT_EQ(fs::read_file(path)->substr(4096, 5), "PAGE2");
}

TEST_F(MappingTest, WhatMmapRefusesIsItsError) {
    fs::UniqueFd read_only(::open(file("ro", std::string(4096, 'r')).c_str(), O_RDONLY));
    ASSERT_GE(read_only.get(), 0);
    struct Case {
        const char* what;
        std::size_t size;
        int protection;
        int flags;
        int fd;
        off_t offset;
        int code;
    } cases[] = {
        {"zero size", 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0, EINVAL},
        {"no descriptor", 4096, PROT_READ, MAP_SHARED, -1, 0, EBADF},
        {"offset off a page", 4096, PROT_READ, MAP_SHARED, read_only.get(), 100, EINVAL},
        {"shared write to a read-only file", 4096, PROT_READ | PROT_WRITE, MAP_SHARED,
         read_only.get(), 0, EACCES},
    };
    // SCOPED_TRACE names the case in any failure. Each expected code is the errno mmap gives for
    // that case, as reported by error().code().
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto mapping = Mapping::map(c.size, c.protection, c.flags, c.fd, c.offset);
        ASSERT_FALSE(mapping);
        EXPECT_EQ(mapping.error().code(), c.code);
    }
}

}  // namespace
}  // namespace zor
