#pragma once
// Reading Cap'n Proto messages from files, shared by the package and profile readers.

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/input_file.h"
#include "package/error.h"

namespace zor::package {

// Reader options for every file the system reads: nesting limit 64 and no traversal limit.
capnp::ReaderOptions capnp_reader_options();

// The same options with the traversal bounded by a small multiple of the message's own size.
// A reader that visits each part of a message once reads about `message_words` words, so no
// well-formed message is refused; a crafted message whose pointers all alias one large blob
// would otherwise make the reader copy that blob again and again.
capnp::ReaderOptions capnp_reader_options(std::size_t message_words);

// What converting one message into records may allocate for the elements of its struct
// lists: a small multiple of the message's size. The Cap'n Proto traversal bound counts an
// element of a zero-size struct as one word, but its record may take twenty; without this a
// small file of empty elements could ask for gigabytes. One budget is active per thread while
// it lives (the readers set it up around a conversion); the list readers charge it.
class RecordBudget {
  public:
    explicit RecordBudget(std::size_t message_bytes);
    RecordBudget(const RecordBudget&) = delete;
    RecordBudget& operator=(const RecordBudget&) = delete;
    ~RecordBudget();

    // Charges `count` records of `record_bytes` each to the active budget, if any; throws the
    // reader's kj::Exception when it is spent (callers run under the reader's boundary).
    static void charge(std::size_t count, std::size_t record_bytes);

    template <class Record, class List>
    static void charge_list(const List& list) {
        charge(list.size(), sizeof(Record));
    }

  private:
    std::size_t left_;
    RecordBudget* previous_;
};

// The words of one message (or of a whole input), 8-byte aligned as the reader needs them.
class MessageWords {
  public:
    MessageWords() = default;
    MessageWords(std::unique_ptr<capnp::word[]> words, std::size_t bytes)
        : words_(std::move(words)), bytes_(bytes) {}

    // The complete words; a trailing partial word is not part of any message.
    kj::ArrayPtr<const capnp::word> words() const {
        return kj::arrayPtr(words_.get(), bytes_ / sizeof(capnp::word));
    }
    std::size_t size_bytes() const { return bytes_; }

  private:
    std::unique_ptr<capnp::word[]> words_;
    std::size_t bytes_ = 0;
};

// Reads one message in the stream framing from an open descriptor: the segment table, then
// exactly the bytes it declares, nothing after them. A short input comes back short (the
// framing check of open_message reports it); running out of memory is ENOMEM.
std::expected<MessageWords, OsError> read_message_words(int fd);
std::expected<MessageWords, OsError> read_message_words(InputFile& input);

// How many bytes the message at the start of `held` takes, as far as those bytes tell: the
// first word, then the segment table, then the segments the table declares. A table of more
// segments than the framing allows stops at the first word, for the framing check to refuse.
// Once `held` covers the value returned, the value is final.
std::uint64_t framed_message_bytes(std::string_view held);

// Hands the words of the message at the start of the file behind `fd` to `use`, for the
// duration of the call. A regular file read from its start is mapped, not copied, and `use`
// runs under the mapping's guard: when the file is shortened meanwhile, whatever `use` made of
// the words must be dropped, and the result is the Capnp kind "the file was shortened while it
// was read". Anything else (a pipe, a device, a file already partly read) is read as
// read_message_words reads it. Either way `use` sees the same words: the declared message, or
// the shorter input. A failure to map or read is the Capnp kind with the system's text.
std::expected<void, PackageError> with_message_words(
    int fd, const std::function<void(kj::ArrayPtr<const capnp::word>)>& use);
// The same, also handing `use` the mapped input the words lie in (nullptr when they were read
// into memory), so that a reader that copies large parts out can let go of the mapping behind
// its copies (InputFile::copy_out).
std::expected<void, PackageError> with_message_input(
    int fd, const std::function<void(kj::ArrayPtr<const capnp::word>, const InputFile*)>& use);

// Copies bytes into an aligned buffer (tests and fuzz targets).
MessageWords message_words_from_bytes(std::string_view bytes);

// Frames one message at the start of `words` with the bounded options. Framing errors (empty,
// truncated, oversized segment table) become the Capnp kind.
std::expected<std::unique_ptr<capnp::FlatArrayMessageReader>, PackageError> open_message(
    kj::ArrayPtr<const capnp::word> words);
inline std::expected<std::unique_ptr<capnp::FlatArrayMessageReader>, PackageError> open_message(
    const MessageWords& words) {
    return open_message(words.words());
}

// The text as an owned string, or the Utf8 kind naming the first bad byte.
std::expected<std::string, PackageError> checked_text(capnp::Text::Reader text);

// Describes why `bytes` is not UTF-8, or nothing when it is.
std::optional<std::string> utf8_error(std::string_view bytes);

// The Capnp kind for an exception the reader threw.
PackageError capnp_error(const kj::Exception& e);

}  // namespace zor::package
