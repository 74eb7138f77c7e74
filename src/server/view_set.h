// A player's view: the players it sees, in admission order, each with the last quantized pose
// sent to this player and the millisecond time of that sending.
//
// The view is read by every snapshot, so it lives inside the player's record as one array of
// small entries (24 bytes with the server's pointer and pose word): a viewer's whole state for
// another player in one place, right after the record's own hot fields, and nothing is
// allocated for it, ever. The capacity is the
// cap on visible players; lookups scan, which at that size beats any hashing. Entries are
// identified by the viewed player's record, whose `id` is its peer id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace talvor {

template <class Player, class Pose, size_t N>
class ViewSet {
public:
    struct Entry {
        Player* player;
        int64_t sent_ms;  // when `sent` went out to the viewer
        Pose sent;        // the last quantized pose the viewer was sent
    };

    static constexpr size_t capacity() { return N; }
    size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    bool full() const { return _size == N; }
    void clear() { _size = 0; }

    // Position of the entry for `player`, or size() when absent.
    size_t index_of(const Player* player) const {
        size_t i = 0;
        while (i < _size && _entries[i].player != player) ++i;
        return i;
    }
    template <class Id>
    size_t index_of_id(Id id) const {
        size_t i = 0;
        while (i < _size && _entries[i].player->id != id) ++i;
        return i;
    }
    bool contains(const Player* player) const { return index_of(player) != _size; }
    template <class Id>
    bool contains_id(Id id) const {
        return index_of_id(id) != _size;
    }

    // Stores the entry for `player`: an existing one keeps its place, a new one goes last.
    // False (and nothing stored) when a new one finds the view full.
    bool set(Player* player, const Pose& sent, int64_t sent_ms) {
        const size_t i = index_of(player);
        if (i == N) return false;
        _entries[i] = Entry{player, sent_ms, sent};
        if (i == _size) ++_size;
        return true;
    }
    // Removes the entry for `player`, keeping the order of the rest; whether there was one.
    bool erase(const Player* player) {
        const size_t i = index_of(player);
        if (i == _size) return false;
        for (size_t j = i + 1; j < _size; ++j) _entries[j - 1] = _entries[j];
        --_size;
        return true;
    }
    // Replaces the whole view (n ≤ N entries).
    void assign(std::span<const Entry> entries) {
        _size = 0;
        for (const Entry& e : entries) {
            if (_size == N) break;
            _entries[_size++] = e;
        }
    }

    Entry& operator[](size_t i) { return _entries[i]; }
    const Entry& operator[](size_t i) const { return _entries[i]; }
    Entry* data() { return _entries; }
    const Entry* data() const { return _entries; }
    Entry* begin() { return _entries; }
    Entry* end() { return _entries + _size; }
    const Entry* begin() const { return _entries; }
    const Entry* end() const { return _entries + _size; }

private:
    uint32_t _size = 0;
    Entry _entries[N];
};

}  // namespace talvor
