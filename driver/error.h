#pragma once
// The error kind of device access. Every failed system call becomes an Io error naming the
// step that failed; the other variants carry their own text or wrap a lower error kind.

#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "package/error.h"

namespace zor::driver {

class DriverError final : public ErrorSource {
  public:
    enum class Kind { Io, Invalid, Timeout, Package, Elf };

    // `operation` is a fixed text naming the failed step; `os_error` the errno it failed with.
    static DriverError io(const char* operation, int os_error);
    static DriverError invalid(std::string text);
    static DriverError timeout(std::string text);
    // Wraps an ELF reader error, which becomes the cause.
    template <class E>
    requires std::derived_from<E, ErrorSource>
    static DriverError elf(E reader_error) {
        return DriverError(Kind::Elf, std::make_shared<E>(std::move(reader_error)));
    }

    // A package error propagated through a device operation.
    DriverError(package::PackageError error);  // NOLINT: converts implicitly, as layers wrap

    Kind kind() const { return kind_; }
    // The operation text of an Io error, empty otherwise.
    const char* operation() const { return operation_; }
    // The errno of an Io error, 0 otherwise.
    int os_error() const { return os_error_; }
    // The text of an Invalid or Timeout error.
    const std::string& text() const { return text_; }

    std::string display() const override;
    const ErrorSource* cause() const override { return cause_.get(); }

  private:
    DriverError(Kind kind, std::shared_ptr<const ErrorSource> cause)
        : kind_(kind), cause_(std::move(cause)) {}
    DriverError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    const char* operation_ = "";
    int os_error_ = 0;
    std::string text_;
    std::shared_ptr<const ErrorSource> cause_;
};

// The Io error for `operation` with the calling thread's current errno.
DriverError io_error(const char* operation);

}  // namespace zor::driver
