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

// Layers are numbered from 1 up, and a crowd's players stand in the tables mostly layer by
// layer (solo entries fill one layer before the next), so each layer has a run of slots of its
// own, the runs in layer order: a build that adds the players in that order, and the rebuilds
// that follow it, walk the tables from one end to the other instead of all over them. Inside
// a layer's run the slots follow the coordinates (an 8 × 8 block of cells, 16 columns), so one
// lookup window's 7 columns touch one or two cache lines. A layer holds at most 80 players,
// and a table at most a quarter full has room for the neighbours' runs when many layers wrap
// round onto the same slots.
uint32_t InterestGrid::_cell_home(CellKey key) const {
    const auto run = static_cast<uint32_t>(key.layer) << 6;
    return (run | static_cast<uint32_t>((key.x & 7) << 3 | (key.z & 7))) & _cell_mask;
}

uint32_t InterestGrid::_column_home(int32_t x, int32_t layer) const {
    const auto run = static_cast<uint32_t>(layer) << 4;
    return (run | static_cast<uint32_t>(x & 15)) & _column_mask;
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
    for (size_t i = 0; i < _entries.size(); ++i) {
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
