/*
 * Turns a Cap'n Proto profile message into a ProfileReport: per-tile cycle samples whose steps are
 * stored once in a shared list and referred to by index. ProfileReport::read first tries the
 * in-place reader on reader_threads() threads. When that reader returns nothing, it falls back to
 * read_with_library, which walks the message through the capnp reader inside an exception guard
 * and a RecordBudget sized from the message. read_root checks the schema version, charges each
 * list to the budget and has a StepTable number each sample's step by content. visit_report feeds
 * a report read by the library to a TileVisitor.
 */
#include "package/profile_report.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "common/hash.h"
#include "package/profile.capnp.h"
#include "package/profile_in_place.h"
#include "package/step_hash.h"
#include "package/step_reader.h"
#include "package/tile_visitor.h"

namespace zor::package {

namespace {

std::string_view view(capnp::Text::Reader text) {
    return {text.cStr(), text.size()};
}

// Hashes exactly the fields same_step compares, metadata pairs in order, so steps that compare
// equal also hash equal.
std::uint64_t hash_step(schema::ProfileStep::Reader s) {
    StepHasher h(s.getLocalIndex(), s.getPhase(), s.getEpoch(),
                 static_cast<std::uint16_t>(s.getKind()), view(s.getOperation()),
                 view(s.getKernel()));
    for (auto m : s.getMetadata()) h.metadata(view(m.getName()), view(m.getValue()));
    return h.h;
}

// Compares a stored step with one in the message field by field. Metadata order counts, so the
// same pairs in another order make a different step.
bool same_step(const ProfileStep& a, schema::ProfileStep::Reader b) {
    if (a.local_index != b.getLocalIndex() || a.phase != b.getPhase() || a.epoch != b.getEpoch() ||
        static_cast<std::uint16_t>(a.kind) != static_cast<std::uint16_t>(b.getKind()) ||
        a.operation != view(b.getOperation()) || a.kernel != view(b.getKernel())) {
        return false;
    }
    auto metadata = b.getMetadata();
    if (a.metadata.size() != metadata.size()) return false;
    for (unsigned i = 0; i < metadata.size(); ++i) {
        if (a.metadata[i].name != view(metadata[i].getName()) ||
            a.metadata[i].value != view(metadata[i].getValue())) {
            return false;
        }
    }
    return true;
}

// Numbers the distinct steps of one file in the order they are first met, keeping each once in
// `steps`. Open addressing over (content hash, index): a sample whose step is known costs one
// hash of the step's fields in the message and one comparison.
class StepTable {
  public:
    explicit StepTable(std::vector<ProfileStep>& steps)
        : steps_(steps), slots_(std::size_t{1} << kFirstBits) {}

    // Probes linearly from the hash's home slot. On a miss the loop stops at the first empty slot,
    // and the new step goes there. If read_step fails, nothing is inserted and the error is
    // returned.
    std::expected<std::uint32_t, PackageError> intern(schema::ProfileStep::Reader s) {
        const std::uint64_t h = hash_step(s);
        std::size_t at = home(h);
        // The mask wraps the probe because the table size is a power of two. The loop ends because
        // growth keeps at most half the slots used.
        for (; slots_[at].used; at = (at + 1) & (slots_.size() - 1)) {
            const Slot& slot = slots_[at];
            if (slot.hash == h && same_step(steps_[slot.index], s)) return slot.index;
        }
        auto step = read_step(s);
        if (!step) return std::unexpected(step.error());
        const auto index = static_cast<std::uint32_t>(steps_.size());
        steps_.push_back(std::move(*step));
        slots_[at] = Slot{h, index, true};
        // Growth follows insertion. For example, with 64 slots, the 33rd step gives 66 > 64, so
        // the table grows to 128 slots.
        if (2 * steps_.size() > slots_.size()) grow();
        return index;
    }

  private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t index = 0;
        bool used = false;
    };

    // Fibonacci hashing: the top bits of the product depend on every bit of the hash.
    std::size_t home(std::uint64_t h) const {
        // Shifting by 64 - bits_ keeps the top bits_ bits, so the result is below the table size.
        // With 6 bits, the shift is 58.
        return static_cast<std::size_t>((h * 0x9e3779b97f4a7c15ULL) >> (64 - bits_));
    }

    // bits_ goes up first so that home() already uses the new width. The swap leaves the old slots
    // in `old`. Entries are reinserted without comparisons because each one is already distinct.
    void grow() {
        ++bits_;
        std::vector<Slot> old(std::size_t{1} << bits_);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (!slot.used) continue;
            std::size_t at = home(slot.hash);
            while (slots_[at].used) at = (at + 1) & (slots_.size() - 1);
            slots_[at] = slot;
        }
    }

    static constexpr unsigned kFirstBits = 6;
    // Slot indices point into this vector, so the table must not outlive it.
    std::vector<ProfileStep>& steps_;
    unsigned bits_ = kFirstBits;
    std::vector<Slot> slots_;  // a power of two, at most half used
};

