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
#include "elf/kernel/entry_lock.h"
#include "elf/kernel/run.h"
#include "elf/kernel/sdk_digest.h"

namespace zor::elf {

namespace {

bool regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Temporaries of builds that were killed before they could clean up are this old at least.
constexpr std::chrono::hours kStaleTemporary{24};
// How long a compile waits for another one filling the same entry before it compiles on its
// own (its files are still put in place whole; only the work is done twice).
constexpr std::chrono::minutes kEntryLockWait{5};

// All three files are there and the object passes inspection. kernel.gp and kernel.json are
// not looked into: they are renamed into place only after every tool succeeded, so their
// presence is enough.
bool complete(const KernelArtifact& artifact) {
    return regular_file(artifact.object) && regular_file(artifact.metadata) &&
           regular_file(artifact.gp) && artifact.inspect().has_value();
}

// Puts an entry from the remote into the local cache the way a build does: each file whole
// under its name, kernel.json last. A failure is a warning: the compile goes on without it.
bool install(const KernelArtifact& artifact, const KernelEntryFiles& files) {
    std::expected<void, OsError> written = fs::write_file_atomic(artifact.gp, files.gp);
    if (written) written = fs::write_file_atomic(artifact.object, files.object);
    if (written) written = fs::write_file_atomic(artifact.metadata, files.metadata);
    if (!written) {
        log::warn(
            log::target::elf, "remote kernel cache entry not written to the local cache",
            {{"entry", artifact.gp.parent_path().string()}, {"reason", written.error().display()}});
    }
    return written.has_value();
}

void remote_unavailable(const RemoteKernelCache& remote, std::string_view operation,
                        const ElfError& error) {
    log::warn(log::target::elf, "remote kernel cache unavailable",
              {{"remote", remote.config().address.display()},
               {"operation", operation},
               {"reason", error.display()}});
}

ElfError io_message(std::string text) {
    return ElfError::io(std::make_shared<MessageError>(std::move(text)));
}

std::expected<std::uint64_t, ElfError> size_of(const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(ElfError(OsError(ec.value())));
    return static_cast<std::uint64_t>(size);
}

}  // namespace

// What build() made: the files' bytes when they were asked for and fit the shared level, or
// why they were not kept.
struct Toolchain::Built {
    std::optional<KernelEntryFiles> files;
    std::string not_kept;
};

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
    Sha256Digest source_digest{};
    auto key = kernel_cache_key({target, source, flags, brinc, brin_objdump}, &stamp,
                                *remote_config ? &source_digest : nullptr);
    if (!key) return std::unexpected(key.error());
    const std::filesystem::path root = kernel_cache_root();
    auto artifact = KernelArtifact::in(root / *key);
    const auto cached = [&] {
        log::debug(log::target::elf, "using cached kernel artifact",
                   {{"source", source.string()}, {"name", name}});
        return artifact;
    };
    if (complete(artifact)) return cached();

    // One compile of a key at a time on this machine: the others wait for its entry.
    std::error_code ec;
    std::filesystem::create_directories(artifact.gp.parent_path(), ec);
    if (ec) return std::unexpected(ElfError(OsError(ec.value())));
    bool waited = false;
    auto lock = EntryLock::acquire(artifact.gp.parent_path(), kEntryLockWait, &waited);
    if (!lock) return std::unexpected(lock.error());
    if (waited && complete(artifact)) return cached();
    if (!*lock) {
        log::warn(log::target::elf,
                  "another compile of this kernel is still running; compiling too",
                  {{"source", source.string()}, {"entry", artifact.gp.parent_path().string()}});
    }

    std::optional<RemoteKernelCache> remote;
    Sha256Digest remote_key{};
    if (*remote_config) {
        remote.emplace(std::move(**remote_config));
        auto digest = this->remote_key(source_digest, flags, remote->config().name_space, root);
        if (digest) remote_key = *digest;
        if (!digest) {
            remote_unavailable(*remote, "hash the SDK", digest.error());
            remote.reset();
        } else if (auto files = remote->fetch(remote_key)) {
            // Checked already; from here on it is a local entry like any other.
            if (install(artifact, *files) && complete(artifact)) return cached();
        }
    }

    log::info(log::target::elf, "compiling kernel",
              {{"source", source.string()}, {"name", name}, {"target", target}});
    auto built = build(artifact, source, stamp, flags, remote && remote->storing());
    if (!built) return std::unexpected(built.error());
    log::info(log::target::elf, "kernel artifact created",
              {{"object", artifact.object.string()}, {"metadata", artifact.metadata.string()}});
    lock->reset();  // the entry is complete: compiles waiting for it may use it now
    if (remote && built->files) remote->store(remote_key, *built->files);
    if (remote && !built->not_kept.empty()) remote->not_stored(remote_key, built->not_kept);
    return artifact;
}

