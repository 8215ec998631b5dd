#pragma once
// The error chain every subsystem error kind plugs into, so the front end can print any
// failure with its causes without knowing the kind.

#include <concepts>
#include <memory>
#include <string>
#include <utility>

namespace zor {

// One link of an error chain: its own display text and the error that caused it.
class ErrorSource {
  public:
    virtual ~ErrorSource() = default;
    virtual std::string display() const = 0;
    // The next link of the chain, or nullptr when this error has no cause.
    virtual const ErrorSource* cause() const = 0;
};

// An operating-system error: errno, displayed with the system's own text.
class OsError final : public ErrorSource {
  public:
    explicit OsError(int code) : code_(code) {}
    // The calling thread's current errno.
    static OsError last();
    int code() const { return code_; }
    std::string display() const override;
    const ErrorSource* cause() const override { return nullptr; }

  private:
    int code_;
};

// A plain text, optionally caused by another error.
class MessageError final : public ErrorSource {
  public:
    explicit MessageError(std::string text, std::shared_ptr<const ErrorSource> inner = nullptr)
        : text_(std::move(text)), inner_(std::move(inner)) {}
    std::string display() const override { return text_; }
    const ErrorSource* cause() const override { return inner_.get(); }

  private:
    std::string text_;
    std::shared_ptr<const ErrorSource> inner_;
};

// The error a command handler returns: any error kind, a plain message, or either of them
// wrapped in context text. Cheap to copy; the chain is shared.
class Error final : public ErrorSource {
  public:
    template <class E>
    requires(std::derived_from<E, ErrorSource> && !std::same_as<E, Error>) Error(E err)
        : head_(std::make_shared<E>(std::move(err))) {}

    static Error msg(std::string text) { return Error(MessageError(std::move(text))); }

    // This error wrapped under `text`: the text is displayed and this error becomes its cause.
    Error context(std::string text) const { return Error(MessageError(std::move(text), head_)); }

    std::string display() const override { return head_->display(); }
    const ErrorSource* cause() const override { return head_->cause(); }
    // The innermost kind this error was made from, for callers that inspect it.
    const ErrorSource& head() const { return *head_; }

  private:
    std::shared_ptr<const ErrorSource> head_;
};

}  // namespace zor
