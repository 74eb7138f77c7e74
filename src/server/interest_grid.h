// The per-tick interest grid: players bucketed by (cell x, cell z, layer).
//
// The grid is rebuilt from scratch at every network tick. Items (indices into the caller's
// player order) are added in that order and each cell lists its items in the same order, so
// candidate order stays deterministic. Storage is flat and reused between ticks: once the
// vectors have grown to the crowd's size, a rebuild allocates nothing.
//
//   grid.clear();
//   for (i, p in players) grid.add(InterestGrid::cell_of(p.pos, p.layer), i);
//   grid.finish();
//   grid.for_each_near(key, 3, [](std::span<const uint32_t> items) { ... });
//
// Cells are also chained per column (cell x, layer), so that a window of 7 × 7 cells costs 7
// column lookups rather than 49 cell lookups: most cells of a sparse world are empty.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/math/vec.h"

namespace talvor {

struct CellKey {
    int32_t x = 0;
    int32_t z = 0;
    int32_t layer = 0;

    friend bool operator==(const CellKey&, const CellKey&) = default;
};

class InterestGrid {
public:
    static constexpr int MAX_REACH = 7;

    // Floor division, so negative coordinates fall in negative cells. Coordinates far outside
    // any playable field (or not finite) are pinned to a distant cell instead of overflowing.
    static CellKey cell_of(Vec3f pos, int layer);

    void clear();
    void add(CellKey key, uint32_t item);
    // Groups the added items by cell; call once after the last add and before any lookup.
    void finish();

    // The items of one cell, in the order they were added; empty for an absent cell.
    std::span<const uint32_t> cell(CellKey key) const;

    // Calls f(items) for every present cell of `center`'s layer within `reach` cells on both
    // axes: columns by ascending cell x, within a column cells by ascending cell z.
    template <class F>
    void for_each_near(CellKey center, int reach, F&& f) const;

    size_t cell_count() const { return _cells.size(); }

private:
    static constexpr uint32_t NONE = 0xFFFFFFFFu;

    struct Entry {
        CellKey key;
        uint32_t item;
        uint32_t cell;  // index into _cells, set by finish()
    };
    struct Cell {
        CellKey key;
        uint32_t begin;
        uint32_t count;
        uint32_t next_in_column;  // NONE at the end of the chain
    };
    struct Column {
        int32_t x;
        int32_t layer;
        uint32_t head;
        uint32_t tail;
    };
    // Open addressing over 8-byte slots: a slot names its cell (column), whose key is compared
    // there. A slot is in use only when its generation is the current build's, so a rebuild
    // never has to wipe the tables.
    struct Slot {
        uint32_t index;  // into _cells or _columns
        uint32_t generation;
    };

    uint32_t _cell_home(CellKey key) const;  // where the probe for key starts
    uint32_t _column_home(int32_t x, int32_t layer) const;
    uint32_t _find_cell(CellKey key) const;             // index into _cell_slots
    uint32_t _find_column(int32_t x, int32_t layer) const;  // index into _column_slots
    // Pass 1 of finish() over tables of the given sizes (powers of two); false, with nothing
    // kept, when the cells or columns fill more than half of them.
    bool _place_entries(size_t cell_slots, size_t column_slots);

    std::vector<Entry> _entries;
    std::vector<Cell> _cells;
    std::vector<Column> _columns;
    std::vector<uint32_t> _items;  // grouped by cell, in add order inside a cell
    std::vector<Slot> _cell_slots;
    std::vector<Slot> _column_slots;
    // The part of each slot table in use, sized from the last build: the vectors only grow.
    uint32_t _cell_mask = 0;
    uint32_t _column_mask = 0;
    size_t _last_cells = 0;
    size_t _last_columns = 0;
    uint32_t _generation = 0;
    bool _finished = false;
};

template <class F>
void InterestGrid::for_each_near(CellKey center, int reach, F&& f) const {
    if (!_finished || _cells.empty()) return;
    if (reach > MAX_REACH) reach = MAX_REACH;
    for (int dx = -reach; dx <= reach; ++dx) {
        const Slot& slot = _column_slots[_find_column(center.x + dx, center.layer)];
        if (slot.generation != _generation) continue;
        // The chain is in order of first appearance; pick the window's cells by ascending z.
        uint32_t found[2 * MAX_REACH + 1];
        int n = 0;
        for (uint32_t c = _columns[slot.index].head; c != NONE; c = _cells[c].next_in_column) {
            const int32_t dz = _cells[c].key.z - center.z;
            if (dz < -reach || dz > reach) continue;
            int i = n++;
            while (i > 0 && _cells[found[i - 1]].key.z > _cells[c].key.z) {
                found[i] = found[i - 1];
                --i;
            }
            found[i] = c;
        }
        for (int i = 0; i < n; ++i) {
            const Cell& cell = _cells[found[i]];
            f(std::span<const uint32_t>(_items.data() + cell.begin, cell.count));
        }
    }
}

}  // namespace talvor
