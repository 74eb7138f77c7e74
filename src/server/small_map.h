// A small map kept as one contiguous array in insertion order, for the per-player view
// tables (at most a few dozen entries each).
//
// Lookups scan the keys; at this size a scan over one or two cache lines beats any hashing,
// and iterating, clearing and refilling reuse the same memory, so a player's view costs no
// allocation once it has grown. Erasing keeps the order of the rest. Assigning to an
// existing key keeps its place; a new key goes last.
//
// Several maps filled in the same order stay aligned, which at(i) lets a caller use without
// a search: if (sent.key_at(i) == id) ... else sent.find(id).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace talvor {

template <class K, class V>
class SmallMap {
public:
    using value_type = std::pair<K, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }
    void clear() { _entries.clear(); }
    void reserve(size_t n) { _entries.reserve(n); }

    // Position of key, or size() when absent.
    size_t index_of(const K& key) const {
        for (size_t i = 0; i < _entries.size(); ++i)
            if (_entries[i].first == key) return i;
        return _entries.size();
    }
    bool contains(const K& key) const { return index_of(key) != _entries.size(); }
    size_t count(const K& key) const { return contains(key) ? 1 : 0; }

    V* find(const K& key) {
        const size_t i = index_of(key);
        return i == _entries.size() ? nullptr : &_entries[i].second;
    }
    const V* find(const K& key) const {
        const size_t i = index_of(key);
        return i == _entries.size() ? nullptr : &_entries[i].second;
    }

    // Stores the value; an existing key keeps its place. Returns the stored value.
    V& set(const K& key, V value) {
        if (V* v = find(key)) {
            *v = std::move(value);
            return *v;
        }
        _entries.emplace_back(key, std::move(value));
        return _entries.back().second;
    }
    // The value under key, inserted with V{} at the end when absent.
    V& operator[](const K& key) {
        if (V* v = find(key)) return *v;
        _entries.emplace_back(key, V{});
        return _entries.back().second;
    }

    // Number of entries removed (0 or 1), so it reads as a boolean too.
    size_t erase(const K& key) {
        const size_t i = index_of(key);
        if (i == _entries.size()) return 0;
        _entries.erase(_entries.begin() + static_cast<std::ptrdiff_t>(i));
        return 1;
    }

    // Moves entries i and j into each other's places (to bring maps back into step).
    void swap_entries(size_t i, size_t j) { std::swap(_entries[i], _entries[j]); }

    // The entries as one array, in order; valid until the map next grows or shrinks.
    value_type* data() { return _entries.data(); }
    const value_type* data() const { return _entries.data(); }

    const K& key_at(size_t i) const { return _entries[i].first; }
    V& value_at(size_t i) { return _entries[i].second; }
    const V& value_at(size_t i) const { return _entries[i].second; }

    iterator begin() { return _entries.begin(); }
    iterator end() { return _entries.end(); }
    const_iterator begin() const { return _entries.begin(); }
    const_iterator end() const { return _entries.end(); }

private:
    std::vector<value_type> _entries;
};

}  // namespace talvor
