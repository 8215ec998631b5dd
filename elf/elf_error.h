#pragma once
// The error kind of object inspection, linking and kernel compilation.

#include <memory>
#include <string>

#include "common/error.h"

namespace zor::elf {

class ElfError final : public ErrorSource {
  public:
    enum class Kind { Io, Object, Tool, Link, Config };

    // A file-system or process error of the platform; it becomes the cause.
    ElfError(OsError os);  // NOLINT: converts implicitly where an I/O failure propagates
    static ElfError io(OsError os) { return ElfError(os); }
    // An I/O failure described by some other error (for example one already wrapped in
    // context); it becomes the cause.
    static ElfError io(std::shared_ptr<const ErrorSource> cause);
    // The ELF reader rejected the object; `reader_text` is the reader's own description and
    // becomes the cause.
    static ElfError object(std::string reader_text);
    // An external tool failed; no cause.
    static ElfError tool(std::string text);
    // A link or inspection rule failed; no cause.
    static ElfError link(std::string text);
    // A setting from the environment cannot be used (the text names it); no cause.
    static ElfError config(std::string text);

    Kind kind() const { return kind_; }
    // The message inside the display template (the wrapped error's text for Io and Object).
    const std::string& text() const { return text_; }

    std::string display() const override;
    const ErrorSource* cause() const override { return cause_.get(); }

    bool operator==(const ElfError& other) const {
        return kind_ == other.kind_ && text_ == other.text_;
    }

  private:
    ElfError(Kind kind, std::string text, std::shared_ptr<const ErrorSource> cause);

    Kind kind_;
    std::string text_;
    std::shared_ptr<const ErrorSource> cause_;
};

}  // namespace zor::elf
