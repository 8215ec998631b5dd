/*
 * Builds and prints package read errors. Four factories pick a kind over one private constructor,
 * which wraps the text in a MessageError as the cause for every kind but Invalid. display() puts a
 * kind prefix before the text, so schema_enum(4) shows as unknown schema enum value: 4.
 */
#include "package/error.h"

#include <fmt/format.h>

namespace zor::package {

PackageError::PackageError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {
    // An Invalid error is its own message and gets no cause.
    if (kind_ != Kind::Invalid) cause_ = std::make_shared<MessageError>(text_);
}

PackageError PackageError::capnp(std::string reader_text) {
    return PackageError(Kind::Capnp, std::move(reader_text));
}

PackageError PackageError::utf8(std::string decoding_text) {
    return PackageError(Kind::Utf8, std::move(decoding_text));
}

PackageError PackageError::schema_enum(std::uint16_t value) {
    return PackageError(Kind::SchemaEnum, std::to_string(value));
}

PackageError PackageError::invalid(std::string message) {
    return PackageError(Kind::Invalid, std::move(message));
}

std::string PackageError::display() const {
    switch (kind_) {
        case Kind::Capnp:
            return fmt::format("Cap'n Proto error: {}", text_);
        case Kind::Utf8:
            return fmt::format("invalid UTF-8 text: {}", text_);
        case Kind::SchemaEnum:
            return fmt::format("unknown schema enum value: {}", text_);
        case Kind::Invalid:
            break;
    }
    // Invalid breaks out of the switch to this line, as would a value outside the four kinds.
    return fmt::format("invalid package: {}", text_);
}

}  // namespace zor::package
