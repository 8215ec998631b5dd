/*
 * Builds the error values for object reading, linking, tool runs and configuration, and renders
 * each kind behind its own display prefix. The io and object factories keep a cause, and that
 * cause's own display supplies the text. Tool, link and config errors carry only their text.
 */
#include "elf/elf_error.h"

#include <fmt/format.h>

namespace zor::elf {

ElfError::ElfError(Kind kind, std::string text, std::shared_ptr<const ErrorSource> cause)
    : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}

ElfError::ElfError(OsError os) : ElfError(Kind::Io, os.display(), std::make_shared<OsError>(os)) {}

ElfError ElfError::io(std::shared_ptr<const ErrorSource> cause) {
    // A null cause gives empty text, so display() prints only the prefix.
    std::string text = cause ? cause->display() : std::string();
    return ElfError(Kind::Io, std::move(text), std::move(cause));
}

ElfError ElfError::object(std::string reader_text) {
    auto cause = std::make_shared<MessageError>(reader_text);
    return ElfError(Kind::Object, std::move(reader_text), std::move(cause));
}

ElfError ElfError::tool(std::string text) {
    return ElfError(Kind::Tool, std::move(text), nullptr);
}

ElfError ElfError::link(std::string text) {
    return ElfError(Kind::Link, std::move(text), nullptr);
}

ElfError ElfError::config(std::string text) {
    return ElfError(Kind::Config, std::move(text), nullptr);
}

std::string ElfError::display() const {
    switch (kind_) {
        case Kind::Io:
            return fmt::format("I/O error: {}", text_);
        case Kind::Object:
            return fmt::format("object error: {}", text_);
        case Kind::Tool:
            return fmt::format("tool failed: {}", text_);
        case Kind::Config:
            return fmt::format("configuration error: {}", text_);
        case Kind::Link:
            break;
    }
    // Kind::Link breaks out of the switch to reach this return, which also gives the function a
    // value for any kind the switch does not match.
    return fmt::format("link error: {}", text_);
}

}  // namespace zor::elf
