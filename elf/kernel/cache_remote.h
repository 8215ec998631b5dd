#pragma once
// The shared level of the kernel cache: entries in Redis under a key that names the tools by
// their contents, so that machines with the same SDK installed at other places or times share
// them. It is never needed for a correct compile: any failure is a warning and a miss.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/sha256.h"
#include "elf/elf_error.h"
#include "elf/kernel/cache_config.h"
#include "elf/kernel/cache_entry.h"
#include "elf/kernel/redis.h"

namespace zor::elf {

// What every remote key begins with; the version changes when the key or the value does.
inline constexpr std::string_view kRemoteKeyPrefix = "zor-kernel:v1:";

// Starts a remote key in a fresh hash: the tag here, then kernel_cache_key feeds the target,
// the source and the flags alongside the local key, and finish_remote_key the tools.
void begin_remote_key(Sha256& hash);

// The SHA-256 of a tool's contents, remembered in `memo_dir` under the tool's identity (its
// canonical path, device, inode, size, modification and change times), so that each tool is
// read once, not on every compile. A tool that cannot be read is Io.
std::expected<Sha256Digest, ElfError> tool_content_digest(const std::filesystem::path& tool,
                                                          const std::filesystem::path& memo_dir);

// Ends a remote key with the contents digests of both tools.
std::expected<Sha256Digest, ElfError> finish_remote_key(Sha256& hash,
                                                        const std::filesystem::path& brinc,
                                                        const std::filesystem::path& brin_objdump,
                                                        const std::filesystem::path& memo_dir);

// "zor-kernel:v1:" and the key's 64 hexadecimal digits.
std::string remote_key_text(const Sha256Digest& key);

// One run's use of the remote: connected on first use; after a failure it is left alone for
// the rest of the run. Every failure is logged as a warning with its reason.
class RemoteKernelCache {
  public:
    explicit RemoteKernelCache(RemoteConfig config) : config_(std::move(config)) {}

    const RemoteConfig& config() const { return config_; }

    // The checked files of the entry at `key` (their object passes inspection), or nothing:
    // a miss, an entry that fails a check, or a remote that failed.
    std::optional<KernelEntryFiles> fetch(const Sha256Digest& key);
    // Stores the files under `key`, unless the mode is read-only.
    void store(const Sha256Digest& key, const KernelEntryFiles& files);

  private:
    RedisConnection* connection();
    void fail(std::string_view operation, const std::string& reason);
    // The reason as it may be logged: the password never, whatever a server echoed.
    std::string redacted(std::string text) const;

    RemoteConfig config_;
    std::optional<RedisConnection> connection_;
    bool failed_ = false;
};

}  // namespace zor::elf
