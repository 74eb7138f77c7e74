// The players' views: for each viewer the players it sees, in admission order, each with the
// last quantized pose sent to the viewer and the time of that sending.
//
// Every snapshot reads its viewer's view, so all views live in one table indexed by the
// viewer's slot (its place in the tick's dense tables, which follow `players` order): a block
// of N entries per slot, one after another, so that the snapshot pass walks memory in order
// and no view is ever allocated on its own. An entry names the viewed player by its slot too,
// 16 bytes in all. Lookups scan, which at N = 40 beats any hashing.
//
// ViewSet is a player record's read-only window on its own block, for tests and the
// statistics; entries come out with the viewed player's record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talvor {

template <class Player, class Pose, size_t N>
class ViewTable {
public:
    static constexpr uint32_t NONE = 0xFFFFFFFFu;

    struct Entry {
        uint32_t slot;     // the viewed player's slot
        uint32_t sent_ms;  // the millisecond time `sent` went out, modulo 2^32
        Pose sent;         // the last quantized pose the viewer was sent
    };

    static constexpr size_t capacity() { return N; }
    uint32_t slots() const { return static_cast<uint32_t>(_records.size()); }

    // A new slot at the end, with an empty view; its number.
    uint32_t add(Player* record) {
        _records.push_back(record);
        _sizes.push_back(0);
        if (_blocks.size() < _records.size()) _blocks.resize(_records.capacity());
        return slots() - 1;
    }
    // Empties a slot (its player left); compact() drops it later.
    void remove(uint32_t slot) {
        _records[slot] = nullptr;
        _sizes[slot] = 0;
    }
    void clear() {
        _records.clear();
        _sizes.clear();
    }

    Player* record(uint32_t slot) const { return _records[slot]; }
    uint32_t size(uint32_t slot) const { return _sizes[slot]; }
    Entry* entries(uint32_t slot) { return _blocks[slot].e; }
    const Entry* entries(uint32_t slot) const { return _blocks[slot].e; }

    // Position of `seen` in the view of `viewer`, or its size when absent.
    size_t index_of(uint32_t viewer, uint32_t seen) const {
        const Entry* e = entries(viewer);
        const size_t n = _sizes[viewer];
        size_t i = 0;
        while (i < n && e[i].slot != seen) ++i;
        return i;
    }
    // Removes `seen` from the view of `viewer`, keeping the order of the rest; whether it was there.
    bool erase(uint32_t viewer, uint32_t seen) {
        const size_t i = index_of(viewer, seen);
        const size_t n = _sizes[viewer];
        if (i == n) return false;
        Entry* e = entries(viewer);
        for (size_t j = i + 1; j < n; ++j) e[j - 1] = e[j];
        --_sizes[viewer];
        return true;
    }
    // Replaces the whole view (at most N entries are kept).
    void assign(uint32_t viewer, std::span<const Entry> next) {
        const size_t n = next.size() < N ? next.size() : N;
        Entry* e = entries(viewer);
        for (size_t i = 0; i < n; ++i) e[i] = next[i];
        _sizes[viewer] = static_cast<uint32_t>(n);
    }

    // Drops the emptied slots, keeping the order of the rest, and renames the slots in every
    // view. remap[old slot] is the new slot, NONE for a dropped one.
    void compact(std::vector<uint32_t>& remap) {
        remap.assign(_records.size(), NONE);
        uint32_t live = 0;
        for (uint32_t s = 0; s < _records.size(); ++s)
            if (_records[s]) remap[s] = live++;
        for (uint32_t s = 0; s < _records.size(); ++s) {
            const uint32_t to = remap[s];
            if (to == NONE) continue;
            Entry* from = entries(s);
            Entry* into = entries(to);
            for (uint32_t i = 0; i < _sizes[s]; ++i) into[i] = Entry{remap[from[i].slot], from[i].sent_ms, from[i].sent};
            _records[to] = _records[s];
            _sizes[to] = _sizes[s];
        }
        _records.resize(live);
        _sizes.resize(live);
    }

private:
    // A whole number of cache lines per view when the entries are 16 bytes (N = 40: ten).
    struct alignas(64) Block {
        Entry e[N];
    };

    std::vector<Player*> _records;
    std::vector<uint32_t> _sizes;
    std::vector<Block> _blocks;  // at least one per slot; grows with _records' capacity
};

template <class Player, class Pose, size_t N>
class ViewSet {
public:
    using Table = ViewTable<Player, Pose, N>;

    // What a view holds about one player, with its record.
    struct Entry {
        const Player* player;
        int64_t sent_ms;  // modulo 2^32, as the table keeps it
        Pose sent;
    };

    class Iterator {
    public:
        Iterator(const Table* table, const typename Table::Entry* e) : _table(table), _e(e) {}
        Entry operator*() const { return Entry{_table->record(_e->slot), _e->sent_ms, _e->sent}; }
        Iterator& operator++() {
            ++_e;
            return *this;
        }
        bool operator==(const Iterator& o) const { return _e == o._e; }
        bool operator!=(const Iterator& o) const { return _e != o._e; }

    private:
        const Table* _table;
        const typename Table::Entry* _e;
    };

    ViewSet() = default;
    // `slot` is where the record keeps its current slot: compaction moves it.
    ViewSet(const Table* table, const uint32_t* slot) : _table(table), _slot(slot) {}

    static constexpr size_t capacity() { return N; }
    size_t size() const { return _table ? _table->size(*_slot) : 0; }
    bool empty() const { return size() == 0; }

    Iterator begin() const { return Iterator(_table, _table ? _table->entries(*_slot) : nullptr); }
    Iterator end() const { return Iterator(_table, _table ? _table->entries(*_slot) + size() : nullptr); }

    template <class Id>
    bool contains_id(Id id) const {
        for (const Entry e : *this)
            if (e.player->id == id) return true;
        return false;
    }

private:
    const Table* _table = nullptr;
    const uint32_t* _slot = nullptr;
};

}  // namespace talvor
