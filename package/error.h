#pragma once
// The error kind of package and profile reading.

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace zor::package {

class PackageError final : public ErrorSource {
  public:
    enum class Kind { Capnp, Utf8, SchemaEnum, Invalid };

    // A Cap'n Proto reader failure (framing, pointer, bounds, nesting); `reader_text` is the
    // reader's own description and becomes the cause.
    static PackageError capnp(std::string reader_text);
    // A Text field that is not UTF-8; `decoding_text` describes where and becomes the cause.
    static PackageError utf8(std::string decoding_text);
    // An enum number the schema does not define.
    static PackageError schema_enum(std::uint16_t value);
    // A structural rule that failed; no cause.
    static PackageError invalid(std::string message);

    Kind kind() const { return kind_; }
    // The wrapped error's text, or the message of an Invalid error.
    const std::string& text() const { return text_; }

    std::string display() const override;
    const ErrorSource* cause() const override { return cause_.get(); }

    bool operator==(const PackageError& other) const {
        return kind_ == other.kind_ && text_ == other.text_;
    }

  private:
    PackageError(Kind kind, std::string text);

    Kind kind_;
    std::string text_;
    std::shared_ptr<const MessageError> cause_;
};

}  // namespace zor::package
