#include "elf/kernel/toolchain.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "common/fs.h"
#include "common/log.h"
#include "elf/kernel/cache.h"
#include "elf/kernel/cache_remote.h"
#include "elf/kernel/run.h"

namespace zor::elf {

namespace {

bool regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Temporaries of builds that were killed before they could clean up are this old at least.
constexpr std::chrono::hours kStaleTemporary{24};

std::expected<void, ElfError> always_commit() {
    return {};
}

// Runs a tool whose output is the artifact at `path`, through a temporary file in the entry
// directory: the artifact appears, whole, only once the tool succeeded and `may_commit` agrees.
// `args_for` gets the temporary's path (for a tool told where to write); with `to_stdout` the
// tool's standard output goes into it.
template <class Args, class Check = std::expected<void, ElfError> (*)()>
std::expected<void, ElfError> produce(const std::filesystem::path& program,
                                      const std::filesystem::path& path, bool to_stdout,
                                      Args args_for, std::string_view label,
                                      Check may_commit = always_commit) {
    auto file = fs::AtomicFile::create(path);
    if (!file) return std::unexpected(ElfError(file.error()));
    ToolCommand command{program, args_for(file->temporary_path()), to_stdout ? file->fd() : -1};
    if (auto ran = run(command, label); !ran) return std::unexpected(ran.error());
    if (auto ok = may_commit(); !ok) return std::unexpected(ok.error());
    if (auto done = file->commit(); !done) return std::unexpected(ElfError(done.error()));
    return {};
}

// Where the tools' contents digests are remembered, beside the entries.
constexpr std::string_view kToolDigestDir = "tool-digests";

// All three files are there and the object passes inspection. kernel.gp and kernel.json are
// not looked into: they are renamed into place only after their tool succeeded, so their
// presence is enough.
bool complete(const KernelArtifact& artifact) {
    return regular_file(artifact.object) && regular_file(artifact.metadata) &&
           regular_file(artifact.gp) && artifact.inspect().has_value();
}

// Puts an entry from the remote into the local cache the way a build does: each file whole
// under its name, kernel.json last. A failure is a warning: the compile goes on without it.
bool install(const KernelArtifact& artifact, const KernelEntryFiles& files) {
    std::error_code ec;
    std::filesystem::create_directories(artifact.gp.parent_path(), ec);
    std::expected<void, OsError> written =
        ec ? std::unexpected(OsError(ec.value())) : std::expected<void, OsError>();
    if (written) written = fs::write_file_atomic(artifact.gp, files.gp);
    if (written) written = fs::write_file_atomic(artifact.object, files.object);
    if (written) written = fs::write_file_atomic(artifact.metadata, files.metadata);
    if (!written) {
        log::warn(
            log::target::elf, "remote kernel cache entry not written to the local cache",
            {{"entry", artifact.gp.parent_path().string()}, {"reason", written.error().display()}});
    }
    return written.has_value();
}

std::optional<KernelEntryFiles> read_entry(const KernelArtifact& artifact) {
    auto gp = fs::read_file(artifact.gp);
    auto object = fs::read_file(artifact.object);
    auto metadata = fs::read_file(artifact.metadata);
    if (!gp || !object || !metadata) return std::nullopt;
    return KernelEntryFiles{std::move(*gp), std::move(*object), std::move(*metadata)};
}

}  // namespace

KernelArtifact KernelArtifact::in(const std::filesystem::path& dir) {
    return KernelArtifact{dir / "kernel.gp", dir / "kernel.o", dir / "kernel.json"};
}

std::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
    auto bytes = fs::read_file(object);
    if (!bytes) return std::unexpected(ElfError(bytes.error()));
    return inspect_object(std::as_bytes(std::span(bytes->data(), bytes->size())));
}

std::expected<Sha256Digest, ElfError> KernelArtifact::digest() const {
    auto bytes = fs::read_file(object);
    if (!bytes) return std::unexpected(ElfError(bytes.error()));
    return sha256(*bytes);
}

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
    return Toolchain{sdk / "bin" / "brinc", sdk / "bin" / "brin-objdump", "zor21"};
}

std::expected<KernelArtifact, ElfError> Toolchain::cached_artifact(
    const std::filesystem::path& source, std::span<const std::string> flags) const {
    auto key = kernel_cache_key({target, source, flags, brinc, brin_objdump});
    if (!key) return std::unexpected(key.error());
    return KernelArtifact::in(kernel_cache_root() / *key);
}

