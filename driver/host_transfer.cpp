#include "driver/host_transfer.h"

#include <emmintrin.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <tuple>

#include "common/input_file.h"
#include "common/text.h"

namespace zor::driver {

namespace {

using package::HostCall;
using package::HostSlice;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_end(std::uint64_t start, std::uint64_t size) {
    return size > kMaxU64 - start ? kMaxU64 : start + size;
}

std::uint64_t data_length(const std::vector<HostSlice>& slices) {
    std::uint64_t length = 0;
    for (const auto& s : slices) length = std::max(length, saturating_end(s.file_offset, s.size));
    return length;
}

bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
    return offset <= limit && size <= limit - offset;
}

// The slice's bytes in the arena. Validation keeps every slice inside its page; the bounds
// test stands guard for tables that did not come through it.
Result<std::uint8_t*> page_area(const HostBuffer& storage, const HostPageMap& pages,
                                const HostSlice& slice, const char* missing) {
    auto page = pages.find(slice.page);
    if (page == pages.end()) return std::unexpected(DriverError::invalid(missing));
    const HostPageRange& range = page->second;
    if (!fits(slice.page_offset, slice.size, range.size) ||
        !fits(range.offset, range.size, storage.size()))
        return std::unexpected(DriverError::invalid("host slice exceeds page bounds"));
    return storage.data() + range.offset + slice.page_offset;
}

Result<void> check_data_range(const HostSlice& slice, std::size_t length) {
    if (!fits(slice.file_offset, slice.size, length))
        return std::unexpected(DriverError::invalid("host slice outside the call's data"));
    return {};
}

void full_fence() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Below this a fill stays in the cache: small areas are cheap either way, and the device may
// well find them there.
constexpr std::size_t kStreamingFillBytes = 1 << 20;

}  // namespace

Result<void> OutputBytes::resize(std::size_t size) {
    if (auto r = reserve(size); !r) return r;
    size_ = size;
    return {};
}

Result<void> OutputBytes::reserve(std::size_t size) {
    if (size <= capacity()) return {};
    // An output past the machine's memory (a data offset far beyond any real file, say) is
    // refused up front: memory promised lazily would end the process once it is touched.
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0 &&
        size / static_cast<std::size_t>(page_size) >= static_cast<std::size_t>(pages))
        return std::unexpected(DriverError::io("allocate host call output", ENOMEM));
    // The old memory goes first, so growing never holds both.
    memory_.reset();
    size_ = 0;
    auto memory = Mapping::map(size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    if (!memory) return std::unexpected(DriverError::io("allocate host call output", ENOMEM));
    if (!fault_in(memory->writable_bytes()))
        return std::unexpected(DriverError::io("allocate host call output", ENOMEM));
    memory_ = std::move(*memory);
    return {};
}

std::uint64_t expected_input_length(const HostCall& call) {
    return data_length(call.inputs);
}

std::uint64_t output_length(const HostCall& call) {
    return data_length(call.outputs);
}

Result<void> copy_input(HostBuffer& storage, const HostPageMap& pages, const HostCall& call,
                        std::span<const std::uint8_t> input) {
    const std::uint64_t expected = expected_input_length(call);
    if (input.size() != expected)
        return std::unexpected(DriverError::invalid(
            fmt::format("{} expects {} bytes", text::escaped(call.name), expected)));
    for (const auto& slice : call.inputs)
        if (auto r = copy_input_slice(storage, pages, slice, input); !r) return r;
    return {};
}

Result<void> copy_input_slice(HostBuffer& storage, const HostPageMap& pages, const HostSlice& slice,
                              std::span<const std::uint8_t> input) {
    auto area = page_area(storage, pages, slice, "missing input page");
    if (!area) return std::unexpected(area.error());
    if (auto r = check_data_range(slice, input.size()); !r) return r;
    if (slice.size != 0) {
        // The input may be a mapped file that another program shortens meanwhile: under the
        // input's guard its lost pages read as zeros, and the call stops before the device
        // sees them. The handshakes around the copy stay unguarded.
        InputFile::Guard guard;
        std::memcpy(*area, input.data() + slice.file_offset, slice.size);
        if (guard.spoiled())
            return std::unexpected(DriverError::invalid(std::string(kShortenedWhileRead)));
    }
    return {};
}

Result<void> poison_output(HostBuffer& storage, const HostPageMap& pages, const HostCall& call) {
    for (const auto& slice : call.outputs) {
        auto area = page_area(storage, pages, slice, "missing output page");
        if (!area) return std::unexpected(area.error());
        fill_bytes({*area, slice.size}, kOutputPoison);
    }
    return {};
}

Result<void> start_output(const HostCall& call, OutputBytes& output) {
    const std::uint64_t length = output_length(call);
    if (length > std::numeric_limits<std::size_t>::max())
        return std::unexpected(DriverError::io("allocate host call output", ENOMEM));
    if (auto r = output.resize(length); !r) return r;
    // Only the bytes no slice covers are cleared: the slices overwrite the rest anyway.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;
    covered.reserve(call.outputs.size());
    for (const auto& s : call.outputs)
        if (s.size != 0) covered.emplace_back(s.file_offset, saturating_end(s.file_offset, s.size));
    std::sort(covered.begin(), covered.end());
    auto bytes = output.bytes();
    std::uint64_t cursor = 0;
    for (auto [start, end] : covered) {
        if (start > cursor) fill_bytes(bytes.subspan(cursor, start - cursor), 0);
        cursor = std::max(cursor, end);
    }
    if (cursor < length) fill_bytes(bytes.subspan(cursor), 0);
    return {};
}

