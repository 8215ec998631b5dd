#pragma once
// The error kind of the runtime facade: every failure of the device layer, wrapped so that the
// front end shows where it came from.

#include <memory>
#include <string>

#include "common/error.h"
#include "driver/error.h"

namespace zor::runtime {

class RuntimeError final : public ErrorSource {
  public:
    enum class Kind { Driver };

    // A device error propagated through the runtime; it becomes the cause.
    RuntimeError(driver::DriverError error);  // NOLINT: converts implicitly, as layers wrap

    Kind kind() const { return kind_; }
    const driver::DriverError& driver_error() const { return *driver_; }

    std::string display() const override;
    const ErrorSource* cause() const override { return driver_.get(); }

  private:
    Kind kind_;
    std::shared_ptr<const driver::DriverError> driver_;
};

}  // namespace zor::runtime
