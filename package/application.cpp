#include "package/application.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/log.h"
#include "package/host_exchange.h"
#include "package/message.h"
#include "package/step_reader.h"

namespace zor::package {

namespace {

template <class T>
using Result = std::expected<T, PackageError>;

PackageError incompatible_header() {
    return PackageError::invalid("incompatible package header");
}

// The header check, in the order that decides which mismatch is reported; the target is not
// even read when the version already differs.
Result<void> check_header(schema::Application::Reader root) {
    if (root.getSchemaVersion() != kPackageSchemaVersion) {
        return std::unexpected(incompatible_header());
    }
    auto target = checked_text(root.getTarget());
    if (!target) return std::unexpected(target.error());
    if (*target != kPackageTarget || root.getTileMemoryBase() != kTileMemoryBase ||
        root.getTileMemorySize() != kTileMemorySize) {
        return std::unexpected(incompatible_header());
    }
    return {};
}

// Segment data is nearly all of a package, and the records keep a copy of it. From a mapped
// file the copy lets go of the mapping behind it (InputFile::copy_out), so the process holds
// the package about once, not twice.
std::vector<std::uint8_t> copy_bytes(capnp::Data::Reader data, const InputFile* source) {
    if (source == nullptr || data.size() == 0) return {data.begin(), data.end()};
    auto offset = reinterpret_cast<const std::byte*>(data.begin()) - source->bytes().data();
    return source->copy_out(static_cast<std::uint64_t>(offset), data.size());
}

std::vector<Segment> read_segments(capnp::List<schema::Segment>::Reader list,
                                   const InputFile* source) {
    RecordBudget::charge_list<Segment>(list);
    std::vector<Segment> out;
    out.reserve(list.size());
    for (auto s : list) {
        out.push_back(
            {s.getAddress(), s.getMemorySize(), copy_bytes(s.getData(), source), s.getFlags()});
    }
    return out;
}

std::vector<RegionSlice> read_region_slices(capnp::List<schema::RegionSlice>::Reader list) {
    RecordBudget::charge_list<RegionSlice>(list);
    std::vector<RegionSlice> out;
    out.reserve(list.size());
    for (auto s : list) {
        out.push_back({s.getTile(), s.getTileAddress(), s.getFileOffset(), s.getSize()});
    }
    return out;
}

Result<std::vector<EntryPoint>> read_entry_points(capnp::List<schema::EntryPoint>::Reader list) {
    RecordBudget::charge_list<EntryPoint>(list);
    std::vector<EntryPoint> out;
    out.reserve(list.size());
    for (auto e : list) {
        auto name = checked_text(e.getName());
        if (!name) return std::unexpected(name.error());
        out.push_back({std::move(*name), e.getCommand(), e.getExternalSyncs()});
    }
    return out;
}

std::vector<DeviceConfigWrite> read_config_writes(
    capnp::List<schema::DeviceConfigWrite>::Reader list) {
    RecordBudget::charge_list<DeviceConfigWrite>(list);
    std::vector<DeviceConfigWrite> out;
    out.reserve(list.size());
    for (auto w : list) out.push_back({w.getOffset(), w.getValue()});
    return out;
}

// Everything after the header check, in file-field order so that the first bad field of the
// file is the one reported.
Result<Application> convert(schema::Application::Reader root, const InputFile* source) {
    Application app;
    auto compiler = checked_text(root.getCompilerVersion());
    if (!compiler) return std::unexpected(compiler.error());
    app.compiler_version = std::move(*compiler);

    auto tiles = read_tiles(root.getTiles(), source);
    if (!tiles) return std::unexpected(tiles.error());
    app.tiles = std::move(*tiles);

    for (auto [list, out] :
         {std::pair{root.getInputs(), &app.inputs}, std::pair{root.getOutputs(), &app.outputs},
          std::pair{root.getWeights(), &app.weights}}) {
        auto bindings = read_bindings(list);
        if (!bindings) return std::unexpected(bindings.error());
        *out = std::move(*bindings);
    }

    // A package without host exchange has a null pointer here, which reads as the empty struct.
    auto host = read_host_exchange(root.getHostExchange());
    if (!host) return std::unexpected(host.error());
    app.host_exchange = std::move(*host);

    auto entries = read_entry_points(root.getEntryPoints());
    if (!entries) return std::unexpected(entries.error());
    app.entry_points = std::move(*entries);

    app.device_config_writes = read_config_writes(root.getDeviceConfigWrites());

    auto plans = read_profile_tiles(root.getProfileTiles());
    if (!plans) return std::unexpected(plans.error());
    app.profile_tiles = std::move(*plans);
    return app;
}

Result<Application> read_root(capnp::MessageReader& message, const InputFile* source) {
    auto root = message.getRoot<schema::Application>();
    if (auto header = check_header(root); !header) return std::unexpected(header.error());
    return convert(root, source);
}

}  // namespace

Result<std::vector<TileImage>> read_tiles(capnp::List<schema::TileImage>::Reader list,
                                          const InputFile* source) {
    RecordBudget::charge_list<TileImage>(list);
    std::vector<TileImage> out;
    out.reserve(list.size());
    for (auto t : list) {
        TileImage tile;
        tile.physical_tile = t.getPhysicalTile();
        tile.entry_point = t.getEntryPoint();
        tile.command_address = t.getCommandAddress();
        tile.diagnostic_address = t.getDiagnosticAddress();
        tile.segments = read_segments(t.getSegments(), source);
        out.push_back(std::move(tile));
    }
    return out;
}

Result<std::vector<Binding>> read_bindings(capnp::List<schema::Binding>::Reader list) {
    RecordBudget::charge_list<Binding>(list);
    std::vector<Binding> out;
    out.reserve(list.size());
    for (auto b : list) {
        Binding binding;
        auto name = checked_text(b.getName());
        if (!name) return std::unexpected(name.error());
        binding.name = std::move(*name);
        auto dtype = checked_text(b.getDtype());
        if (!dtype) return std::unexpected(dtype.error());
        binding.dtype = std::move(*dtype);
        auto shape = b.getShape();
        binding.shape.reserve(shape.size());
        for (std::uint32_t d : shape) binding.shape.push_back(d);
        binding.slices = read_region_slices(b.getSlices());
        out.push_back(std::move(binding));
    }
    return out;
}

Result<std::vector<TileProfilePlan>> read_profile_tiles(
    capnp::List<schema::TileProfilePlan>::Reader list) {
    RecordBudget::charge_list<TileProfilePlan>(list);
    std::vector<TileProfilePlan> out;
    out.reserve(list.size());
    for (auto p : list) {
        TileProfilePlan plan;
        plan.physical_tile = p.getPhysicalTile();
        auto steps = p.getSteps();
        RecordBudget::charge_list<ProfileStep>(steps);
        plan.steps.reserve(steps.size());
        for (auto s : steps) {
            auto step = read_step(s);
            if (!step) return std::unexpected(step.error());
            plan.steps.push_back(std::move(*step));
        }
        out.push_back(std::move(plan));
    }
    return out;
}

namespace {

// Framing and conversion of a message whose words are in memory, or mapped from `source`. The
// records own copies of everything they keep: the words are not looked at again afterwards.
Result<Application> convert_words(kj::ArrayPtr<const capnp::word> words, const InputFile* source) {
    Result<Application> result = std::unexpected(PackageError::invalid(""));
    kj::Maybe<kj::Exception> failure = kj::runCatchingExceptions([&]() {
        // The traversal bound scales with the message: an honest package of any size is read,
        // one whose pointers alias a large blob over and over is refused.
        capnp::FlatArrayMessageReader message(words, capnp_reader_options(words.size()));
        RecordBudget budget(words.size() * sizeof(capnp::word));
        result = read_root(message, source);
    });
    KJ_IF_MAYBE (e, failure) {
        return std::unexpected(capnp_error(*e));
    }
    return result;
}

// Validation and the result event of a converted package; the caller has logged the start of
// the read.
Result<Application> finish(Result<Application> result) {
    if (!result) return result;
    if (auto valid = result->validate(); !valid) return std::unexpected(valid.error());
    log::info(log::target::package, "application package read",
              {{"tiles", result->tiles.size()}, {"compiler", result->compiler_version}});
    return result;
}

}  // namespace

Result<Application> read_application(kj::ArrayPtr<const capnp::word> words) {
    log::info(log::target::package, "reading application package");
    return finish(convert_words(words, nullptr));
}

Result<Application> Application::read(int fd) {
    log::info(log::target::package, "reading application package");
    Result<Application> result = std::unexpected(PackageError::invalid(""));
    auto read =
        with_message_input(fd, [&](kj::ArrayPtr<const capnp::word> words, const InputFile* source) {
            result = convert_words(words, source);
        });
    if (!read) return std::unexpected(read.error());
    return finish(std::move(result));
}

}  // namespace zor::package
