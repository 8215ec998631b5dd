/*
 * Builds and renders DriverError values: each factory sets the kind and either a text or a cause,
 * and display prefixes that text or the cause's display according to the kind. io_error captures
 * errno at the moment it is called.
 */
#include "driver/error.h"

#include <fmt/format.h>

#include <cerrno>

namespace zor::driver {

// Only the pointer to operation is kept, so it must be text that outlives the error; the OsError
// cause supplies the text after the colon.
DriverError DriverError::io(const char* operation, int os_error) {
    DriverError e(Kind::Io, std::make_shared<OsError>(os_error));
    e.operation_ = operation;
    e.os_error_ = os_error;
    return e;
}

DriverError DriverError::invalid(std::string text) {
    return DriverError(Kind::Invalid, std::move(text));
}

DriverError DriverError::timeout(std::string text) {
    return DriverError(Kind::Timeout, std::move(text));
}

DriverError::DriverError(package::PackageError error)
    : kind_(Kind::Package), cause_(std::make_shared<package::PackageError>(std::move(error))) {}

std::string DriverError::display() const {
    switch (kind_) {
        case Kind::Io:
            return fmt::format("{}: {}", operation_, cause_->display());
        case Kind::Invalid:
            return fmt::format("invalid device data: {}", text_);
        case Kind::Timeout:
            return fmt::format("device timeout: {}", text_);
        case Kind::Package:
            return fmt::format("package error: {}", cause_->display());
        case Kind::Elf:
            return fmt::format("ELF error: {}", cause_->display());
    }
    // Reached only if kind_ holds a value outside the enumeration.
    return text_;
}

// Must be called before anything else can overwrite errno.
DriverError io_error(const char* operation) {
    return DriverError::io(operation, errno);
}

}  // namespace zor::driver
