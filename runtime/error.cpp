/*
 * Wraps a driver error as a shared cause of a runtime error and prefixes its text with "driver
 * error" when displayed.
 */
#include "runtime/error.h"

#include <fmt/format.h>

namespace zor::runtime {

RuntimeError::RuntimeError(driver::DriverError error)
    : kind_(Kind::Driver), driver_(std::make_shared<driver::DriverError>(std::move(error))) {}

std::string RuntimeError::display() const {
    return fmt::format("driver error: {}", driver_->display());
}

}  // namespace zor::runtime
