#include "package/message.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace zor::package {

namespace {
// Room for the segment table and a reader that looks at the root more than once.
constexpr std::size_t kTraversalSlackWords = 1 << 16;
constexpr std::size_t kTraversalFactor = 4;
}  // namespace

capnp::ReaderOptions capnp_reader_options() {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = std::numeric_limits<std::uint64_t>::max();
    options.nestingLimit = 64;
    return options;
}

capnp::ReaderOptions capnp_reader_options(std::size_t message_words) {
    capnp::ReaderOptions options = capnp_reader_options();
    std::size_t limit = message_words;
    if (limit > (std::numeric_limits<std::size_t>::max() - kTraversalSlackWords) / kTraversalFactor) {
        return options;
    }
    options.traversalLimitInWords = limit * kTraversalFactor + kTraversalSlackWords;
    return options;
}

std::expected<MessageWords, OsError> read_message_words(int fd) {
    std::size_t capacity = 1 << 16;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // One word more than the size so that the read that finds the end needs no growth.
        capacity = static_cast<std::size_t>(st.st_size) + sizeof(capnp::word);
    }
    std::size_t words = (capacity + sizeof(capnp::word) - 1) / sizeof(capnp::word);
    auto buffer = std::make_unique_for_overwrite<capnp::word[]>(words);
    std::size_t used = 0;
    for (;;) {
        std::size_t cap_bytes = words * sizeof(capnp::word);
        if (used == cap_bytes) {
            std::size_t grown = words * 2;
            auto bigger = std::make_unique_for_overwrite<capnp::word[]>(grown);
            std::memcpy(bigger.get(), buffer.get(), used);
            buffer = std::move(bigger);
            words = grown;
            cap_bytes = words * sizeof(capnp::word);
        }
        ssize_t n = ::read(fd, reinterpret_cast<char*>(buffer.get()) + used, cap_bytes - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(OsError::last());
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    return MessageWords(std::move(buffer), used);
}

MessageWords message_words_from_bytes(std::string_view bytes) {
    std::size_t words = bytes.size() / sizeof(capnp::word) + 1;
    auto buffer = std::make_unique_for_overwrite<capnp::word[]>(words);
    if (!bytes.empty()) std::memcpy(buffer.get(), bytes.data(), bytes.size());
    return MessageWords(std::move(buffer), bytes.size());
}

std::expected<std::unique_ptr<capnp::FlatArrayMessageReader>, PackageError> open_message(
    const MessageWords& words) {
    std::unique_ptr<capnp::FlatArrayMessageReader> reader;
    kj::Maybe<kj::Exception> failure = kj::runCatchingExceptions([&]() {
        reader = std::make_unique<capnp::FlatArrayMessageReader>(
            words.words(), capnp_reader_options(words.words().size()));
    });
    KJ_IF_MAYBE (e, failure) {
        return std::unexpected(capnp_error(*e));
    }
    return reader;
}

std::optional<std::string> utf8_error(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return fmt::format("invalid byte 0x{:02x} at offset {}", c, i);
        }
        for (std::size_t k = 1; k < len; ++k) {
            if (i + k >= n) return fmt::format("incomplete sequence at offset {}", i);
            unsigned char cc = p[i + k];
            unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (cc < min || cc > max) return fmt::format("invalid sequence at offset {}", i);
        }
        i += len;
    }
    return std::nullopt;
}

std::expected<std::string, PackageError> checked_text(capnp::Text::Reader text) {
    std::string_view view(text.cStr(), text.size());
    if (auto err = utf8_error(view)) return std::unexpected(PackageError::utf8(*err));
    return std::string(view);
}

PackageError capnp_error(const kj::Exception& e) {
    // Failed requirements read "expected <condition>; <explanation>": the explanation is what a
    // user can act on.
    std::string text = e.getDescription().cStr();
    if (text.starts_with("expected ")) {
        auto semi = text.find("; ");
        if (semi != std::string::npos) text.erase(0, semi + 2);
    }
    return PackageError::capnp(std::move(text));
}

}  // namespace zor::package
