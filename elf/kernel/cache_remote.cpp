/*
 * Serves the remote level of the kernel cache over one Redis connection, opened on first use and
 * shared by look-up and store. fetch reads the entry's length, ignores empty, oversized or
 * non-string values, then reads, decodes and inspects the entry before returning it. store checks
 * the mode, the failure flag, the budget and the size, then encodes the files and sets them. A
 * Charge object adds the time of each call to a budget shared by all calls of one compile. Any
 * connection failure sets failed_ and drops the connection, so later calls do nothing.
 */
#include "elf/kernel/cache_remote.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "elf/kernel/cache.h"
#include "elf/object_summary.h"

namespace zor::elf {

namespace {

// The early return matters because an empty secret would be found at every position. After each
// replacement the search continues from where the "***" was written.
void mask(std::string& text, std::string_view secret) {
    if (secret.empty()) return;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "***");
    }
}

}  // namespace

std::string RemoteKernelCache::redacted(std::string text) const {
    // No server text is logged any more; this is the second defence, for the password as
    // sent and as it would be shown escaped.
    const std::string& password = config_.address.password;
    // Both the raw password and its escaped form are masked, because a logged reason may show
    // either.
    mask(text, password);
    mask(text, text::escaped(password));
    return text;
}

RemoteKernelCache::Clock::time_point RemoteKernelCache::budget_deadline() const {
    // Subtracts the time already spent from the budget. With a budget of 1000 ms and 700 ms spent,
    // the deadline is now plus 300 ms; once more than the budget is spent, the deadline lies in
    // the past.
    return Clock::now() + (config_.timeouts.budget - spent_);
}

void RemoteKernelCache::fail(std::string_view operation, const RedisError& error) {
    // From here on connection() returns null and storing() returns false for the rest of the run.
    failed_ = true;
    connection_.reset();
    log::warn(log::target::elf, "remote kernel cache unavailable",
              {{"remote", config_.address.display()},
               {"operation", operation},
               {"reason", redacted(error.reason)}});
}

RedisConnection* RemoteKernelCache::connection(std::string_view operation,
                                               Clock::time_point deadline) {
    if (failed_) return nullptr;
    if (connection_) {
        // A kept connection is given the new deadline, so each call is bounded by the budget left
        // at its start.
        connection_->limit(deadline);
        return &*connection_;
    }
    auto opened = RedisConnection::open(config_.address, config_.timeouts, deadline);
    if (!opened) {
        // When the look-up's first use fails to open a connection, the failure is logged as
        // "connect".
        fail(operation == "look up" ? "connect" : operation, opened.error());
        return nullptr;
    }
    connection_.emplace(std::move(*opened));
    return &*connection_;
}

std::optional<KernelEntryFiles> RemoteKernelCache::fetch(const Sha256Digest& key) {
    // Charge lives until fetch returns, so every exit path, including early misses, is charged to
    // the budget.
    const Charge charge(*this);
    RedisConnection* redis = connection("look up", budget_deadline());
    if (redis == nullptr) return std::nullopt;
    const std::string key_text = remote_key_text(key);
    const std::string remote = config_.address.display();
    const auto ignored = [&](const std::string& reason) {
        log::warn(log::target::elf, "remote kernel cache entry ignored",
                  {{"remote", remote}, {"key", key_text}, {"reason", redacted(reason)}});
        return std::nullopt;
    };

    auto length = redis->string_length(key_text);
    // A wrong-type value is only ignored; it does not mark the remote as failed, so a later store
    // can replace it.
    if (!length && length.error().code == "WRONGTYPE") {
        // Not a value of ours; the store replaces it.
        return ignored("the value under the key is not a string (WRONGTYPE)");
    }
    if (!length) {
        fail("look up", length.error());
        return std::nullopt;
    }
    // A length of zero, which is what a missing key gives, is treated as a plain miss and logged
    // at info level.
    if (*length == 0) {
        log::info(log::target::elf, "remote kernel cache miss",
                  {{"remote", remote}, {"key", key_text}});
        return std::nullopt;
    }
    // The size is checked before any bytes are read, so an oversized value is never transferred.
    if (*length > kRemoteEntryLimit) {
        return ignored(
            fmt::format("its {} bytes are over the limit of {} bytes", *length, kRemoteEntryLimit));
    }
    auto value = redis->read_prefix(key_text, *length);
    if (!value) {
        fail("read", value.error());
        return std::nullopt;
    }
    auto files = decode_kernel_entry(*value, key);
    if (!files) return ignored(files.error());
    // A decoded entry is also refused unless its object passes inspection.
    if (auto summary = inspect_object(files->object); !summary) {
        return ignored("its kernel.o does not pass inspection: " + summary.error().display());
    }
    log::info(log::target::elf, "remote kernel cache hit",
              {{"remote", remote}, {"key", key_text}, {"bytes", value->size()}});
    return std::move(*files);
}

