#include "package/profile_report.h"

#include <string_view>
#include <unordered_map>

#include "package/profile.capnp.h"
#include "package/step_reader.h"

namespace zor::package {

namespace {

std::string_view view(capnp::Text::Reader text) {
    return {text.cStr(), text.size()};
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

std::uint64_t hash_text(std::uint64_t h, std::string_view s) {
    return mix(h, std::hash<std::string_view>{}(s));
}

std::uint64_t hash_step(schema::ProfileStep::Reader s) {
    std::uint64_t h = s.getLocalIndex();
    h = mix(h, (static_cast<std::uint64_t>(s.getPhase()) << 32) | s.getEpoch());
    h = mix(h, static_cast<std::uint64_t>(s.getKind()));
    h = hash_text(h, view(s.getOperation()));
    h = hash_text(h, view(s.getKernel()));
    for (auto m : s.getMetadata()) {
        h = hash_text(h, view(m.getName()));
        h = hash_text(h, view(m.getValue()));
    }
    return h;
}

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

// Hands out one shared copy per distinct step content.
class StepTable {
  public:
    std::expected<SharedStep, PackageError> intern(schema::ProfileStep::Reader s) {
        std::uint64_t h = hash_step(s);
        auto [first, last] = by_hash_.equal_range(h);
        for (auto it = first; it != last; ++it) {
            if (same_step(*it->second, s)) return SharedStep(it->second);
        }
        auto step = read_step(s);
        if (!step) return std::unexpected(step.error());
        auto shared = std::make_shared<const ProfileStep>(std::move(*step));
        by_hash_.emplace(h, shared);
        return SharedStep(std::move(shared));
    }

  private:
    std::unordered_multimap<std::uint64_t, std::shared_ptr<const ProfileStep>> by_hash_;
};

std::expected<ProfileReport, PackageError> read_root(schema::Profile::Reader root) {
    std::uint32_t version = root.getSchemaVersion();
    if (version == 0 || version > 3) {
        return std::unexpected(
            PackageError::invalid("unsupported profile schema version " + std::to_string(version)));
    }
    ProfileReport report;
    StepTable steps;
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
            if (!step) return std::unexpected(step.error());
            out.samples.push_back({std::move(*step), sample.getStartCycle(), sample.getEndCycle()});
        }
        out.physical_tile = tile.getPhysicalTile();
        report.tiles.push_back(std::move(out));
    }
    report.clock_hz = root.getClockHz();
    return report;
}

}  // namespace

SharedStep::SharedStep() {
    static const auto empty = std::make_shared<const ProfileStep>();
    step_ = empty;
}

SharedStep::SharedStep(std::shared_ptr<const ProfileStep> step) : step_(std::move(step)) {
    if (!step_) *this = SharedStep();
}

std::expected<ProfileReport, PackageError> ProfileReport::read(const MessageWords& words) {
    auto message = open_message(words);
    if (!message) return std::unexpected(message.error());
    std::expected<ProfileReport, PackageError> result = std::unexpected(PackageError::invalid(""));
    kj::Maybe<kj::Exception> failure = kj::runCatchingExceptions([&]() {
        RecordBudget budget(words.words().size() * sizeof(capnp::word));
        result = read_root((*message)->getRoot<schema::Profile>());
    });
    KJ_IF_MAYBE (e, failure) {
        return std::unexpected(capnp_error(*e));
    }
    return result;
}

std::expected<ProfileReport, PackageError> ProfileReport::read(int fd) {
    auto words = read_message_words(fd);
    if (!words) return std::unexpected(PackageError::capnp(words.error().display()));
    return read(*words);
}

std::size_t ProfileReport::sample_count() const {
    std::size_t n = 0;
    for (const auto& tile : tiles) n += tile.samples.size();
    return n;
}

}  // namespace zor::package
