// The structural gate of an Application: the rules later stages take for granted, checked in a
// fixed order so that a package with several faults always reports the same one.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/text.h"
#include "package/application.h"
#include "package/host_exchange.h"

namespace zor::package {

namespace {

using Result = std::expected<void, PackageError>;
using TileIds = std::unordered_set<std::uint32_t>;
using PageSizes = std::unordered_map<std::uint32_t, std::uint64_t>;

// Every rule in this file fails through here, so each error it returns is of the invalid kind; the
// tests show it displayed behind "invalid package: ".
std::unexpected<PackageError> fail(std::string message) {
    return std::unexpected(PackageError::invalid(std::move(message)));
}

// a + b in 32 bits, or nothing when it wraps.
std::optional<std::uint32_t> add_u32(std::uint32_t a, std::uint32_t b) {
    // Comparing with max - b avoids computing the wrapping sum: for a = 0xFFFFFFF0 and b = 0x20,
    // max - b = 0xFFFFFFDF is smaller than a, so the result is nothing.
    if (a > std::numeric_limits<std::uint32_t>::max() - b) return std::nullopt;
    return a + b;
}

// The same check in 64 bits, for host page offsets and sizes.
std::optional<std::uint64_t> add_u64(std::uint64_t a, std::uint64_t b) {
    if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
    return a + b;
}

// Offsets must be multiples of 4 and each may appear once. Values are never compared, so two
// identical writes still fail, and the first offending write in list order ends the check.
Result check_config_writes(const std::vector<DeviceConfigWrite>& writes) {
    std::unordered_set<std::uint32_t> offsets;
    for (const auto& w : writes) {
        if (w.offset % 4 != 0 || !offsets.insert(w.offset).second) {
            return fail("unaligned or duplicate device configuration write");
        }
    }
    return {};
}

// Zero-size segments are left out, so they may sit inside or at the edge of another segment.
// Ranges are half-open, so a range that ends where the next one starts passes.
Result check_overlap(const TileImage& tile) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (const auto& s : tile.segments) {
        // Already checked not to wrap.
        if (s.memory_size != 0) ranges.emplace_back(s.address, s.address + s.memory_size);
    }
    // Pairs sort by start, then by end. After sorting, any overlap shows between neighbours: if a
    // range overlaps a later one, the range right after it starts no later than that one and so
    // overlaps it too. The first such pair in sorted order is the one reported.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        const auto& a = ranges[i - 1];
        const auto& b = ranges[i];
        if (a.second > b.first) {
            return fail(
                fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                            tile.physical_tile, a.first, a.second, b.first, b.second));
        }
    }
    return {};
}

// Tiles are taken in list order and each is checked in full (number, then every segment, then
// overlap) before the next, so an overlap on an early tile is reported before a duplicate number
// further on.
Result check_tiles(const std::vector<TileImage>& tiles) {
    TileIds seen;
    for (const auto& tile : tiles) {
        if (!seen.insert(tile.physical_tile).second) {
            return fail(fmt::format("duplicate physical tile {}", tile.physical_tile));
        }
        for (const auto& s : tile.segments) {
            auto end = add_u32(s.address, s.memory_size);
            if (!end) return fail("segment address overflow");
            // The window runs from 0x4C000 to 0xE8000, and an end equal to the limit is allowed:
            // 0xE7000 + 0x1000 passes, one byte more fails.
            if (s.address < kTileMemoryBase || *end > kTileMemoryEnd ||
                s.data.size() > s.memory_size) {
                return fail(fmt::format("invalid segment on tile {}", tile.physical_tile));
            }
        }
        if (auto r = check_overlap(tile); !r) return r;
    }
    return {};
}

// A plan must name a tile that has an image, there may be at most one plan per tile, and its
// steps' local indexes must be 0, 1, 2 and so on in list order. A plan with no steps passes, and
// tiles without a plan are fine.
Result check_profile_plans(const std::vector<TileProfilePlan>& plans, const TileIds& tile_ids) {
    TileIds planned;
    for (const auto& plan : plans) {
        bool ok = tile_ids.contains(plan.physical_tile) && !planned.contains(plan.physical_tile);
        for (std::size_t i = 0; ok && i < plan.steps.size(); ++i) {
            ok = plan.steps[i].local_index == static_cast<std::uint32_t>(i);
        }
        if (!ok) return fail("invalid tile profile plan");
        // The tile is recorded only after the check, so the second plan for a tile is the one that
        // fails.
        planned.insert(plan.physical_tile);
    }
    return {};
}