Result<void> copy_output(const HostBuffer& storage, const HostPageMap& pages, const HostCall& call,
                         OutputBytes& output) {
    if (auto r = start_output(call, output); !r) return r;
    full_fence();
    auto bytes = output.bytes();
    for (const auto& slice : call.outputs) {
        auto area = page_area(storage, pages, slice, "missing output page");
        if (!area) return std::unexpected(area.error());
        if (auto r = check_data_range(slice, bytes.size()); !r) return r;
        if (slice.size != 0) std::memcpy(bytes.data() + slice.file_offset, *area, slice.size);
    }
    return {};
}

Result<void> capture_output_slice(const HostBuffer& storage, const HostPageMap& pages,
                                  const HostSlice& slice, OutputBytes& output,
                                  std::size_t& captured) {
    auto area = page_area(storage, pages, slice, "missing output page");
    if (!area) return std::unexpected(area.error());
    auto bytes = output.bytes();
    if (auto r = check_data_range(slice, bytes.size()); !r) return r;
    full_fence();
    if (slice.size != 0) std::memcpy(bytes.data() + slice.file_offset, *area, slice.size);
    ++captured;
    return {};
}

namespace {

// A slice's byte range in its page.
struct PageSpan {
    std::uint32_t page = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

PageSpan page_span(const HostSlice& slice) {
    return {slice.page, slice.page_offset, saturating_end(slice.page_offset, slice.size)};
}

bool spans_overlap(std::vector<PageSpan> spans) {
    // Sorted by page and start, a span overlaps an earlier one exactly when an earlier span
    // ends past its start. An empty span [s, s) lies inside another only when that one starts
    // strictly before s, so spans starting at the same place are kept apart from the rest.
    std::sort(spans.begin(), spans.end(), [](const PageSpan& a, const PageSpan& b) {
        return std::tie(a.page, a.start, a.end) < std::tie(b.page, b.start, b.end);
    });
    std::uint64_t end_before = 0;    // furthest end of the spans starting before the group
    std::uint64_t end_in_group = 0;  // furthest end of the group's spans so far
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const PageSpan& s = spans[i];
        if (i == 0 || s.page != spans[i - 1].page) {
            end_before = end_in_group = 0;
        } else if (s.start != spans[i - 1].start) {
            end_before = std::max(end_before, end_in_group);
            end_in_group = 0;
        }
        const bool empty = s.start == s.end;
        const std::uint64_t reach = empty ? end_before : std::max(end_before, end_in_group);
        if (reach > s.start) return true;
        end_in_group = std::max(end_in_group, s.end);
    }
    return false;
}

}  // namespace

bool batches_overlap(std::span<const HostSlice> slices, std::span<const BatchRange> batches) {
    struct Tagged {
        PageSpan span;
        std::size_t batch;
    };
    std::vector<Tagged> spans;
    for (std::size_t b = 0; b < batches.size(); ++b)
        for (std::size_t i = batches[b].begin; i < batches[b].end && i < slices.size(); ++i)
            if (slices[i].size > 0) spans.push_back({page_span(slices[i]), b});  // copies nothing
    std::sort(spans.begin(), spans.end(), [](const Tagged& a, const Tagged& b) {
        return std::tie(a.span.page, a.span.start) < std::tie(b.span.page, b.span.start);
    });
    // Per page, the furthest end reached so far and the furthest end of any other batch: a
    // span starting before either end (of a batch not its own) overlaps across batches.
    std::uint64_t end1 = 0, end2 = 0;
    std::size_t batch1 = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const auto& [span, batch] = spans[i];
        if (i == 0 || span.page != spans[i - 1].span.page) end1 = end2 = 0;
        if ((end1 > span.start && batch1 != batch) || end2 > span.start) return true;
        if (span.end > end1) {
            if (batch != batch1) end2 = end1;
            end1 = span.end;
            batch1 = batch;
        } else if (batch != batch1) {
            end2 = std::max(end2, span.end);
        }
    }
    return false;
}

bool host_call_reuses_storage(const HostCall& call) {
    std::vector<PageSpan> spans;
    spans.reserve(call.inputs.size() + call.outputs.size());
    for (const auto& s : call.inputs) spans.push_back(page_span(s));
    for (const auto& s : call.outputs) spans.push_back(page_span(s));
    return spans_overlap(std::move(spans));
}

std::vector<BatchRange> host_batch_ranges(const std::vector<std::uint32_t>& ends) {
    std::vector<BatchRange> ranges;
    ranges.reserve(ends.size());
    std::size_t start = 0;
    for (std::uint32_t end : ends) {
        ranges.push_back({start, end});
        start = end;
    }
    return ranges;
}

void fill_bytes(std::span<std::uint8_t> bytes, std::uint8_t value) {
    std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    if (n < kStreamingFillBytes) {
        if (n != 0) std::memset(p, value, n);
        return;
    }
    const std::size_t head = (16 - reinterpret_cast<std::uintptr_t>(p) % 16) % 16;
    std::memset(p, value, head);
    p += head;
    n -= head;
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(p + i), v);
        _mm_stream_si128(reinterpret_cast<__m128i*>(p + i + 16), v);
        _mm_stream_si128(reinterpret_cast<__m128i*>(p + i + 32), v);
        _mm_stream_si128(reinterpret_cast<__m128i*>(p + i + 48), v);
    }
    std::memset(p + i, value, n - i);
    // Streaming stores are weakly ordered: they must be out before anyone is told to look.
    _mm_sfence();
}

}  // namespace zor::driver