// Only schema versions 1 to 3 are read. Step indices are given in tile order, then sample order.
// Each list is charged to the budget before its space is reserved.
std::expected<ProfileReport, PackageError> read_root(schema::Profile::Reader root) {
    std::uint32_t version = root.getSchemaVersion();
    if (version == 0 || version > 3) {
        return std::unexpected(
            PackageError::invalid("unsupported profile schema version " + std::to_string(version)));
    }
    ProfileReport report;
    StepTable steps(report.steps);
    auto tiles = root.getTiles();
    RecordBudget::charge_list<TileProfile>(tiles);
    report.tiles.reserve(tiles.size());
    for (auto tile : tiles) {
        TileProfile out;
        auto samples = tile.getSamples();
        RecordBudget::charge_list<CycleSample>(samples);
        out.samples.reserve(samples.size());
        for (auto sample : samples) {
            auto step = steps.intern(sample.getStep());
            // The first step that fails ends the whole read, and the partial report is dropped.
            if (!step) return std::unexpected(step.error());
            out.samples.push_back({*step, sample.getStartCycle(), sample.getEndCycle()});
        }
        out.physical_tile = tile.getPhysicalTile();
        report.tiles.push_back(std::move(out));
    }
    report.clock_hz = root.getClockHz();
    return report;
}

}  // namespace

const ProfileStep& ProfileReport::step_in_slot(std::size_t slot) const {
    static const ProfileStep empty;
    // Any slot from steps.size() upward gives a shared default-constructed step.
    return slot < steps.size() ? steps[slot] : empty;
}

std::expected<ProfileReport, PackageError> ProfileReport::read_with_library(
    kj::ArrayPtr<const capnp::word> words) {
    auto message = open_message(words);
    if (!message) return std::unexpected(message.error());
    // A completed lambda always overwrites this value. If an exception is thrown, `failure` is
    // returned instead.
    std::expected<ProfileReport, PackageError> result = std::unexpected(PackageError::invalid(""));
    kj::Maybe<kj::Exception> failure = kj::runCatchingExceptions([&]() {
        // The budget is sized from the message's byte count and lives for the whole of read_root.
        RecordBudget budget(words.size() * sizeof(capnp::word));
        result = read_root((*message)->getRoot<schema::Profile>());
    });
    // Exceptions raised while reading the message become a PackageError through capnp_error.
    KJ_IF_MAYBE (e, failure) {
        return std::unexpected(capnp_error(*e));
    }
    return result;
}

std::expected<ProfileReport, PackageError> ProfileReport::read(
    kj::ArrayPtr<const capnp::word> words) {
    return read(words, nullptr);
}

std::expected<ProfileReport, PackageError> ProfileReport::read(
    kj::ArrayPtr<const capnp::word> words, const InputFile* input, TileVisitor* visitor) {
    InPlaceReading how;
    how.threads = reader_threads();
    how.input = input;
    how.visitor = visitor;
    // The in-place reader returns nothing when it cannot vouch for the message. In that case the
    // library repeats the read from the start.
    if (auto report = read_profile_in_place(words, how)) return std::move(*report);
    // Whatever the in-place reading could not vouch for, the library reads: the same report,
    // or the error it names first.
    auto report = read_with_library(words);
    // On the fallback path, the visitor is fed only once a whole report has been read.
    if (report && visitor != nullptr) visit_report(*report, *visitor);
    return report;
}

void visit_report(const ProfileReport& report, TileVisitor& visitor) {
    visitor.start(1);
    for (std::size_t t = 0; t < report.tiles.size(); ++t) {
        visitor.tile(0, t, report.tiles[t], report.steps);
    }
    // Gives an identity mapping, so step i of part 0 is report step i.
    std::vector<std::uint32_t> same(report.steps.size());
    for (std::size_t i = 0; i < same.size(); ++i) same[i] = static_cast<std::uint32_t>(i);
    visitor.finish(report, std::span(&same, 1));
}

std::expected<ProfileReport, PackageError> ProfileReport::read(int fd) {
    return read(fd, nullptr);
}

std::expected<ProfileReport, PackageError> ProfileReport::read(int fd, TileVisitor* visitor) {
    std::expected<ProfileReport, PackageError> result = std::unexpected(PackageError::invalid(""));
    auto read =
        with_message_input(fd, [&](kj::ArrayPtr<const capnp::word> words, const InputFile* input) {
            // The report or its error is kept here. If with_message_input fails itself, its own
            // error is returned instead.
            result = ProfileReport::read(words, input, visitor);
        });
    if (!read) return std::unexpected(read.error());
    return result;
}

unsigned reader_threads() {
    // Computed once per process. ZOR_THREADS must be a whole decimal number of at least 1 and is
    // capped at 256. For example, "8" gives 8, "1000" gives 256, and "4x" or "0" fall back to the
    // core count. The max with 1 covers a core count reported as zero.
    static const unsigned threads = []() -> unsigned {
        if (const char* set = std::getenv("ZOR_THREADS"); set != nullptr && *set != '\0') {
            char* end = nullptr;
            const unsigned long n = std::strtoul(set, &end, 10);
            if (*end == '\0' && n >= 1) return static_cast<unsigned>(std::min(n, 256UL));
        }
        return std::max(1U, std::thread::hardware_concurrency());
    }();
    return threads;
}

// Counts samples across all tiles.
std::size_t ProfileReport::sample_count() const {
    std::size_t n = 0;
    for (const auto& tile : tiles) n += tile.samples.size();
    return n;
}

}  // namespace zor::package
