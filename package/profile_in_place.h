#pragma once
// Reading a profile report in place: the message's structure checked as the Cap'n Proto library
// checks it, then the tiles' samples read straight from the words by several threads (tiles are
// independent), each step numbered by its value. Anything unusual (several segments, a far
// pointer, a list of another element size, any error) is left to the library, which reads the
// same report or finds the same first error; see ProfileReport::read.

#include <cstddef>
#include <optional>

#include "common/input_file.h"
#include "package/message.h"
#include "package/profile_report.h"
#include "package/tile_visitor.h"

namespace zor::package {

struct InPlaceReading {
    unsigned threads = 1;
    // A profile of fewer samples than this a thread is read by fewer threads: starting a
    // thread costs more than reading a small file.
    std::size_t min_samples_per_thread = std::size_t{1} << 16;
    // The mapped file the words lie in, if any: read ahead and let go part by part, and
    // watched for lost pages on every reading thread.
    const InputFile* input = nullptr;
    // Built by the reading threads, tile by tile, and finished once the report is complete.
    TileVisitor* visitor = nullptr;
};

// The report the library would read from `words`, when the in-place reading can vouch for it;
// nothing when the library must read the message (it may then still succeed).
std::optional<ProfileReport> read_profile_in_place(kj::ArrayPtr<const capnp::word> words,
                                                   const InPlaceReading& how);

}  // namespace zor::package
