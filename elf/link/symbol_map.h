#pragma once
// The linked image's symbol table: every resolved name with its address, ordered by name
// (byte-wise). Built once, at the end of a link, and only read afterwards, so it is kept flat:
// the names back to back in one string, the entries in one sorted array. A tree of separately
// allocated nodes would cost the largest links an allocation per symbol and more memory than
// the image itself.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zor::elf {

class SymbolMap {
    struct Entry {
        std::uint32_t offset;  // of the name in names_
        std::uint32_t length;
        std::uint32_t address;
    };

  public:
    using value_type = std::pair<std::string_view, std::uint32_t>;

    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = SymbolMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = value_type;

        const_iterator() = default;
        value_type operator*() const { return map_->at_index(index_); }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }

      private:
        friend class SymbolMap;
        const_iterator(const SymbolMap* map, std::size_t index) : map_(map), index_(index) {}
        const SymbolMap* map_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = const_iterator;

    SymbolMap() = default;
    // The pairs in any order; a repeated name keeps its last address.
    SymbolMap(std::initializer_list<value_type> symbols);

    // Appends a name; names must come in strictly ascending order.
    void append_in_order(std::string_view name, std::uint32_t address);
    void reserve(std::size_t entries, std::size_t name_bytes);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::optional<std::uint32_t> find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name).has_value(); }

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, entries_.size()}; }

    bool operator==(const SymbolMap& other) const;

  private:
    value_type at_index(std::size_t i) const {
        const Entry& e = entries_[i];
        return {std::string_view(names_).substr(e.offset, e.length), e.address};
    }

    std::string names_;
    std::vector<Entry> entries_;
};

}  // namespace zor::elf
