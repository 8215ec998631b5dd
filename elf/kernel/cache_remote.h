#pragma once
// The shared level of the kernel cache: entries in Redis under the remote key (cache.h). It is
// never needed for a correct compile: any failure is a warning and a miss. All of one
// compile's remote work shares one time budget; past it the remote is left alone.

#include <chrono>
#include <optional>
#include <string>

#include "common/sha256.h"
#include "elf/kernel/cache_config.h"
#include "elf/kernel/cache_entry.h"
#include "elf/kernel/redis.h"

namespace zor::elf {

// One run's use of the remote: connected on first use; after a failure it is left alone for
// the rest of the run. Every failure is logged as a warning with its reason.
class RemoteKernelCache {
  public:
    explicit RemoteKernelCache(RemoteConfig config) : config_(std::move(config)) {}

    const RemoteConfig& config() const { return config_; }

    // The checked files of the entry at `key` (their object passes inspection), or nothing:
    // a miss, an entry that fails a check (a value that is not a string included: the store
    // replaces it), or a remote that failed.
    std::optional<KernelEntryFiles> fetch(const Sha256Digest& key);
    // Whether store() would try to store anything: read-write, not failed, budget left.
    bool storing() const;
    // Stores the files under `key`, unless the mode is read-only. The connection of the
    // look-up is used when the server has not closed it meanwhile; otherwise a new one.
    void store(const Sha256Digest& key, const KernelEntryFiles& files);
    // Logs why an entry was not offered to store() at all.
    void not_stored(const Sha256Digest& key, const std::string& reason) const;

  private:
    using Clock = std::chrono::steady_clock;

    // The connection, opened (again) when there is none; nothing after a failure.
    RedisConnection* connection(std::string_view operation, Clock::time_point deadline);
    void fail(std::string_view operation, const RedisError& error);
    // The reason as it may be logged: the password never, whatever a server sent back.
    std::string redacted(std::string text) const;
    // The end of the budget for work starting now.
    Clock::time_point budget_deadline() const;
    // Charges the time from its making to its end to the budget, whichever way the work ends.
    class Charge {
      public:
        explicit Charge(RemoteKernelCache& cache) : cache_(cache) {}
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;
        ~Charge() { cache_.spent_ += Clock::now() - start_; }

      private:
        RemoteKernelCache& cache_;
        Clock::time_point start_ = Clock::now();
    };

    RemoteConfig config_;
    std::optional<RedisConnection> connection_;
    bool failed_ = false;
    Clock::duration spent_{};
};

}  // namespace zor::elf
