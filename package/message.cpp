#include "package/message.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "common/fs.h"
#include "common/little_endian.h"
#include "common/text.h"

namespace zor::package {

namespace {
// Room for the segment table and a reader that looks at the root more than once.
constexpr std::size_t kTraversalSlackWords = 1 << 16;
constexpr std::size_t kTraversalFactor = 4;
}  // namespace

namespace {
// Honest files need about twice their size in records; four times leaves room for files of
// small records (a binding of empty texts and lists), and the slack for small files.
constexpr std::size_t kRecordFactor = 4;
constexpr std::size_t kRecordSlackBytes = std::size_t{1} << 16;
thread_local RecordBudget* active_budget = nullptr;
}  // namespace

RecordBudget::RecordBudget(std::size_t message_bytes) : previous_(active_budget) {
    left_ = message_bytes >
                    (std::numeric_limits<std::size_t>::max() - kRecordSlackBytes) / kRecordFactor
                ? std::numeric_limits<std::size_t>::max()
                : message_bytes * kRecordFactor + kRecordSlackBytes;
    active_budget = this;
}

RecordBudget::~RecordBudget() {
    active_budget = previous_;
}

void RecordBudget::charge(std::size_t count, std::size_t record_bytes) {
    RecordBudget* budget = active_budget;
    if (budget == nullptr || count == 0) return;
    if (count > budget->left_ / record_bytes) {
        kj::throwFatalException(kj::Exception(
            kj::Exception::Type::FAILED, __FILE__, __LINE__,
            kj::str("the message's lists would take more memory than a message of its size can "
                    "hold")));
    }
    budget->left_ -= count * record_bytes;
}

capnp::ReaderOptions capnp_reader_options() {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = std::numeric_limits<std::uint64_t>::max();
    options.nestingLimit = 64;
    return options;
}

capnp::ReaderOptions capnp_reader_options(std::size_t message_words) {
    capnp::ReaderOptions options = capnp_reader_options();
    std::size_t limit = message_words;
    if (limit >
        (std::numeric_limits<std::size_t>::max() - kTraversalSlackWords) / kTraversalFactor) {
        return options;
    }
    options.traversalLimitInWords = limit * kTraversalFactor + kTraversalSlackWords;
    return options;
}

namespace {

// The stream framing never has more segments than this; the reader refuses such a table.
constexpr std::uint64_t kMaxSegments = 512;

// A word buffer that grows as bytes arrive, never beyond what the input has delivered (plus
// the doubling), so a header that claims gigabytes costs nothing until they are there.
class WordBuffer {
  public:
    std::size_t size() const { return used_; }

    // Reads until `want` bytes are held in all or the input ends.
    std::expected<void, OsError> fill(InputFile& input, std::size_t want) {
        while (used_ < want) {
            if (used_ == capacity_bytes()) grow(want);
            std::size_t room = std::min(capacity_bytes(), want) - used_;
            auto n = input.read_some({bytes() + used_, room});
            if (!n) return std::unexpected(n.error());
            if (*n == 0) return {};
            used_ += *n;
        }
        return {};
    }

    std::string_view held() const { return {bytes(), used_}; }

    MessageWords release() { return MessageWords(std::move(words_), used_); }

  private:
    char* bytes() const { return reinterpret_cast<char*>(words_.get()); }
    std::size_t capacity_bytes() const { return capacity_words_ * sizeof(capnp::word); }

    void grow(std::size_t want) {
        constexpr std::size_t kFirst = std::size_t{1} << 16;
        std::size_t bytes_wanted = std::min(want, std::max(kFirst, capacity_bytes() * 2));
        std::size_t words = (bytes_wanted + sizeof(capnp::word) - 1) / sizeof(capnp::word);
        auto bigger = std::make_unique_for_overwrite<capnp::word[]>(words);
        if (used_ > 0) std::memcpy(bigger.get(), words_.get(), used_);
        words_ = std::move(bigger);
        capacity_words_ = words;
    }

