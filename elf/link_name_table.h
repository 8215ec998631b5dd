#pragma once
// A hash table from symbol names to small values for the linker. Open addressing in one flat
// array, with the names copied into one arena: a look-up touches one slot and the arena instead
// of list nodes and name bytes scattered over every input object. On links of tens of
// thousands of symbols, cache misses are what a node-based standard map spends its time on.
// No removal.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zor::elf {

// A name to look up, with its hash, for the batched look-ups below.
struct PendingName {
    std::uint32_t symbol;  // index in its object's symbol table
    std::string_view name;
    std::uint64_t hash;
};

template <class Value>
class NameTable {
public:
    explicit NameTable(std::size_t expected = 0) {
        // Kept at most three quarters full: short probes in a table small enough to cache.
        std::size_t capacity = 16;
        while (capacity * 3 < expected * 4) capacity *= 2;
        slots_.resize(capacity);
    }

    // Inserts `name` with `value` unless present; returns the slot's value and whether it was
    // inserted. The names of one table total less than 4 GiB (they come from the link's
    // inputs, which are in memory).
    std::pair<Value*, bool> try_emplace(std::string_view name, Value value) {
        return try_emplace(name, hash_of(name), std::move(value));
    }
    // With the name's hash_of already computed.
    std::pair<Value*, bool> try_emplace(std::string_view name, std::uint64_t hash, Value value) {
        if ((size_ + 1) * 4 > slots_.size() * 3) grow();
        Slot& slot = slots_[find_index(name, hash)];
        if (slot.used) return {&slot.value, false};
        slot = Slot{hash, static_cast<std::uint32_t>(arena_.size()),
                    static_cast<std::uint32_t>(name.size()), std::move(value), true};
        arena_.append(name);
        ++size_;
        return {&slot.value, true};
    }

    const Value* find(std::string_view name) const { return find(name, hash_of(name)); }
    // With the name's hash_of already computed.
    const Value* find(std::string_view name, std::uint64_t hash) const {
        const Slot& slot = slots_[find_index(name, hash)];
        return slot.used ? &slot.value : nullptr;
    }

    // Asks the processor to start loading the slot where a look-up of `hash` begins: callers
    // with many names to look up issue all the loads first, so the cache misses overlap.
    void prefetch(std::uint64_t hash) const {
        __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }

    static std::uint64_t hash_of(std::string_view name) {
        return std::hash<std::string_view>{}(name);
    }
    Value* find(std::string_view name) {
        Slot& slot = slots_[find_index(name, hash_of(name))];
        return slot.used ? &slot.value : nullptr;
    }

    std::size_t size() const { return size_; }

    // Looks up every name of `batch` (hash_of filled in here), calling found(entry, value) for
    // those present; all slot loads are issued before the first probe.
    template <class Found>
    void find_all(std::vector<PendingName>& batch, Found&& found) const {
        for (PendingName& pending : batch) {
            pending.hash = hash_of(pending.name);
            prefetch(pending.hash);
        }
        // The names of likely hits too, which the comparison reads from the arena.
        const std::size_t mask = slots_.size() - 1;
        for (const PendingName& pending : batch) {
            const Slot& slot = slots_[pending.hash & mask];
            if (slot.used && slot.hash == pending.hash) __builtin_prefetch(arena_.data() + slot.offset);
        }
        for (const PendingName& pending : batch) {
            if (const Value* value = find(pending.name, pending.hash)) found(pending, *value);
        }
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t offset = 0;  // of the name in arena_
        std::uint32_t length = 0;
        Value value{};
        bool used = false;
    };

    std::string_view name_of(const Slot& slot) const {
        return std::string_view(arena_).substr(slot.offset, slot.length);
    }

    // The slot holding `name`, or the free slot where it would go (the table is never full).
    std::size_t find_index(std::string_view name, std::uint64_t hash) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (!slot.used || (slot.hash == hash && name_of(slot) == name)) return i;
        }
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (Slot& slot : old) {
            if (!slot.used) continue;
            std::size_t i = slot.hash & mask;
            while (slots_[i].used) i = (i + 1) & mask;
            slots_[i] = std::move(slot);
        }
    }

    std::vector<Slot> slots_;
    std::string arena_;
    std::size_t size_ = 0;
};

}  // namespace zor::elf
