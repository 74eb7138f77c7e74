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

#include "engine/net/peer_table.h"

namespace talvor {

namespace detail {
// Slot numbers by key: a node map in general, the flat peer table for 32-bit integer keys (peer
// ids, layer numbers), which the server looks up for every frame that comes in.
template <class K, class Hash>
struct OrderedIndex {
    std::unordered_map<K, size_t, Hash> map;
    const size_t* find(const K& key) const {
        auto it = map.find(key);
        return it == map.end() ? nullptr : &it->second;
    }
    void set(const K& key, size_t slot) { map[key] = slot; }
    void erase(const K& key) { map.erase(key); }
    size_t size() const { return map.size(); }
    bool empty() const { return map.empty(); }
    void clear() { map.clear(); }
};
template <class Hash>
struct OrderedIndex<int32_t, Hash> {
    PeerTable<size_t> table;
    const size_t* find(int32_t key) const { return table.find(key); }
    void set(int32_t key, size_t slot) { table[key] = slot; }
    void erase(int32_t key) { table.erase(key); }
    size_t size() const { return table.size(); }
    bool empty() const { return table.empty(); }
    void clear() { table.clear(); }
};
}  // namespace detail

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
    bool contains(const K& key) const { return _index.find(key) != nullptr; }

    V* find(const K& key) {
        const size_t* at = _index.find(key);
        return at ? &(*_slots[*at]).second : nullptr;
    }
    const V* find(const K& key) const {
        const size_t* at = _index.find(key);
        return at ? &(*_slots[*at]).second : nullptr;
    }

    // Stores the value; an existing key keeps its place. Returns the stored value.
    V& set(const K& key, V value) {
        if (const size_t* at = _index.find(key)) {
            V& slot = (*_slots[*at]).second;
            slot = std::move(value);
            return slot;
        }
        return append(key, std::move(value));
    }

    // The value under key, inserted with V{} at the end when absent.
    V& operator[](const K& key) {
        if (const size_t* at = _index.find(key)) return (*_slots[*at]).second;
        return append(key, V{});
    }

    bool erase(const K& key) {
        const size_t* at = _index.find(key);
        if (!at) return false;
        _slots[*at].reset();
        _index.erase(key);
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
        _index.set(key, _slots.size() - 1);
        return (*_slots.back()).second;
    }

    void compact() {
        Slots live;
        live.reserve(_index.size() * 2 + 1);
        for (auto& slot : _slots) {
            if (!slot) continue;
            _index.set(slot->first, live.size());
            live.emplace_back(std::move(slot));
        }
        _slots = std::move(live);
    }

    Slots _slots;
    detail::OrderedIndex<K, Hash> _index;
};

}  // namespace talvor
