#include "server/interest_grid.h"

#include <algorithm>
#include <cmath>

#include "shared/game_constants.h"

namespace talvor {

namespace {

// Far beyond any field (±2^24 cells of 32 m), and small enough that adding the reach of a
// lookup never overflows.
constexpr double CELL_LIMIT = 16777216.0;

int32_t cell_coord(float v) {
    double c = std::floor(static_cast<double>(v) / GameConstants::AOI_CELL_SIZE);
    if (!(c > -CELL_LIMIT)) c = -CELL_LIMIT;  // also catches NaN
    if (c > CELL_LIMIT) c = CELL_LIMIT;
    return static_cast<int32_t>(c);
}

}  // namespace

CellKey InterestGrid::cell_of(Vec3f pos, int layer) {
    return CellKey{cell_coord(pos.x), cell_coord(pos.z), static_cast<int32_t>(layer)};
}

void InterestGrid::clear() {
    _entries.clear();
    _cells.clear();
    _items.clear();
}

void InterestGrid::add(CellKey key, uint32_t item) { _entries.push_back(Entry{key, item, 0}); }

uint32_t InterestGrid::_hash(CellKey key) {
    uint32_t h = static_cast<uint32_t>(key.x) * 0x9E3779B1u;
    h ^= static_cast<uint32_t>(key.z) * 0x85EBCA77u;
    h ^= static_cast<uint32_t>(key.layer) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 13;
    return h;
}

uint32_t InterestGrid::_find_slot(CellKey key) const {
    uint32_t slot = _hash(key) & _mask;
    while (_slots[slot] != 0 && !(_cells[_slots[slot] - 1].key == key)) slot = (slot + 1) & _mask;
    return slot;
}

void InterestGrid::finish() {
    // At most one cell per entry; keep the table at most half full.
    size_t want = 16;
    while (want < _entries.size() * 2) want *= 2;
    if (_slots.size() < want) _slots.resize(want);
    std::fill(_slots.begin(), _slots.end(), 0u);
    _mask = static_cast<uint32_t>(_slots.size() - 1);

    // Pass 1: find each entry's cell and count the cell's items.
    for (Entry& e : _entries) {
        uint32_t slot = _find_slot(e.key);
        if (_slots[slot] == 0) {
            _cells.push_back(Cell{e.key, 0, 0});
            _slots[slot] = static_cast<uint32_t>(_cells.size());
        }
        e.cell = _slots[slot] - 1;
        _cells[e.cell].count++;
    }
    // Pass 2: lay the cells out one after another and place the items in add order.
    uint32_t offset = 0;
    for (Cell& c : _cells) {
        c.begin = offset;
        offset += c.count;
        c.count = 0;
    }
    _items.resize(_entries.size());
    for (const Entry& e : _entries) {
        Cell& c = _cells[e.cell];
        _items[c.begin + c.count++] = e.item;
    }
}

std::span<const uint32_t> InterestGrid::cell(CellKey key) const {
    if (_cells.empty()) return {};
    uint32_t slot = _find_slot(key);
    if (_slots[slot] == 0) return {};
    const Cell& c = _cells[_slots[slot] - 1];
    return std::span<const uint32_t>(_items.data() + c.begin, c.count);
}

}  // namespace talvor
