/*
 * Wraps mmap and munmap so each mapped range has one owning Mapping. map turns a failure into an
 * OsError; moves hand the range over and leave the source empty; reset and the destructor unmap
 * only a non-empty range.
 */
#include "common/mapping.h"

#include <sys/mman.h>

#include <utility>

namespace zor {

std::expected<Mapping, OsError> Mapping::map(std::size_t size, int protection, int flags, int fd,
                                             off_t offset) {
    void* data = ::mmap(nullptr, size, protection, flags, fd, offset);
    // mmap reports failure with MAP_FAILED, not null, so that is the value compared.
    if (data == MAP_FAILED) return std::unexpected(OsError::last());
    return Mapping(data, size);
}

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    if (this != &other) {
        // The target first unmaps its own range so it is not leaked. The self check stops a
        // self-move from unmapping the range it keeps.
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Mapping::~Mapping() {
    reset();
}

void Mapping::reset() {
    // The null check makes reset a no-op on an empty or moved-from Mapping, so a destructor after
    // a move never unmaps.
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace zor