Result check_binding_slices(const Binding& binding, const TileIds& tile_ids) {
    for (const auto& slice : binding.slices) {
        // This is checked before the cast below, so a size such as 2^32 cannot be cut to 0 and
        // pass. It also comes before the tile check, so it is reported even for a slice on a
        // missing tile.
        if (slice.size > std::numeric_limits<std::uint32_t>::max()) {
            return fail(fmt::format("binding {} slice is too large", text::escaped(binding.name)));
        }
        auto end = add_u32(slice.tile_address, static_cast<std::uint32_t>(slice.size));
        if (!end) return fail("binding address overflow");
        if (!tile_ids.contains(slice.tile) || slice.tile_address < kTileMemoryBase ||
            *end > kTileMemoryEnd) {
            return fail(fmt::format("binding {} references invalid tile memory",
                                    text::escaped(binding.name)));
        }
    }
    return {};
}

// Names must be unique across inputs, outputs and weights together. The set holds views into the
// bindings' own names, which outlive it. Each binding's slices are checked before the next
// binding's name.
Result check_bindings(const Application& app, const TileIds& tile_ids) {
    std::unordered_set<std::string_view> names;
    for (const auto* group : {&app.inputs, &app.outputs, &app.weights}) {
        for (const auto& binding : *group) {
            if (binding.name.empty() || !names.insert(binding.name).second) {
                return fail(
                    fmt::format("empty or duplicate binding {}", text::escaped(binding.name)));
            }
            if (auto r = check_binding_slices(binding, tile_ids); !r) return r;
        }
    }
    return {};
}

Result check_host_slices(const HostCall& call, const PageSizes& pages) {
    // Inputs come before outputs, and within each list slices are taken in order, so the first bad
    // slice decides the message.
    for (const auto* slices : {&call.inputs, &call.outputs}) {
        for (const auto& slice : *slices) {
            auto page = pages.find(slice.page);
            if (page == pages.end()) {
                return fail(
                    fmt::format("host call {} references missing page", text::escaped(call.name)));
            }
            auto end = add_u64(slice.page_offset, slice.size);
            // A sum that wraps counts as past the page.
            if (!end || *end > page->second) {
                return fail(
                    fmt::format("host call {} exceeds page bounds", text::escaped(call.name)));
            }
        }
    }
    return {};
}

Result check_host_exchange(const HostExchange& host) {
    PageSizes pages;
    // emplace keeps the first page of an index, so a map smaller than the list means two pages
    // shared an index. The attach order may repeat or skip pages, but it may only name pages that
    // exist.
    for (const auto& p : host.pages) pages.emplace(p.index, p.size);
    bool attach_ok = std::all_of(host.attach_order.begin(), host.attach_order.end(),
                                 [&](std::uint32_t index) { return pages.contains(index); });
    if (pages.size() < host.pages.size() || !attach_ok) return fail("invalid host page table");

    // The command word is only used to start calls: without calls its location is irrelevant.
    if (!host.calls.empty()) {
        // The command word takes 4 bytes at command_offset in command_page: offset 0 on a 4-byte
        // page fits, offset 1 does not.
        auto page = pages.find(host.command_page);
        auto end = add_u64(host.command_offset, 4);
        if (page == pages.end() || !end || *end > page->second) {
            return fail("invalid host startup protocol");
        }
    }

    // Each call is checked for invocations, then input batch ends, then output batch ends, each
    // against its own list's size, then slices. Calls are never compared with each other, so
    // repeated or empty names pass.
    for (const auto& call : host.calls) {
        if (call.invocations == 0) {
            return fail(fmt::format("host call {} has no invocations", text::escaped(call.name)));
        }
        if (auto r =
                validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size());
            !r) {
            return r;
        }
        if (auto r = validate_host_batch_ends(call, "output", call.output_batch_ends,
                                              call.outputs.size());
            !r) {
            return r;
        }
        if (auto r = check_host_slices(call, pages); !r) return r;
    }
    return {};
}

}  // namespace

// The checks run in this order and stop at the first failure. The tile number set is built only
// after check_tiles has refused duplicates, and the plan and binding rules look tiles up in it.
std::expected<void, PackageError> Application::validate() const {
    if (tiles.empty()) return fail("application has no tiles");
    if (auto r = check_config_writes(device_config_writes); !r) return r;
    if (auto r = check_tiles(tiles); !r) return r;
    TileIds tile_ids;
    for (const auto& tile : tiles) tile_ids.insert(tile.physical_tile);
    if (auto r = check_profile_plans(profile_tiles, tile_ids); !r) return r;
    if (auto r = check_bindings(*this, tile_ids); !r) return r;
    return check_host_exchange(host_exchange);
}

}  // namespace zor::package
