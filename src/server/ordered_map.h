// A map that iterates in insertion order with O(1) lookup.
//
// The server's tables decide outcomes by their order (who joins which layer, who hears a
// broadcast first), so they must never iterate in hash order. Entries live in a vector in
// the order they were first inserted; an index map finds them. Erasing leaves a tombstone,
// which keeps iterators valid, so erasing while iterating is allowed; tombstones are
// compacted away on a later insertion once they outnumber the live entries. Inserting while
// iterating is not allowed (the vector may grow).
//
// Assigning to an existing key keeps its place; a key erased and inserted again goes last.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace talvor {

template <class K, class V, class Hash = std::hash<K>>
class OrderedMap {
public:
    using value_type = std::pair<const K, V>;

private:
    using Slots = std::vector<std::optional<value_type>>;

    template <class SlotsT, class Value>
    class Iter {
    public:
        Iter(SlotsT* slots, size_t i) : _slots(slots), _i(i) { skip(); }
        Value& operator*() const { return *(*_slots)[_i]; }
        Value* operator->() const { return &*(*_slots)[_i]; }
        Iter& operator++() {
            ++_i;
            skip();
            return *this;
        }
        bool operator==(const Iter& o) const { return _i == o._i; }
        bool operator!=(const Iter& o) const { return _i != o._i; }

    private:
        void skip() {
            while (_i < _slots->size() && !(*_slots)[_i]) ++_i;
        }
        SlotsT* _slots;
        size_t _i;
    };

public:
    using iterator = Iter<Slots, value_type>;
    using const_iterator = Iter<const Slots, const value_type>;

    size_t size() const { return _index.size(); }
    bool empty() const { return _index.empty(); }
    bool contains(const K& key) const { return _index.count(key) != 0; }

    V* find(const K& key) {
        auto it = _index.find(key);
        return it == _index.end() ? nullptr : &(*_slots[it->second]).second;
    }
    const V* find(const K& key) const {
        auto it = _index.find(key);
        return it == _index.end() ? nullptr : &(*_slots[it->second]).second;
    }

    // Stores the value; an existing key keeps its place. Returns the stored value.
    V& set(const K& key, V value) {
        auto it = _index.find(key);
        if (it != _index.end()) {
            V& slot = (*_slots[it->second]).second;
            slot = std::move(value);
            return slot;
        }
        return append(key, std::move(value));
    }

    // The value under key, inserted with V{} at the end when absent.
    V& operator[](const K& key) {
        auto it = _index.find(key);
        if (it != _index.end()) return (*_slots[it->second]).second;
        return append(key, V{});
    }

    bool erase(const K& key) {
        auto it = _index.find(key);
        if (it == _index.end()) return false;
        _slots[it->second].reset();
        _index.erase(it);
        return true;
    }

    void clear() {
        _slots.clear();
        _index.clear();
    }

    // The keys in order; iterate over this when the loop body may change the map.
    std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(size());
        for (const auto& slot : _slots)
            if (slot) out.push_back(slot->first);
        return out;
    }

    iterator begin() { return iterator(&_slots, 0); }
    iterator end() { return iterator(&_slots, _slots.size()); }
    const_iterator begin() const { return const_iterator(&_slots, 0); }
    const_iterator end() const { return const_iterator(&_slots, _slots.size()); }

private:
    V& append(const K& key, V value) {
        if (_slots.size() >= 8 && _slots.size() - _index.size() > _index.size()) compact();
        _slots.emplace_back(std::in_place, key, std::move(value));
        _index.emplace(key, _slots.size() - 1);
        return (*_slots.back()).second;
    }

    void compact() {
        Slots live;
        live.reserve(_index.size() * 2 + 1);
        for (auto& slot : _slots) {
            if (!slot) continue;
            _index[slot->first] = live.size();
            live.emplace_back(std::move(slot));
        }
        _slots = std::move(live);
    }

    Slots _slots;
    std::unordered_map<K, size_t, Hash> _index;
};

}  // namespace talvor