std::expected<KernelArtifact, ElfError> Toolchain::compile(
    const std::filesystem::path& source, std::string_view name,
    std::span<const std::string> flags) const {
    // A remote setting that cannot be used fails every compile, before anything else: a typo
    // should not go unnoticed behind a warm local cache.
    auto remote_config = remote_config_from_environment();
    if (!remote_config) return std::unexpected(remote_config.error());

    SourceStamp stamp;
    std::optional<Sha256> remote_hash;
    if (*remote_config) begin_remote_key(remote_hash.emplace());
    auto key = kernel_cache_key({target, source, flags, brinc, brin_objdump}, &stamp,
                                remote_hash ? &*remote_hash : nullptr);
    if (!key) return std::unexpected(key.error());
    const std::filesystem::path root = kernel_cache_root();
    auto artifact = KernelArtifact::in(root / *key);

    if (complete(artifact)) {
        log::debug(log::target::elf, "using cached kernel artifact",
                   {{"source", source.string()}, {"name", name}});
        return artifact;
    }

    std::optional<RemoteKernelCache> remote;
    std::optional<Sha256Digest> remote_key;
    if (*remote_config) {
        remote.emplace(std::move(**remote_config));
        auto digest = finish_remote_key(*remote_hash, brinc, brin_objdump, root / kToolDigestDir);
        if (digest) remote_key = *digest;
        if (!digest) {
            log::warn(log::target::elf, "remote kernel cache unavailable",
                      {{"remote", remote->config().address.display()},
                       {"operation", "hash the tools"},
                       {"reason", digest.error().display()}});
            remote.reset();
        } else if (auto files = remote->fetch(*remote_key)) {
            // Checked already; from here on it is a local entry like any other.
            if (install(artifact, *files) && complete(artifact)) {
                log::debug(log::target::elf, "using cached kernel artifact",
                           {{"source", source.string()}, {"name", name}});
                return artifact;
            }
        }
    }

    log::info(log::target::elf, "compiling kernel",
              {{"source", source.string()}, {"name", name}, {"target", target}});
    if (auto built = build(artifact, source, stamp, flags); !built) {
        return std::unexpected(built.error());
    }
    if (auto summary = artifact.inspect(); !summary) return std::unexpected(summary.error());
    log::info(log::target::elf, "kernel artifact created",
              {{"object", artifact.object.string()}, {"metadata", artifact.metadata.string()}});
    if (remote) {
        if (auto files = read_entry(artifact)) remote->store(*remote_key, *files);
    }
    return artifact;
}

// Each artifact is renamed into place once its own tool succeeded, kernel.json last, so a
// failed or concurrent build never leaves an entry that looks complete but is not. The key was
// computed from the source's bytes, and brinc reads the source again: kernel.gp is kept only
// if the source is still the file that was hashed once brinc is done (brinc is the only tool
// that reads it), as compiler caches do, so an edit during the compile cannot put the new
// source's kernel under the old source's key.
std::expected<void, ElfError> Toolchain::build(const KernelArtifact& artifact,
                                               const std::filesystem::path& source,
                                               const SourceStamp& stamp,
                                               std::span<const std::string> flags) const {
    std::filesystem::path entry = artifact.gp.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(entry, ec);
    if (ec) return std::unexpected(ElfError(OsError(ec.value())));
    fs::sweep_stale_temporaries(entry, kStaleTemporary);

    auto source_unchanged = [&]() -> std::expected<void, ElfError> {
        auto now = source_stamp(source);
        if (!now) return std::unexpected(now.error());
        if (*now != stamp) {
            return std::unexpected(ElfError::io(std::make_shared<MessageError>(fmt::format(
                "{} changed while it was being compiled; nothing was cached", source.string()))));
        }
        return {};
    };

    auto compiled = produce(
        brinc, artifact.gp, false,
        [&](const std::filesystem::path& output) {
            std::vector<std::string> args{"--target", target};
            if (uses_default_optimization(flags)) args.emplace_back("-O2");
            args.insert(args.end(), flags.begin(), flags.end());
            args.push_back(source.string());
            args.emplace_back("-o");
            args.push_back(output.string());
            return args;
        },
        "brinc", source_unchanged);
    if (!compiled) return compiled;

    auto dump = [&](std::string mode) {
        return [&, mode](const std::filesystem::path&) {
            return std::vector<std::string>{mode, target, artifact.gp.string()};
        };
    };
    auto extracted =
        produce(brin_objdump, artifact.object, true, dump("extract"), "brin-objdump extract");
    if (!extracted) return extracted;
    return produce(brin_objdump, artifact.metadata, true, dump("metadata"),
                   "brin-objdump metadata");
}

}  // namespace zor::elf