std::expected<Sha256Digest, ElfError> Toolchain::remote_key(
    const Sha256Digest& source_digest, std::span<const std::string> flags,
    std::string_view name_space, const std::filesystem::path& root) const {
    const std::filesystem::path memo = root / kDigestMemoDir;
    auto brinc_digest = tool_content_digest(brinc, memo);
    if (!brinc_digest) return std::unexpected(brinc_digest.error());
    auto objdump_digest = tool_content_digest(brin_objdump, memo);
    if (!objdump_digest) return std::unexpected(objdump_digest.error());
    // from_sdk puts the tools in the SDK's bin/.
    std::filesystem::path sdk = brinc.parent_path().parent_path();
    auto tree = sdk_tree_digest(sdk.empty() ? "." : sdk, root, memo);
    if (!tree) return std::unexpected(tree.error());
    return remote_cache_key(
        {target, source_digest, flags, *brinc_digest, *objdump_digest, *tree, name_space});
}

// The tools write into temporaries of the entry, each reading the previous one's temporary,
// and the three files are renamed into place together once all succeeded, kernel.json last:
// a failed build leaves nothing that looks finished, and the files (and what is stored in the
// shared level) are this process's own outputs, whatever another process put in place
// meanwhile. The key was computed from the source's bytes, and brinc reads the source again:
// kernel.gp is kept only if the source is still the file that was hashed once brinc is done,
// as compiler caches do, so an edit during the compile cannot put the new source's kernel
// under the old source's key.
std::expected<Toolchain::Built, ElfError> Toolchain::build(const KernelArtifact& artifact,
                                                           const std::filesystem::path& source,
                                                           const SourceStamp& stamp,
                                                           std::span<const std::string> flags,
                                                           bool keep) const {
    std::filesystem::path entry = artifact.gp.parent_path();
    fs::sweep_stale_temporaries(entry, kStaleTemporary);

    auto gp = fs::AtomicFile::create(artifact.gp);
    if (!gp) return std::unexpected(ElfError(gp.error()));
    std::vector<std::string> args{"--target", target};
    for (std::string& flag : effective_flags(flags)) args.push_back(std::move(flag));
    args.push_back(source.string());
    args.emplace_back("-o");
    args.push_back(gp->temporary_path().string());
    if (auto ran = run({brinc, args}, "brinc"); !ran) return std::unexpected(ran.error());
    auto now = source_stamp(source);
    if (!now) return std::unexpected(now.error());
    if (*now != stamp) {
        return std::unexpected(io_message(fmt::format(
            "{} changed while it was being compiled; nothing was cached", source.string())));
    }

    const std::string compiled = gp->temporary_path().string();
    auto object = fs::AtomicFile::create(artifact.object);
    if (!object) return std::unexpected(ElfError(object.error()));
    if (auto ran = run({brin_objdump, {"extract", target, compiled}, object->fd()},
                       "brin-objdump extract");
        !ran)
        return std::unexpected(ran.error());
    auto metadata = fs::AtomicFile::create(artifact.metadata);
    if (!metadata) return std::unexpected(ElfError(metadata.error()));
    if (auto ran = run({brin_objdump, {"metadata", target, compiled}, metadata->fd()},
                       "brin-objdump metadata");
        !ran)
        return std::unexpected(ran.error());

    Built built;
    auto object_bytes = fs::read_file(object->temporary_path());
    if (!object_bytes) return std::unexpected(ElfError(object_bytes.error()));
    auto summary = inspect_object(*object_bytes);
    if (summary && keep) {
        // The sizes first: nothing is read that the shared level would not take.
        auto gp_size = size_of(gp->temporary_path());
        auto metadata_size = size_of(metadata->temporary_path());
        if (!gp_size || !metadata_size) {
            built.not_kept = (!gp_size ? gp_size.error() : metadata_size.error()).display();
        } else if (auto size =
                       encoded_kernel_entry_size(*gp_size, object_bytes->size(), *metadata_size);
                   size > kRemoteEntryLimit) {
            built.not_kept =
                fmt::format("its {} bytes are over the limit of {} bytes", size, kRemoteEntryLimit);
        } else {
            auto gp_bytes = fs::read_file(gp->temporary_path());
            auto metadata_bytes = fs::read_file(metadata->temporary_path());
            if (gp_bytes && metadata_bytes) {
                built.files = KernelEntryFiles{std::move(*gp_bytes), std::move(*object_bytes),
                                               std::move(*metadata_bytes)};
            } else {
                built.not_kept = (!gp_bytes ? gp_bytes.error() : metadata_bytes.error()).display();
            }
        }
    }
    // An object that fails inspection is put in place all the same: the next compile finds it
    // incomplete and rebuilds.
    for (fs::AtomicFile* file : {&*gp, &*object, &*metadata}) {
        if (auto done = file->commit(); !done) return std::unexpected(ElfError(done.error()));
    }
    if (!summary) return std::unexpected(summary.error());
    return built;
}

}  // namespace zor::elf
