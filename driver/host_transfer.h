#pragma once
// Moving a host call's bytes between the caller's buffers and the host pages of a session:
// input slices into their pages, output slices out of them, the poison fill that shows output
// the device never wrote, and the batch schedule of calls whose slices share page storage.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/mapping.h"
#include "driver/device.h"
#include "package/records.h"

namespace zor::driver {

// Where one host page lies in the session's arena.
struct HostPageRange {
    std::size_t offset = 0;
    std::size_t size = 0;
};

using HostPageMap = std::unordered_map<std::uint32_t, HostPageRange>;

// The value output page areas are filled with before a plain-form call starts.
inline constexpr std::uint8_t kOutputPoison = 0xA5;

// The output bytes of a host call. A session keeps one and reuses it from call to call, so a
// large output faults its memory in once per session instead of once per call. The memory is
// its own page-aligned mapping, faulted in when it is allocated, so the copy out of the pages runs
// at memory speed and a file can be written from it without the page cache.
class OutputBytes {
  public:
    OutputBytes() = default;
    OutputBytes(OutputBytes&& other) noexcept
        : memory_(std::move(other.memory_)), size_(std::exchange(other.size_, 0)) {}
    OutputBytes& operator=(OutputBytes&&) = delete;
    OutputBytes(const OutputBytes&) = delete;
    OutputBytes& operator=(const OutputBytes&) = delete;

    // Makes the bytes `size` long, keeping the memory when it is large enough already. The
    // content is unspecified until written. Fails with Io "allocate host call output" when
    // the memory cannot be had.
    Result<void> resize(std::size_t size);
    // Has memory for `size` bytes ready, faulted in, without changing the length: a later
    // resize up to `size` costs nothing.
    Result<void> reserve(std::size_t size);

    std::span<std::uint8_t> bytes() { return {data(), size_}; }
    std::span<const std::uint8_t> bytes() const { return {data(), size_}; }
    std::size_t capacity() const { return memory_.size(); }

  private:
    std::uint8_t* data() const {
        return static_cast<std::uint8_t*>(const_cast<void*>(memory_.data()));
    }

    Mapping memory_;
    std::size_t size_ = 0;
};

// One batch: slice indexes [begin, end).
struct BatchRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const BatchRange&) const = default;
};

// The largest file_offset + size over the input (output) slices, 0 without slices. A sum past
// the largest 64-bit value counts as that value, which no input can match.
std::uint64_t expected_input_length(const package::HostCall& call);
std::uint64_t output_length(const package::HostCall& call);

// Checks the input length, then copies every input slice into its page area in list order
// (later slices win where they overlap).
Result<void> copy_input(HostBuffer& storage, const HostPageMap& pages,
                        const package::HostCall& call, std::span<const std::uint8_t> input);
// One input slice; the slice's data range must lie inside `input`.
Result<void> copy_input_slice(HostBuffer& storage, const HostPageMap& pages,
                              const package::HostSlice& slice, std::span<const std::uint8_t> input);

// Fills every output slice's page area with the poison value.
Result<void> poison_output(HostBuffer& storage, const HostPageMap& pages,
                           const package::HostCall& call);

// Sizes `output` to the call's output length with the bytes no output slice covers set to 0,
// ready for the slices to be copied in.
Result<void> start_output(const package::HostCall& call, OutputBytes& output);

// The call's output: started as above, then every output slice copied out of its page area in
// list order, after a fence that makes the device's writes visible.
Result<void> copy_output(const HostBuffer& storage, const HostPageMap& pages,
                         const package::HostCall& call, OutputBytes& output);

// One output slice of a streaming call copied into its data range of `output`, after a fence;
// `captured` counts the slices taken so far.
Result<void> capture_output_slice(const HostBuffer& storage, const HostPageMap& pages,
                                  const package::HostSlice& slice, OutputBytes& output,
                                  std::size_t& captured);

// Whether two of the call's slices (inputs and outputs together) overlap in one page. Slices
// that only touch do not.
bool host_call_reuses_storage(const package::HostCall& call);

// Whether a slice of one of `batches` overlaps, in one page, a slice of another of them
// (`batches` index into `slices`). Slices of the same batch may overlap: they are copied in
// order from one state of the page, the later one winning, as a phase copies its batch.
bool batches_overlap(std::span<const package::HostSlice> slices,
                     std::span<const BatchRange> batches);

// The batches a boundary list splits its slices into, in order.
std::vector<BatchRange> host_batch_ranges(const std::vector<std::uint32_t>& ends);

// Fills `bytes` with `value`. Large areas are written around the cache: a poisoned output page
// is read by the device, not by the host, and keeping it out of the cache halves the cost.
void fill_bytes(std::span<std::uint8_t> bytes, std::uint8_t value);

}  // namespace zor::driver
