#pragma once
// A memory mapping with one owner, unmapped when dropped.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <span>

#include "common/error.h"

namespace zor {

class Mapping {
  public:
    // No mapping: an empty range.
    Mapping() = default;
    // Takes over the mapping of `size` bytes at `data` (as mmap returned it).
    Mapping(void* data, std::size_t size) : data_(data), size_(size) {}

    // A new mapping, as mmap(2) makes it with these arguments (a null hint: the system picks
    // the address). Whatever mmap refuses, a zero size included, is its error.
    static std::expected<Mapping, OsError> map(std::size_t size, int protection, int flags,
                                               int fd = -1, off_t offset = 0);

    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();

    // Page-aligned when not empty.
    const void* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<const std::byte> bytes() const {
        return {static_cast<const std::byte*>(data_), size_};
    }
    // Write access, for a mapping made writable; through a non-const owner only.
    void* data() { return data_; }
    std::span<std::byte> writable_bytes() { return {static_cast<std::byte*>(data_), size_}; }

    // Unmaps now; the range becomes empty.
    void reset();

  private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace zor