    std::unique_ptr<capnp::word[]> words_;
    std::size_t capacity_words_ = 0;
    std::size_t used_ = 0;
};

}  // namespace

std::uint64_t framed_message_bytes(std::string_view held) {
    constexpr std::size_t kFirstWord = sizeof(capnp::word);
    if (held.size() < kFirstWord) return kFirstWord;
    auto u32_at = [&](std::size_t offset) { return le::load<std::uint32_t>(held.data() + offset); };
    std::uint64_t segments = std::uint64_t{u32_at(0)} + 1;
    if (segments > kMaxSegments) return kFirstWord;
    std::uint64_t table = (4 + 4 * segments + 7) / 8 * 8;
    if (held.size() < table) return table;
    std::uint64_t total = table;
    for (std::uint64_t i = 0; i < segments; ++i) {
        total += std::uint64_t{u32_at(static_cast<std::size_t>(4 + 4 * i))} * sizeof(capnp::word);
    }
    return total;
}

// The segment table first, then exactly the bytes it declares: whatever follows the message
// (a second message, a stream that never ends) is not read. An input that ends early comes
// back short, for the framing check to report.
std::expected<MessageWords, OsError> read_message_words(int fd) {
    auto input = InputFile::borrow(fd);
    if (!input) return std::unexpected(input.error());
    return read_message_words(*input);
}

std::expected<MessageWords, OsError> read_message_words(InputFile& input) {
    WordBuffer buffer;
    try {
        std::uint64_t want = sizeof(capnp::word);
        for (;;) {
            if (want > std::numeric_limits<std::size_t>::max()) {
                return std::unexpected(OsError(EFBIG));
            }
            if (auto r = buffer.fill(input, static_cast<std::size_t>(want)); !r) {
                return std::unexpected(r.error());
            }
            if (buffer.size() < want) break;
            std::uint64_t next = framed_message_bytes(buffer.held());
            if (next == want) break;
            want = next;
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(OsError(ENOMEM));
    }
    return buffer.release();
}

std::expected<void, PackageError> with_message_words(
    int fd, const std::function<void(kj::ArrayPtr<const capnp::word>)>& use) {
    return with_message_input(
        fd, [&](kj::ArrayPtr<const capnp::word> words, const InputFile*) { use(words); });
}

std::expected<void, PackageError> with_message_input(
    int fd, const std::function<void(kj::ArrayPtr<const capnp::word>, const InputFile*)>& use) {
    auto input = InputFile::borrow(fd);
    if (!input) return std::unexpected(PackageError::capnp(input.error().display()));
    if (input->mappable()) {
        if (auto r = input->map(); !r)
            return std::unexpected(PackageError::capnp(r.error().display()));
    }
    if (input->mapped()) {
        const InputFile& file = *input;
        bool intact = file.read_guarded([&]() {
            // The segment table is read under the guard too: the file may shrink before it.
            auto bytes = file.bytes();
            std::string_view held(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            std::uint64_t message =
                std::min<std::uint64_t>(framed_message_bytes(held), held.size());
            use(kj::arrayPtr(reinterpret_cast<const capnp::word*>(bytes.data()),
                             static_cast<std::size_t>(message) / sizeof(capnp::word)),
                &file);
        });
        if (!intact) return std::unexpected(PackageError::capnp(std::string(kShortenedWhileRead)));
        return {};
    }
    if (input->mappable()) {
        // A file system that cannot map it: map() has read it whole.
        auto bytes = input->bytes();
        auto words = message_words_from_bytes(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        use(words.words(), nullptr);
        return {};
    }
    // A pipe or device (or a file already partly read): exactly the message, nothing after it.
    auto words = read_message_words(*input);
    if (!words) return std::unexpected(PackageError::capnp(words.error().display()));
    use(words->words(), nullptr);
    return {};
}

MessageWords message_words_from_bytes(std::string_view bytes) {
    std::size_t words = bytes.size() / sizeof(capnp::word) + 1;
    auto buffer = std::make_unique_for_overwrite<capnp::word[]>(words);
    if (!bytes.empty()) std::memcpy(buffer.get(), bytes.data(), bytes.size());
    return MessageWords(std::move(buffer), bytes.size());
}

std::expected<std::unique_ptr<capnp::FlatArrayMessageReader>, PackageError> open_message(
    kj::ArrayPtr<const capnp::word> words) {
    std::unique_ptr<capnp::FlatArrayMessageReader> reader;
    kj::Maybe<kj::Exception> failure = kj::runCatchingExceptions([&]() {
        reader = std::make_unique<capnp::FlatArrayMessageReader>(
            words, capnp_reader_options(words.size()));
    });
    KJ_IF_MAYBE (e, failure) {
        return std::unexpected(capnp_error(*e));
    }
    return reader;
}

std::optional<std::string> utf8_error(std::string_view s) {
    using Status = text::Utf8Sequence::Status;
    for (std::size_t i = 0; i < s.size();) {
        const text::Utf8Sequence seq = text::decode_utf8(s.substr(i));
        switch (seq.status) {
            case Status::Valid:
                break;
            case Status::BadLead:
                return fmt::format("invalid byte 0x{:02x} at offset {}",
                                   static_cast<unsigned char>(s[i]), i);
            case Status::Truncated:
                return fmt::format("incomplete sequence at offset {}", i);
            case Status::BadContinuation:
                return fmt::format("invalid sequence at offset {}", i);
        }
        i += seq.length;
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
