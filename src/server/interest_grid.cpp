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
    return (block | static_cast<uint32_t>((key.x & 3) << 2 | (key.z & 3))) & _cell_mask;
}

uint32_t InterestGrid::_column_home(int32_t x, int32_t layer) const {
    const uint32_t block = _hash(x >> 3, 0x5BD1E995, layer) << 3;
    return (block | static_cast<uint32_t>(x & 7)) & _column_mask;
}

uint32_t InterestGrid::_find_cell(CellKey key) const {
    uint32_t slot = _cell_home(key);
    while (_cell_slots[slot].generation == _generation && !(_cells[_cell_slots[slot].index].key == key))
        slot = (slot + 1) & _cell_mask;
    return slot;
}

uint32_t InterestGrid::_find_column(int32_t x, int32_t layer) const {
    uint32_t slot = _column_home(x, layer);
    while (_column_slots[slot].generation == _generation) {
        const Column& c = _columns[_column_slots[slot].index];
        if (c.x == x && c.layer == layer) break;
        slot = (slot + 1) & _column_mask;
    }
    return slot;
}

namespace {

// Slots for n keys at most a quarter full, a power of two.
size_t table_size(size_t n) {
    size_t want = 64;
    while (want < n * 4) want *= 2;
    return want;
}

}  // namespace

void InterestGrid::finish() {
    // Players move little between ticks, so the tables are sized for the last build's cells
    // and columns (not one per player, which for a crowd is many times more): tables that
    // stay small stay in the caches. A build that outgrows them starts over with room for one
    // cell per entry.
    if (!_place_entries(table_size(_last_cells), table_size(_last_columns)))
        _place_entries(table_size(_entries.size()), table_size(_entries.size()));
    _last_cells = _cells.size();
    _last_columns = _columns.size();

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

bool InterestGrid::_place_entries(size_t cell_slots, size_t column_slots) {
    _cells.clear();
    _columns.clear();
    if (++_generation == 0) {
        // The generation counter wrapped: start every slot unused.
        std::fill(_cell_slots.begin(), _cell_slots.end(), Slot{0, 0});
        std::fill(_column_slots.begin(), _column_slots.end(), Slot{0, 0});
        _generation = 1;
    }
    // New slots carry generation 0, which no build uses.
    if (_cell_slots.size() < cell_slots) _cell_slots.resize(cell_slots, Slot{0, 0});
    if (_column_slots.size() < column_slots) _column_slots.resize(column_slots, Slot{0, 0});
    _cell_mask = static_cast<uint32_t>(cell_slots - 1);
    _column_mask = static_cast<uint32_t>(column_slots - 1);

    // Find each entry's cell and count the cell's items; chain new cells to their column.
    // Once the tables outgrow the caches, each entry's slots are asked for a few entries
    // ahead so that their loads overlap.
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
            if ((_cells.size() + 1) * 2 > cell_slots) return false;
            const auto index = static_cast<uint32_t>(_cells.size());
            _cells.push_back(Cell{e.key, 0, 0, NONE});
            slot.index = index;
            slot.generation = _generation;
            Slot& col = _column_slots[_find_column(e.key.x, e.key.layer)];
            if (col.generation != _generation) {
                if ((_columns.size() + 1) * 2 > column_slots) return false;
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
    return true;
}

std::span<const uint32_t> InterestGrid::cell(CellKey key) const {
    if (!_finished || _cells.empty()) return {};
    const Slot& slot = _cell_slots[_find_cell(key)];
    if (slot.generation != _generation) return {};
    const Cell& c = _cells[slot.index];
    return std::span<const uint32_t>(_items.data() + c.begin, c.count);
}

}  // namespace talvor
