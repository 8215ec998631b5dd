#pragma once
// Numbering the steps of a profile read in place: a step is viewed where it lies in the
// message, hashed and compared by value (the numbers, kind, texts and metadata), and copied
// into a record the first time its value is met. Steps met again in exactly the same encoding
// are recognised by their words alone.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "package/message_in_place.h"
#include "package/records.h"

namespace zor::package {

// One step as the message holds it, its texts still in the message.
struct StepView {
    std::uint32_t local_index = 0;
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    std::uint16_t kind = 0;
    std::string_view operation;
    std::string_view kernel;
    std::vector<std::pair<std::string_view, std::string_view>> metadata;
    std::uint64_t content = 0;  // what the library's traversal counts for its texts and lists
    std::size_t span_end = 0;   // the end of its furthest part, when `follows`
    bool follows = true;        // every part lies in the step's segment at or after the step
};

// Views the step `s` (null: the empty step); false where the library must look. A metadata
// list longer than `most_entries` is more than the library would read or keep.
bool view_step(const wire::Message& message, const wire::StructAt& s, std::uint64_t most_entries,
               StepView& v);

std::uint64_t hash_of(const StepView& v);

// Distinct steps by value, numbered in the order first met. Open addressing over (hash, index).
class StepTable {
  public:
    StepTable();

    // The number of the step `v` of hash `h`, adding it when new; nothing when it is new and
    // not a valid step (text not UTF-8, kind out of range).
    std::optional<std::uint32_t> intern(const StepView& v, std::uint64_t h);
    // The number of the valid step `step`, adding it when new (merging tables).
    std::uint32_t intern(ProfileStep&& step, std::uint64_t h);

    // How many distinct steps share the most common hash: the library compares a step with
    // each of them, reading it again each time.
    std::uint64_t most_sharing_one_hash() const;

    std::vector<ProfileStep> steps;
    std::vector<std::uint64_t> hashes;

  private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t index = 0;
        bool used = false;
    };

    std::uint32_t add(ProfileStep&& step, std::uint64_t h, std::size_t at);
    std::size_t home(std::uint64_t h) const;
    void grow();

    unsigned bits_ = 6;
    std::vector<Slot> slots_;
};

// Steps already met in exactly this encoding: the words from the step to the end of its last
// part, compared whole. Identical words behind an identical pointer size decode to the same
// step (pointers inside them are relative), so a hit skips viewing, hashing and comparing by
// value. Only steps whose parts follow them closely are kept; others take the value path.
class EncodingCache {
  public:
    struct Hit {
        std::uint32_t id;
        std::uint64_t content;
    };

    static constexpr std::size_t kMaxStructWords = 8;
    static bool fits(const wire::StructAt& s) { return s.words() <= kMaxStructWords; }

    const Hit* find(const wire::StructAt& s) const;
    // Keeps the step `s`, viewed as `v` and numbered `id`, when its parts follow it closely.
    void keep(const wire::StructAt& s, const StepView& v, std::uint32_t id);

  private:
    struct Entry {
        std::uint32_t sizes = 0;
        std::size_t span = 0;
        std::size_t offset = 0;
        Hit hit{};
    };
    static constexpr unsigned kSlotBits = 10;
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
    static constexpr std::size_t kWays = 4;  // entries a step may take, from its slot on
    static constexpr std::size_t kMaxSpanWords = 64;
    static constexpr std::size_t kMaxPoolWords = std::size_t{1} << 18;

    std::size_t slot(const wire::StructAt& s) const;

    std::vector<Entry> entries_ = std::vector<Entry>(kSlots);
    std::vector<std::uint64_t> pool_;  // the words of every kept step, in kept order
    std::size_t next_victim_ = 0;
};

}  // namespace zor::package
