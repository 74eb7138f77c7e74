// Peer id → value in one flat array: open addressing with linear probing, kept at most half
// full, deletion by shifting the followers back (no tombstones). A lookup reads one or two
// cache lines where a node-based map chases a bucket and a node; the server does one for every
// frame in and out. Keys are 32-bit integers other than INT32_MIN (peer ids, a transport's link
// keys, layer numbers). Iteration order is the table's, so nothing that decides an outcome may
// iterate it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace talvor {

template <class V>
class PeerTable {
public:
    static constexpr int32_t NO_KEY = std::numeric_limits<int32_t>::min();

    size_t size() const { return _count; }
    bool empty() const { return _count == 0; }
    bool contains(int32_t key) const { return find(key) != nullptr; }

    V* find(int32_t key) {
        if (_count == 0) return nullptr;
        for (size_t i = _home(key);; i = (i + 1) & _mask) {
            if (_slots[i].key == key) return &_slots[i].value;
            if (_slots[i].key == NO_KEY) return nullptr;
        }
    }
    const V* find(int32_t key) const { return const_cast<PeerTable*>(this)->find(key); }

    // The value under `key`, made from V{} when there is none.
    V& operator[](int32_t key) {
        if ((_count + 1) * 2 > _slots.size()) _grow();
        size_t i = _home(key);
        for (; _slots[i].key != NO_KEY; i = (i + 1) & _mask)
            if (_slots[i].key == key) return _slots[i].value;
        _slots[i].key = key;
        _slots[i].value = V{};
        ++_count;
        return _slots[i].value;
    }

    bool erase(int32_t key) {
        if (_count == 0) return false;
        size_t i = _home(key);
        for (; _slots[i].key != key; i = (i + 1) & _mask)
            if (_slots[i].key == NO_KEY) return false;
        // Shifts back every follower whose home does not lie between the gap and itself, so
        // that no probe sequence ever crosses an empty slot before its key.
        for (size_t j = (i + 1) & _mask; _slots[j].key != NO_KEY; j = (j + 1) & _mask) {
            const size_t home = _home(_slots[j].key);
            const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
            if (stays) continue;
            _slots[i] = std::move(_slots[j]);
            i = j;
        }
        _slots[i].key = NO_KEY;
        _slots[i].value = V{};
        --_count;
        return true;
    }

    void clear() {
        _slots.clear();
        _mask = 0;
        _count = 0;
    }

    // Every entry, in the table's order.
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : _slots)
            if (s.key != NO_KEY) f(s.key, s.value);
    }

private:
    struct Slot {
        int32_t key = NO_KEY;
        V value{};
    };

    size_t _home(int32_t key) const {
        // Peer ids are random, link keys and layers count up: a multiplicative mix spreads both.
        uint32_t x = static_cast<uint32_t>(key) * 0x9E3779B1u;
        return (x ^ (x >> 15)) & _mask;
    }

    void _grow() {
        std::vector<Slot> old = std::move(_slots);
        _slots.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        _mask = _slots.size() - 1;
        _count = 0;
        for (Slot& s : old)
            if (s.key != NO_KEY) (*this)[s.key] = std::move(s.value);
    }

    std::vector<Slot> _slots;
    size_t _mask = 0;
    size_t _count = 0;
};

}  // namespace talvor
