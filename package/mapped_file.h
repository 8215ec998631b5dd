#pragma once
// A read-only private mapping of a whole regular file: the package reader works on the page
// cache directly instead of copying the file into fresh memory first, which halves both the
// memory it touches and the time a large package takes to read.

#include <cstddef>
#include <expected>
#include <optional>

#include "common/error.h"
#include "common/mapping.h"

namespace zor::package {

class MappedFile {
  public:
    // Maps what is left of the file behind `fd`. Nothing when the descriptor is not a regular
    // file positioned at its start (a pipe, a terminal, a file already partly read): the caller
    // then reads it instead. An empty file maps to an empty range.
    static std::expected<std::optional<MappedFile>, OsError> map(int fd);

    // Page-aligned, so fit for a reader that wants 8-byte words.
    const void* data() const { return mapping_.data(); }
    std::size_t size() const { return mapping_.size(); }

    // Runs `body`, which reads the mapping. Another process may shorten the file meanwhile; a
    // page that has lost its file behind it then reads as zeros instead of ending the process,
    // and the result is false: whatever `body` made of those bytes must be thrown away. Other
    // threads may read other mappings under their own guards at the same time.
    template <class Body>
    bool read_guarded(Body&& body) const {
        Guard guard(*this);
        body();
        return guard.intact();
    }

  private:
    // Watches the mapping for the duration of one read_guarded call on the calling thread.
    // Reads on several threads at once each watch their own mapping under one fault handler,
    // installed when the first of them starts; the last to end puts the previous handler back,
    // also when it ends by an exception.
    class Guard {
      public:
        explicit Guard(const MappedFile& file);
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();
        bool intact() const;

      private:
        bool installed_ = false;
        bool nested_ = false;  // inside another guard of this thread, which sees its faults
    };

    explicit MappedFile(Mapping mapping) : mapping_(std::move(mapping)) {}

    Mapping mapping_;
};

}  // namespace zor::package
