#include "driver/host_session.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "package/host_exchange.h"

namespace zor::driver {

namespace {

using package::HostCall;

void full_fence() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace

Result<HostSession> HostSession::create(Device& device, package::HostExchange protocol) {
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (page_size <= 0 || (page_size & (page_size - 1)) != 0)
        return std::unexpected(DriverError::invalid("invalid host page size"));
    const auto alignment = static_cast<std::size_t>(page_size);
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    std::size_t storage_size = 0;
    HostPageMap pages;
    pages.reserve(protocol.pages.size());
    for (const auto& page : protocol.pages) {
        if (storage_size > kMax - (alignment - 1) || page.size > kMax)
            return std::unexpected(DriverError::invalid("host page arena is too large"));
        const std::size_t offset = (storage_size + alignment - 1) & ~(alignment - 1);
        const auto size = static_cast<std::size_t>(page.size);
        if (size > kMax - offset)
            return std::unexpected(DriverError::invalid("host page arena is too large"));
        pages.insert_or_assign(page.index, HostPageRange{offset, size});
        storage_size = offset + size;
    }
    auto storage = HostBuffer::create(std::max<std::size_t>(storage_size, 1));
    if (!storage) return std::unexpected(storage.error());
    return HostSession(device, std::move(protocol), std::move(*storage), std::move(pages));
}

HostSession::HostSession(HostSession&& other) noexcept
    : device_(other.device_),
      protocol_(std::move(other.protocol_)),
      storage_(std::move(other.storage_)),
      pages_(std::move(other.pages_)),
      attached_pages_(std::exchange(other.attached_pages_, {})),
      output_(std::move(other.output_)),
      streamed_output_(std::exchange(other.streamed_output_, std::nullopt)),
      mark_timeout_(other.mark_timeout_) {}

HostSession::~HostSession() {
    // The pages go before the arena (a member, released after this body), so the device never
    // holds an attachment to unmapped memory.
    detach_attached();
}

void HostSession::detach_attached() {
    for (auto it = attached_pages_.rbegin(); it != attached_pages_.rend(); ++it)
        device_.detach_buffer(*it);
    attached_pages_.clear();
}

Result<void> HostSession::attach() {
    log::info(log::target::driver, "attaching host exchange pages",
              {{"pages", protocol_.attach_order.size()}});
    if (auto r = device_.detach_all_buffers(); !r) return r;
    // Nothing of ours is attached any more either.
    attached_pages_.clear();
    for (std::uint32_t index : protocol_.attach_order) {
        auto page = pages_.find(index);
        if (page == pages_.end())
            return std::unexpected(
                DriverError::invalid(fmt::format("missing host page {}", index)));
        if (auto r = device_.write_config(kTileLimitRegister, kMaxTiles); !r) return r;
        const HostPageRange& range = page->second;
        if (auto r = device_.attach_buffer(index, storage_.data() + range.offset, range.size); !r) {
            detach_attached();
            return r;
        }
        attached_pages_.push_back(index);
    }
    return {};
}

Result<void> HostSession::start() {
    log::info(log::target::driver, "starting host exchange session",
              {{"startup_mark", protocol_.startup_mark}});
    if (auto r = device_.write_config(kTileLimitRegister, kMaxTiles); !r) return r;
    if (auto r = device_.set_mark(kHandshakeMark); !r) return r;
    if (auto r = device_.wait_mark(kHspAcknowledge, 0, mark_timeout_); !r) return r;
    if (auto r = attach(); !r) return r;
    if (auto r = acknowledge_device(); !r) return r;
    if (auto r = device_.wait_mark(kHspAcknowledge, 0, mark_timeout_); !r) return r;
    log::info(log::target::driver, "host exchange session started");
    return {};
}

Result<void> HostSession::check_attached() const {
    if (attached_pages_.size() != protocol_.attach_order.size())
        return std::unexpected(DriverError::invalid("host session not attached"));
    return {};
}

Result<const HostCall*> HostSession::find_call(std::string_view name) const {
    auto it = std::find_if(protocol_.calls.begin(), protocol_.calls.end(),
                           [name](const HostCall& c) { return c.name == name; });
    if (it == protocol_.calls.end())
        return std::unexpected(
            DriverError::invalid(fmt::format("unknown host call {}", text::escaped(name))));
    return &*it;
}

void HostSession::reserve_output(std::span<const std::string> names) {
    std::uint64_t largest = 0;
    for (const std::string& name : names)
        if (auto call = find_call(name)) largest = std::max(largest, output_length(**call));
    if (largest <= std::numeric_limits<std::size_t>::max())
        (void)output_.reserve(static_cast<std::size_t>(largest));
}

Result<std::span<const std::uint8_t>> HostSession::invoke(std::string_view name,
                                                          std::span<const std::uint8_t> input) {
    if (auto r = check_attached(); !r) return std::unexpected(r.error());
    // A streaming call that failed between its phases and its collection leaves its partial
    // output behind; it belongs to no later call.
    streamed_output_.reset();
    auto found = find_call(name);
    if (found && host_call_reuses_storage(**found)) {
        auto call = invoke_streaming_deferred(name, input);
        if (!call) return std::unexpected(call.error());
        return collect(*call);
    }
    auto call = prepare(name, input);
    if (!call) return std::unexpected(call.error());
    return drive(*call);
}

Result<HostCall> HostSession::prepare(std::string_view name, std::span<const std::uint8_t> input) {
    auto found = find_call(name);
    if (!found) return std::unexpected(found.error());
    HostCall call = **found;
    if (auto r = copy_input(storage_, pages_, call, input); !r) return std::unexpected(r.error());
    if (auto r = poison_output(storage_, pages_, call); !r) return std::unexpected(r.error());
    if (auto r = write_command(call); !r) return std::unexpected(r.error());
    return call;
}

Result<void> HostSession::write_command(const HostCall& call) {
    auto page = pages_.find(protocol_.command_page);
    if (page == pages_.end()) return std::unexpected(DriverError::invalid("missing command page"));
    const HostPageRange& range = page->second;
    // Validation keeps the word inside its page whenever there are calls.
    if (protocol_.command_offset > range.size || range.size - protocol_.command_offset < 4)
        return std::unexpected(DriverError::invalid("invalid host startup protocol"));
    const std::uint8_t word[4] = {static_cast<std::uint8_t>(call.command),
                                  static_cast<std::uint8_t>(call.command >> 8),
                                  static_cast<std::uint8_t>(call.command >> 16),
                                  static_cast<std::uint8_t>(call.command >> 24)};
    std::memcpy(storage_.data() + range.offset + protocol_.command_offset, word, sizeof word);
    full_fence();
    return {};
}

Result<void> HostSession::acknowledge_device() {
    return device_.write_sync_mark(kHspAcknowledge, kHandshakeMark);
}

Result<void> HostSession::wait_device_ready() {
    return device_.wait_mark(kHspAcknowledge, 0, mark_timeout_);
}

Result<void> HostSession::wait_phase_done(const HostCall& call, std::uint32_t phase) {
    auto r = device_.wait_mark(kHspAcknowledge, 0, mark_timeout_);
    if (!r)
        return std::unexpected(DriverError::timeout(fmt::format("host call {} phase {}/{}: {}",
                                                                text::escaped(call.name), phase,
                                                                call.phases, r.error().display())));
    return {};
}

Result<void> HostSession::drive_handshake(const HostCall& call) {
    log::info(log::target::driver, "invoking host exchange call",
              {{"call", call.name}, {"command", call.command}, {"phases", call.phases}});
    for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
        if (auto r = wait_device_ready(); !r) return r;
        if (auto r = acknowledge_device(); !r) return r;
        if (auto r = wait_phase_done(call, phase); !r) return r;
    }
    return {};
}

Result<std::span<const std::uint8_t>> HostSession::drive(const HostCall& call) {
    if (auto r = drive_handshake(call); !r) return std::unexpected(r.error());
    auto output = collect(call);
    if (!output) return output;
    log::info(log::target::driver, "host exchange call completed",
              {{"call", call.name}, {"output_bytes", output->size()}});
    return output;
}

Result<std::span<const std::uint8_t>> HostSession::collect(const HostCall& call) {
    auto captured = std::exchange(streamed_output_, std::nullopt);
    if (!captured) {
        if (auto r = copy_output(storage_, pages_, call, output_); !r)
            return std::unexpected(r.error());
        return output_.bytes();
    }
    for (std::size_t i = *captured; i < call.outputs.size(); ++i)
        if (auto r = capture_output_slice(storage_, pages_, call.outputs[i], output_, *captured);
            !r)
            return std::unexpected(r.error());
    return output_.bytes();
}

// A streaming call whose phases cannot bring in all its input would run on part of the user's
// input and still succeed; one whose output slices left to collect overlap would hand back
// the same page bytes for each of them. Both are refused before the device hears of the call.
Result<void> HostSession::check_streaming_schedule(const HostCall& call) const {
    if (auto r = package::validate_host_batch_ends(call, "input", call.input_batch_ends,
                                                   call.inputs.size());
        !r)
        return std::unexpected(DriverError(r.error()));
    if (auto r = package::validate_host_batch_ends(call, "output", call.output_batch_ends,
                                                   call.outputs.size());
        !r)
        return std::unexpected(DriverError(r.error()));
    const std::uint64_t inputs = call.input_batch_ends.size();
    if (inputs > 0 && call.phases < 2 * inputs - 1)
        return std::unexpected(DriverError::invalid(
            fmt::format("streaming host call {} has {} phases, too few to bring in its {} "
                        "input batches",
                        text::escaped(call.name), call.phases, inputs)));
    // Output batch j is taken out in phase 2(inputs + 1 + j) when the call has that phase; the
    // batches no phase takes are all written before the last phase ends, so one of them that
    // shares page bytes with another would read back the other's bytes.
    const auto batches = host_batch_ranges(call.output_batch_ends);
    std::size_t taken = 0;
    while (taken < batches.size() && 2 * (inputs + 1 + taken) < call.phases) ++taken;
    if (batches_overlap(call.outputs, std::span(batches).subspan(taken)))
        return std::unexpected(DriverError::invalid(
            fmt::format("streaming host call {} leaves overlapping output slices to collect "
                        "after its {} phases",
                        text::escaped(call.name), call.phases)));
    return {};
}

Result<HostCall> HostSession::invoke_streaming_deferred(std::string_view name,
                                                        std::span<const std::uint8_t> input) {
    if (auto r = check_attached(); !r) return std::unexpected(r.error());
    auto found = find_call(name);
    if (!found) return std::unexpected(found.error());
    HostCall call = **found;
    const std::uint64_t expected = expected_input_length(call);
    if (input.size() != expected)
        return std::unexpected(DriverError::invalid(
            fmt::format("{} expects {} bytes", text::escaped(call.name), expected)));
    if (auto r = check_streaming_schedule(call); !r) return std::unexpected(r.error());
    if (auto r = start_output(call, output_); !r) return std::unexpected(r.error());
    streamed_output_ = 0;
    if (auto r = write_command(call); !r) return std::unexpected(r.error());
    log::info(log::target::driver, "invoking streaming host exchange call",
              {{"call", call.name}, {"command", call.command}, {"phases", call.phases}});
    const auto input_batches = host_batch_ranges(call.input_batch_ends);
    const auto output_batches = host_batch_ranges(call.output_batch_ends);
    for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
        if (auto r = wait_device_ready(); !r) return std::unexpected(r.error());
        if (phase % 2 == 0) {
            const std::size_t k = phase / 2;
            if (k < input_batches.size()) {
                for (std::size_t i = input_batches[k].begin; i < input_batches[k].end; ++i)
                    if (auto r = copy_input_slice(storage_, pages_, call.inputs[i], input); !r)
                        return std::unexpected(r.error());
                full_fence();
            } else if (k == input_batches.size()) {
                full_fence();
            } else if (k - input_batches.size() - 1 < output_batches.size()) {
                const BatchRange batch = output_batches[k - input_batches.size() - 1];
                for (std::size_t i = batch.begin; i < batch.end; ++i)
                    if (auto r = capture_output_slice(storage_, pages_, call.outputs[i], output_,
                                                      *streamed_output_);
                        !r)
                        return std::unexpected(r.error());
                full_fence();
            }
            // Even phases past the last output batch have nothing to move.
        }
        if (auto r = acknowledge_device(); !r) return std::unexpected(r.error());
        if (auto r = wait_phase_done(call, phase); !r) return std::unexpected(r.error());
    }
    return call;
}

}  // namespace zor::driver