bool RemoteKernelCache::storing() const {
    return config_.mode == RemoteMode::ReadWrite && !failed_;
}

void RemoteKernelCache::not_stored(const Sha256Digest& key, const std::string& reason) const {
    log::warn(log::target::elf, "kernel artifact not stored in the remote cache",
              {{"remote", config_.address.display()},
               {"key", remote_key_text(key)},
               {"reason", redacted(reason)}});
}

void RemoteKernelCache::store(const Sha256Digest& key, const KernelEntryFiles& files) {
    const std::string key_text = remote_key_text(key);
    const std::string remote = config_.address.display();
    if (config_.mode == RemoteMode::ReadOnly) {
        log::debug(log::target::elf, "remote kernel cache is read-only; nothing stored",
                   {{"remote", remote}, {"key", key_text}});
        return;
    }
    if (failed_) return;
    // The check is against time already charged, so this compile gets no further remote work once
    // the budget is used up.
    if (spent_ >= config_.timeouts.budget) {
        // Not a retry later: the budget is the compile's.
        not_stored(key, fmt::format("the remote's time budget of {} ms for this compile ran out",
                                    config_.timeouts.budget.count()));
        return;
    }
    // The size is computed from the file sizes alone, so an oversized value is refused before any
    // encoding is done.
    const std::uint64_t size =
        encoded_kernel_entry_size(files.gp.size(), files.object.size(), files.metadata.size());
    if (size > kRemoteEntryLimit) {
        not_stored(key, fmt::format("its {} bytes are over the limit of {} bytes", size,
                                    kRemoteEntryLimit));
        return;
    }
    auto value = encode_kernel_entry(key, files);
    if (!value) return;

    // Charging starts only here, so the refusals above cost no budget.
    const Charge charge(*this);
    // A server with an idle time-out, or a NAT on the way, may have closed the look-up's
    // connection while the tools ran.
    bool reused = connection_.has_value();
    // A connection that the server has closed is dropped before use, and the store does not count
    // it as reused.
    if (reused && !connection_->alive()) {
        connection_.reset();
        reused = false;
    }
    RedisConnection* redis = connection("store", budget_deadline());
    if (redis == nullptr) return;
    auto stored = redis->set(key_text, *value);
    // Only a connection lost while being reused gets one more attempt. A loss on a freshly opened
    // connection, or any other error, goes straight to fail().
    if (!stored && stored.error().lost && reused) {
        // Closed just as the write began: once more on a new connection.
        connection_.reset();
        redis = connection("store", budget_deadline());
        if (redis == nullptr) return;
        stored = redis->set(key_text, *value);
    }
    if (!stored) {
        fail("store", stored.error());
        return;
    }
    log::info(log::target::elf, "kernel artifact stored in the remote cache",
              {{"remote", remote}, {"key", key_text}, {"bytes", value->size()}});
}

}  // namespace zor::elf
