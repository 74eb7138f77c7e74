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
//   for (uint32_t item : grid.cell(key)) ...
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "shared/vec3.h"

namespace talvor {

struct CellKey {
    int32_t x = 0;
    int32_t z = 0;
    int32_t layer = 0;

    friend bool operator==(const CellKey&, const CellKey&) = default;
};

class InterestGrid {
public:
    // Floor division, so negative coordinates fall in negative cells. Coordinates far outside
    // any playable field (or not finite) are pinned to a distant cell instead of overflowing.
    static CellKey cell_of(Vec3f pos, int layer);

    void clear();
    void add(CellKey key, uint32_t item);
    // Groups the added items by cell; call once after the last add and before any lookup.
    void finish();

    // The items of one cell, in the order they were added; empty for an absent cell.
    std::span<const uint32_t> cell(CellKey key) const;

    size_t cell_count() const { return _cells.size(); }

private:
    struct Entry {
        CellKey key;
        uint32_t item;
        uint32_t cell;  // index into _cells, set by finish()
    };
    struct Cell {
        CellKey key;
        uint32_t begin;
        uint32_t count;
    };

    static uint32_t _hash(CellKey key);
    uint32_t _find_slot(CellKey key) const;

    std::vector<Entry> _entries;
    std::vector<Cell> _cells;
    std::vector<uint32_t> _items;  // grouped by cell, in add order inside a cell
    std::vector<uint32_t> _slots;  // open addressing: cell index + 1, 0 for empty
    uint32_t _mask = 0;
};

}  // namespace talvor
