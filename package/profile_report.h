#pragma once
// The in-memory cycle profile report and its reader.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "common/input_file.h"
#include "package/error.h"
#include "package/message.h"
#include "package/records.h"

namespace zor::package {

struct CycleSample {
    std::uint32_t step = 0;  // the index of the sample's step in the report's `steps`
    std::uint32_t start_cycle = 0;
    std::uint32_t end_cycle = 0;

    bool operator==(const CycleSample&) const = default;
};

struct TileProfile {
    std::uint32_t physical_tile = 0;
    std::vector<CycleSample> samples;

    bool operator==(const TileProfile&) const = default;
};

// How many threads read a profile: ZOR_THREADS when set to a positive number, otherwise one a
// core. Reading profiles is the one place the program works on more than one thread.
unsigned reader_threads();

class TileVisitor;

struct ProfileReport {
    std::vector<TileProfile> tiles;
    std::uint64_t clock_hz = 0;  // 0: unknown
    // Every distinct step once, numbered in the order of first use (tiles, then samples, in
    // file order). A profile's millions of samples repeat a few hundred steps: consumers work
    // out what they need once per step and find it again by the sample's index.
    std::vector<ProfileStep> steps;

    // Reads one report from an open descriptor positioned at its start: a regular file is
    // mapped, anything else read (with_message_words). Nothing is returned on failure; nothing
    // is logged.
    static std::expected<ProfileReport, PackageError> read(int fd);
    // The same, `visitor` (see tile_visitor.h) built from the samples as they are read, also
    // when the library reads them; it is finished when the result is a report.
    static std::expected<ProfileReport, PackageError> read(int fd, TileVisitor* visitor);
    // Reads one report from message words in memory; the report keeps nothing of them. Words
    // that lie in a mapped file come with their input (below), so that the reading threads
    // are watched for pages lost under them.
    static std::expected<ProfileReport, PackageError> read(kj::ArrayPtr<const capnp::word> words);
    static std::expected<ProfileReport, PackageError> read(const MessageWords& words) {
        return read(words.words());
    }
    // The same from words lying in `input`'s mapping (nullptr: in memory of their own). The
    // samples are read in place by reader_threads() threads; a message read in place gives
    // the report the library gives, and any other (an unusual layout, an error) is read by
    // the library, so results and errors are the library's.
    static std::expected<ProfileReport, PackageError> read(kj::ArrayPtr<const capnp::word> words,
                                                           const InputFile* input,
                                                           TileVisitor* visitor = nullptr);
    // The library's reading alone, one thread (the reference the in-place reading matches).
    static std::expected<ProfileReport, PackageError> read_with_library(
        kj::ArrayPtr<const capnp::word> words);

    std::size_t sample_count() const;

    // A table with one entry per step has step_slots() entries and finds a sample's entry at
    // step_slot(sample). The last slot stands for an index past `steps`, which only a report
    // built in memory can hold; its step is the empty step, as for a sample the file gives
    // none.
    std::size_t step_slots() const { return steps.size() + 1; }
    std::size_t step_slot(const CycleSample& sample) const {
        return sample.step < steps.size() ? sample.step : steps.size();
    }
    const ProfileStep& step_in_slot(std::size_t slot) const;
    const ProfileStep& step_of(const CycleSample& sample) const {
        return step_in_slot(step_slot(sample));
    }

    bool operator==(const ProfileReport&) const = default;
};

}  // namespace zor::package
