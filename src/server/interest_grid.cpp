#include "server/interest_grid.h"

#include <algorithm>
#include <cmath>

#include "shared/game_constants.h"

namespace talvor {

namespace {

// Far beyond any field (±2^24 cells of 32 m), and small enough that adding the reach of a
// lookup never overflows.
constexpr double CELL_LIMIT = 16777216.0;

// The cell size is a power of two, so the multiplication is an exact division.
constexpr double INV_CELL_SIZE = 1.0 / GameConstants::AOI_CELL_SIZE;
static_assert(GameConstants::AOI_CELL_SIZE * INV_CELL_SIZE == 1.0);

int32_t cell_coord(float v) {
    const double c = static_cast<double>(v) * INV_CELL_SIZE;
    if (!(c > -CELL_LIMIT)) return static_cast<int32_t>(-CELL_LIMIT);  // also catches NaN
    if (c >= CELL_LIMIT) return static_cast<int32_t>(CELL_LIMIT);
    // Floor without the library call: truncate, then step down for negative fractions.
    auto t = static_cast<int32_t>(c);
    if (static_cast<double>(t) > c) --t;
    return t;
}

}  // namespace

CellKey InterestGrid::cell_of(Vec3f pos, int layer) {
    return CellKey{cell_coord(pos.x), cell_coord(pos.z), static_cast<int32_t>(layer)};
}

void InterestGrid::clear() {
    _entries.clear();
    _cells.clear();
    _columns.clear();
    _items.clear();
    _finished = false;
}

void InterestGrid::add(CellKey key, uint32_t item) { _entries.push_back(Entry{key, item, 0}); }

uint32_t InterestGrid::_hash(int32_t x, int32_t z, int32_t layer) {
    uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u;
    h ^= static_cast<uint32_t>(z) * 0x85EBCA77u;
    h ^= static_cast<uint32_t>(layer) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 13;
    return h;
}

// Neighbouring cells and columns share a run of slots: the 7 columns of one lookup window,
// and the cells of players who stand near each other, then touch a cache line or two instead
// of one line each. Blocks of 4 × 4 cells (8 columns) are spread over the table by the hash;
// inside a block the slots follow the coordinates, so a full block is one run of 16 (8).
uint32_t InterestGrid::_cell_home(CellKey key) const {
    const uint32_t block = _hash(key.x >> 2, key.z >> 2, key.layer) << 4;
    return (block | static_cast<uint32_t>((key.x & 3) << 2 | (key.z & 3))) & _mask;
}

uint32_t InterestGrid::_column_home(int32_t x, int32_t layer) const {
    const uint32_t block = _hash(x >> 3, 0x5BD1E995, layer) << 3;
    return (block | static_cast<uint32_t>(x & 7)) & _mask;
}

uint32_t InterestGrid::_find_cell(CellKey key) const {
    uint32_t slot = _cell_home(key);
    while (_cell_slots[slot].generation == _generation && !(_cells[_cell_slots[slot].index].key == key))
        slot = (slot + 1) & _mask;
    return slot;
}

uint32_t InterestGrid::_find_column(int32_t x, int32_t layer) const {
    uint32_t slot = _column_home(x, layer);
    while (_column_slots[slot].generation == _generation) {
        const Column& c = _columns[_column_slots[slot].index];
        if (c.x == x && c.layer == layer) break;
        slot = (slot + 1) & _mask;
    }
    return slot;
}

void InterestGrid::finish() {
    // At most one cell (and one column) per entry; keep the tables at most a quarter full so
    // that the many misses of a sparse world end at once.
    size_t want = 64;
    while (want < _entries.size() * 4) want *= 2;
    if (++_generation == 0 || _cell_slots.size() < want) {
        // New tables, or the generation counter wrapped: start every slot unused.
        _cell_slots.assign(std::max(want, _cell_slots.size()), Slot{0, 0});
        _column_slots.assign(_cell_slots.size(), Slot{0, 0});
        _generation = 1;
    }
    _mask = static_cast<uint32_t>(_cell_slots.size() - 1);

    // Pass 1: find each entry's cell and count the cell's items; chain new cells to their
    // column. Once the tables outgrow the caches, each entry's slots are asked for a few
    // entries ahead so that their loads overlap.
    constexpr size_t AHEAD = 8;
    const bool ask_ahead = _beyond_cache();
    for (size_t i = 0; i < _entries.size(); ++i) {
        if (ask_ahead && i + AHEAD < _entries.size()) {
            const CellKey& k = _entries[i + AHEAD].key;
            __builtin_prefetch(&_cell_slots[_cell_home(k)]);
            __builtin_prefetch(&_column_slots[_column_home(k.x, k.layer)]);
        }
        Entry& e = _entries[i];
        Slot& slot = _cell_slots[_find_cell(e.key)];
        if (slot.generation != _generation) {
            const auto index = static_cast<uint32_t>(_cells.size());
            _cells.push_back(Cell{e.key, 0, 0, NONE});
            slot.index = index;
            slot.generation = _generation;
            Slot& col = _column_slots[_find_column(e.key.x, e.key.layer)];
            if (col.generation != _generation) {
                col.index = static_cast<uint32_t>(_columns.size());
                col.generation = _generation;
                _columns.push_back(Column{e.key.x, e.key.layer, index, index});
            } else {
                Column& column = _columns[col.index];
                _cells[column.tail].next_in_column = index;
                column.tail = index;
            }
        }
        e.cell = slot.index;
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
    _finished = true;
}

std::span<const uint32_t> InterestGrid::cell(CellKey key) const {
    if (!_finished || _cells.empty()) return {};
    const Slot& slot = _cell_slots[_find_cell(key)];
    if (slot.generation != _generation) return {};
    const Cell& c = _cells[slot.index];
    return std::span<const uint32_t>(_items.data() + c.begin, c.count);
}

}  // namespace talvor
