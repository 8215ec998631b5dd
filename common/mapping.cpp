#include "common/mapping.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "common/fs.h"

namespace zor {

std::expected<Mapping, OsError> Mapping::map(std::size_t size, int protection, int flags, int fd,
                                             off_t offset) {
    void* data = ::mmap(nullptr, size, protection, flags, fd, offset);
    if (data == MAP_FAILED) return std::unexpected(OsError::last());
    return Mapping(data, size);
}

std::expected<Mapping, OsError> Mapping::map_file(const std::filesystem::path& path) {
    auto fd = fs::open_read(path);
    if (!fd) return std::unexpected(fd.error());
    return map_file(fd->get());
}

std::expected<Mapping, OsError> Mapping::map_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(OsError::last());
    if (!S_ISREG(st.st_mode)) return std::unexpected(OsError(ENODEV));
    if (st.st_size == 0) return Mapping();
    return map(static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd);
}

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    if (this != &other) {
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
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace zor
