#pragma once
// A read-only private mapping of a whole regular file: the package reader works on the page
// cache directly instead of copying the file into fresh memory first, which halves both the
// memory it touches and the time a large package takes to read.

#include <cstddef>
#include <expected>
#include <optional>

#include "common/error.h"

namespace zor::package {

class MappedFile {
public:
    // Maps what is left of the file behind `fd`. Nothing when the descriptor is not a regular
    // file positioned at its start (a pipe, a terminal, a file already partly read): the caller
    // then reads it instead. An empty file maps to an empty range.
    static std::expected<std::optional<MappedFile>, OsError> map(int fd);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    // Page-aligned, so fit for a reader that wants 8-byte words.
    const void* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
    void release();

    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace zor::package
