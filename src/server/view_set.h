// The players' views: for each viewer the players it sees, in admission order, each with the
// time it last went out to the viewer (the pose sent then is the one the viewed player had at
// the tick before: every view goes out whole at every tick, see game_server_replication.cpp).
//
// Every snapshot reads its viewer's view, so all views live in one pool, packed one after
// another in the order of the viewers' slots (their places in the tick's dense tables, which
// follow `players` order): the snapshot pass walks the pool in memory order and no view is
// allocated on its own. An entry names the viewed player by its slot too, 8 bytes in all.
// Each view has room for a little more than its size; one that outgrows its room moves to the
// end of the pool, and once the space left behind passes an eighth of the pool (or the pool is
// full) every view is laid out afresh in slot order. The pool and its spare copy grow only with
// the crowd's views, so a tick in the steady state allocates nothing. Lookups scan, which at
// N = 40 beats any hashing.
//
// ViewSet is a player record's read-only window on its own view, for tests and the
// statistics; entries come out with the viewed player's record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace talvor {

template <class Player, size_t N>
class ViewTable {
public:
    static constexpr uint32_t NONE = 0xFFFFFFFFu;

    struct Entry {
        uint32_t slot;     // the viewed player's slot
        uint32_t sent;  // when the entry last went out, as the server notes it
    };

    static constexpr size_t capacity() { return N; }
    // The room a view of n entries gets when laid out: one more, and one more for every 16.
    static constexpr uint32_t room_for(size_t n) {
        const size_t r = n + 1 + n / 16;
        return static_cast<uint32_t>(r < N ? r : N);
    }

    uint32_t slots() const { return static_cast<uint32_t>(_records.size()); }

    // A new slot at the end, with an empty view; its number.
    uint32_t add(Player* record) {
        _records.push_back(record);
        _places.push_back(Place{});
        return slots() - 1;
    }
    // Empties a slot (its player left); compact() drops it later.
    void remove(uint32_t slot) {
        Place& at = _places[slot];
        _loose += at.room;
        at = Place{};
        _records[slot] = nullptr;
    }
    void clear() {
        _records.clear();
        _places.clear();
        _end = 0;
        _loose = 0;
    }

    Player* record(uint32_t slot) const { return _records[slot]; }
    uint32_t size(uint32_t slot) const { return _places[slot].size; }
    Entry* entries(uint32_t slot) { return _pool.get() + _places[slot].offset; }
    const Entry* entries(uint32_t slot) const { return _pool.get() + _places[slot].offset; }

    // Position of `seen` in the view of `viewer`, or its size when absent.
    size_t index_of(uint32_t viewer, uint32_t seen) const {
        const Entry* e = entries(viewer);
        const size_t n = size(viewer);
        size_t i = 0;
        while (i < n && e[i].slot != seen) ++i;
        return i;
    }
    // Removes `seen` from the view of `viewer`, keeping the order of the rest; whether it was there.
    bool erase(uint32_t viewer, uint32_t seen) {
        const size_t i = index_of(viewer, seen);
        const size_t n = size(viewer);
        if (i == n) return false;
        Entry* e = entries(viewer);
        for (size_t j = i + 1; j < n; ++j) e[j - 1] = e[j];
        --_places[viewer].size;
        return true;
    }
    // Replaces the whole view (at most N entries are kept). Pointers into the pool from
    // before the call may be stale after it.
    void assign(uint32_t viewer, std::span<const Entry> next) {
        const size_t n = next.size() < N ? next.size() : N;
        if (n > _places[viewer].room) _move_to_end(viewer, n);
        Entry* e = entries(viewer);
        for (size_t i = 0; i < n; ++i) e[i] = next[i];
        _places[viewer].size = static_cast<uint16_t>(n);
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
            Entry* e = entries(s);
            for (uint32_t i = 0; i < _places[s].size; ++i) e[i].slot = remap[e[i].slot];
            _records[to] = _records[s];
            _places[to] = _places[s];
        }
        _records.resize(live);
        _places.resize(live);
        _lay_out(0);
    }

    // Entries the pool holds (views, their room and the space left behind), for tests.
    size_t pool_size() const { return _end; }

private:
    struct Place {
        uint32_t offset = 0;
        uint16_t size = 0;
        uint16_t room = 0;
    };
    static_assert(N < 0x10000);

    // Gives the view room for n entries at the end of the pool; its entries are left behind
    // (assign() writes them anew).
    void _move_to_end(uint32_t viewer, size_t n) {
        const uint32_t room = room_for(n);
        if (_end + room > _pool_capacity || (_loose + _places[viewer].room) * 8 > _end) _lay_out(room);
        Place& at = _places[viewer];
        _loose += at.room;
        at.offset = static_cast<uint32_t>(_end);
        at.room = static_cast<uint16_t>(room);
        _end += room;
    }

    // Every view afresh in slot order with room_for its size, and at least `ahead` entries
    // free at the end; the pool grows by a quarter when it must grow.
    void _lay_out(size_t ahead) {
        size_t need = 0;
        for (const Place& at : _places) need += room_for(at.size);
        const size_t with_ahead = need + (ahead > N ? ahead : N);
        if (with_ahead > _spare_capacity) {
            _spare_capacity = with_ahead + with_ahead / 4;
            _spare = std::make_unique_for_overwrite<Entry[]>(_spare_capacity);
        }
        size_t end = 0;
        for (uint32_t s = 0; s < _places.size(); ++s) {
            Place& at = _places[s];
            const Entry* from = entries(s);
            for (uint32_t i = 0; i < at.size; ++i) _spare[end + i] = from[i];
            at.offset = static_cast<uint32_t>(end);
            at.room = static_cast<uint16_t>(room_for(at.size));
            end += at.room;
        }
        _pool.swap(_spare);
        std::swap(_pool_capacity, _spare_capacity);
        _end = end;
        _loose = 0;
    }

    std::vector<Player*> _records;
    std::vector<Place> _places;
    std::unique_ptr<Entry[]> _pool;
    std::unique_ptr<Entry[]> _spare;  // the next layout goes here
    size_t _pool_capacity = 0;
    size_t _spare_capacity = 0;
    size_t _end = 0;    // entries in use at the pool's start
    size_t _loose = 0;  // entries no view owns: left behind by moves and emptied slots
};

template <class Player, size_t N>
class ViewSet {
public:
    using Table = ViewTable<Player, N>;

    // What a view holds about one player, with its record.
    struct Entry {
        const Player* player;
        uint32_t sent;  // as the table keeps it
    };

    class Iterator {
    public:
        Iterator(const Table* table, const typename Table::Entry* e) : _table(table), _e(e) {}
        Entry operator*() const { return Entry{_table->record(_e->slot), _e->sent}; }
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
