/*
 * Works out, without relying on the host, what a correct loader would send for each tile and
 * whether the host tables stay inside their pages. PackageTiles keeps pointers to the caller's
 * tile images keyed by physical tile. It builds each tile's digest on first request and caches it
 * in a mutable map, so later calls return the same Digest. unsafe_host_tables walks the tables in
 * order and returns the first problem as text.
 */
#include "devsim/package_tiles.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "common/sha256.h"
#include "devsim/device_constants.h"

namespace zor::devsim {

PackageTiles::PackageTiles(const std::vector<package::TileImage>& tiles) {
    // Only the address of each image is kept, so the vector passed in must outlive this object. A
    // repeated physical tile keeps its first image, since emplace does not replace.
    for (const auto& t : tiles) tiles_.emplace(t.physical_tile, &t);
}

std::optional<PackageTiles::Digest> PackageTiles::digest(std::uint32_t physical_tile) const {
    // A tile digested before, including an unsendable one, is returned from the cache without
    // rebuilding its image.
    if (auto it = digests_.find(physical_tile); it != digests_.end()) return it->second;
    auto tile = tiles_.find(physical_tile);
    if (tile == tiles_.end()) return std::nullopt;
    // The image a loader sends: from the secondary loader's address, each segment's data at its
    // place. A segment below that address or beyond the memory the frames can carry makes an
    // image no loader can send; its digest then matches nothing.
    constexpr std::uint64_t kMostBytes = std::uint64_t{kMostFrames} * kPayload;
    std::uint64_t end = 0;
    bool sendable = true;
    for (const auto& s : tile->second->segments) {
        if (s.address < kSecondaryLoaderAddress) sendable = false;
        const std::uint64_t top = std::uint64_t{s.address} - kSecondaryLoaderAddress +
                                  std::max<std::uint64_t>(s.memory_size, s.data.size());
        if (s.address >= kSecondaryLoaderAddress) end = std::max(end, top);
    }
    if (end > kMostBytes) sendable = false;
    Digest out;
    if (!sendable) {
        // frames stays 0 and this text is not hex, so this digest never equals a computed one.
        out.sha256 = "none: the package's tile cannot be framed";
        return digests_.emplace(physical_tile, out).first->second;
    }
    const std::uint64_t padded = std::max<std::uint64_t>(end, kSmallestImage);
    // Rounds up to whole frames: above the minimum, an image one byte longer than two payloads
    // takes three frames, with the rest left zero.
    out.frames = static_cast<std::uint32_t>((padded + kPayload - 1) / kPayload);
    std::vector<std::uint8_t> image(std::size_t{out.frames} * kPayload, 0);
    for (const auto& s : tile->second->segments) {
        // A segment without data (a zero-filled area) copies nothing, and has no pointer to
        // copy from.
        if (s.data.empty()) continue;
        const std::size_t at = s.address - kSecondaryLoaderAddress;
        std::memcpy(image.data() + at, s.data.data(), s.data.size());  // inside: end ≤ image
    }
    auto sum = sha256(std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
    // If hashing fails the sha256 is empty, and that result is cached like any other.
    out.sha256 = sum ? to_hex(*sum) : std::string();
    return digests_.emplace(physical_tile, out).first->second;
}

namespace {

bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
    // Written as a subtraction so offset + size cannot overflow. Offset 2^64 − 9 with size 16 in a
    // 4096-byte page fails the first test instead of wrapping to a small sum.
    return offset <= limit && size <= limit - offset;
}

}  // namespace

std::optional<std::string> unsafe_host_tables(const package::HostExchange& tables) {
    std::map<std::uint32_t, std::uint64_t> pages;
    for (const auto& p : tables.pages)
        if (!pages.emplace(p.index, p.size).second)
            return "page " + std::to_string(p.index) + " is listed twice";
    for (auto index : tables.attach_order)
        if (!pages.contains(index))
            return "the attach order names page " + std::to_string(index) + ", which is not listed";
    // The 4-byte command word is checked only when some call exists to use it.
    if (!tables.calls.empty()) {
        auto page = pages.find(tables.command_page);
        if (page == pages.end() || !inside(tables.command_offset, 4, page->second))
            return std::string("the command word lies outside its page");
    }
    for (const auto& call : tables.calls) {
        for (const auto* slices : {&call.inputs, &call.outputs}) {
            for (const auto& slice : *slices) {
                auto page = pages.find(slice.page);
                if (page == pages.end() || !inside(slice.page_offset, slice.size, page->second))
                    return "a slice of call " + call.name + " lies outside its page";
                // The file offset has no page to bound it, so only wrapping past 2^64 is refused.
                if (slice.file_offset + slice.size < slice.file_offset)
                    return "a slice of call " + call.name + " ends beyond 2^64 bytes";
            }
        }
        const std::pair<const std::vector<std::uint32_t>*, std::size_t> lists[] = {
            {&call.input_batch_ends, call.inputs.size()},
            {&call.output_batch_ends, call.outputs.size()}};
        for (const auto& [ends, count] : lists) {
            std::uint64_t previous = 0;
            for (auto e : *ends) {
                // Boundaries may repeat but not fall, and none may exceed the number of slices.
                // With two inputs, {1, 2} passes, while {2, 1} and {3} are refused.
                if (e < previous || e > count)
                    return "the batch boundaries of call " + call.name +
                           " do not rise within its slices";
                previous = e;
            }
        }
    }
    return std::nullopt;
}

}  // namespace zor::devsim
