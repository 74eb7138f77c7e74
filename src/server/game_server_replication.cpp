// Interest management and snapshot replication.
//
// At every network tick: one grid of all players keyed by (cell x, cell z, layer), every pose
// quantized once, about a quarter of the visible sets rebuilt (the player's phase, or `fresh`),
// then one snapshot per player with the entries that changed or whose keyframe is due.
//
// Outcomes depend on exact order and arithmetic: candidates are found column by column
// (ascending cell x), cell by cell (ascending cell z), in `players` order inside a cell;
// distances and scores are 32-bit reals. The scratch buffers are members so that a tick in
// the steady state allocates nothing.
//
// The tick touches no player record: it works on the dense tables (one slot per player in
// `players` order; views name players by slot, and all of them lie in one pool in that
// order) and writes every frame into an outbox, which the snapshot pass hands to the
// multiplayer layer in parts; no connection is touched before the rebuilds are done. Records
// are read only for a newcomer's spawn (name and look) and to clear a record's `fresh`. Every
// pass walks the tables in slot order, which the hardware's prefetching follows.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "server/game_server.h"
#include "shared/game_constants.h"
#include "shared/remote_calls.h"

namespace talvor {

namespace {

constexpr int64_t KEYFRAME_MS = static_cast<int64_t>(GameConstants::SNAPSHOT_KEYFRAME_INTERVAL * 1000.0);

// A view entry keeps the time it last went out, in milliseconds modulo 2^31: every entry is
// sent again within a keyframe interval while ticks run, so the difference is exact unless
// the server stood still for 24 days. The top bit marks an entry admitted at this tick's
// rebuild, whose spawn was its first sending; the snapshot pass clears it.
//
// The pose last sent is not kept: every view goes out whole at every tick, so what a viewer
// was last sent of a player it saw at the tick before is that player's pose of the tick
// before, and an entry is due when the player's quantized pose moved since (QEntry::moved)
// or its keyframe is due. Only an entry admitted at this tick was sent this tick's pose.
constexpr uint32_t SENT_TIME = 0x7FFFFFFFu;
constexpr uint32_t ADMITTED_NOW = 0x80000000u;
static_assert(KEYFRAME_MS > 0 && KEYFRAME_MS < SENT_TIME);

// The snapshot pass hands the outbox over whenever it holds this much, so that the frames are
// read back while they are still in the core's own cache (a tick of 10,000 snapshots makes a
// megabyte of them).
constexpr size_t OUTBOX_PART = size_t{64} << 10;

using Views = decltype(GameServer::ServerPlayer::visible)::Table;
static_assert(sizeof(Views::Entry) == 8);

constexpr size_t MAX_SNAPSHOT_FRAME = rpc::SNAPSHOT_HEADER_SIZE + Views::capacity() * SnapshotCodec::ENTRY_SIZE;

// A rebuild marks the entries it keeps in one 64-bit word, and a candidate names its place
// in the old view in one byte.
static_assert(Views::capacity() <= 64);

}  // namespace

// --- The tables follow the records.

void GameServer::_join_tick_tables(ServerPlayer& p, Vec3f pos, double rot_y) {
    p.slot = _views.add(&p);
    p.server = this;
    p.visible = decltype(p.visible)(&_views, &p.slot);
    _spots.push_back(Spot{pos, p.layer});
    _rot_ys.push_back(rot_y);
    _ids.push_back(p.id);
    _fresh.push_back(p.fresh ? 1 : 0);
    _q_entries.push_back(QEntry{});
}

void GameServer::_leave_tick_tables(const ServerPlayer& p) {
    if (_players.empty()) {
        // Nobody left to tick: start the tables afresh instead of compacting them later.
        _views.clear();
        _spots.clear();
        _rot_ys.clear();
        _ids.clear();
        _fresh.clear();
        _q_entries.clear();
        _empty_slots = 0;
        _outbox.clear();
        return;
    }
    _views.remove(p.slot);
    _ids[p.slot] = 0;
    ++_empty_slots;
}

void GameServer::_set_pose(ServerPlayer& p, Vec3f pos, double rot_y) {
    _spots[p.slot].pos = pos;
    _rot_ys[p.slot] = rot_y;
}

void GameServer::_set_layer(ServerPlayer& p, int layer) {
    p.layer = layer;
    p.fresh = true;
    _spots[p.slot].layer = layer;
    _fresh[p.slot] = 1;
}

void GameServer::_compact_tick_tables() {
    if (_empty_slots == 0 || _empty_slots * 8 < _views.slots()) return;
    const uint32_t before = _views.slots();
    _views.compact(_slot_remap);
    for (uint32_t s = 0; s < before; ++s) {
        const uint32_t to = _slot_remap[s];
        if (to == Views::NONE) continue;
        _spots[to] = _spots[s];
        _rot_ys[to] = _rot_ys[s];
        _ids[to] = _ids[s];
        _fresh[to] = _fresh[s];
        _q_entries[to] = _q_entries[s];  // the last tick's pose, which the next one is compared with
        _views.record(to)->slot = to;
    }
    const uint32_t live = _views.slots();
    _spots.resize(live);
    _rot_ys.resize(live);
    _ids.resize(live);
    _fresh.resize(live);
    _q_entries.resize(live);
    _empty_slots = 0;
}

// --- The tick.

void GameServer::_network_tick() {
    if (_players.empty()) return;
    const int64_t t0 = _now_us();
    const int64_t now = _now_ms();
    ++_tick;

    _compact_tick_tables();
    _quantize_and_grid();
    _choose_rebuilds();
    _rebuild_views(now);
    const int64_t t1 = _now_us();
    const int64_t packets_before = _stat_packets;
    const int64_t bytes_before = _stat_bytes;
    _send_snapshots(now);
    _flush_outbox();

    ++_stat_ticks;
    _stat_vis_usec += t1 - t0;
    const int64_t took = _now_us() - t0;
    _stat_usec += took;
    ++_counts.network_ticks;
    _counts.snapshots_sent += static_cast<uint64_t>(_stat_packets - packets_before);
    _counts.snapshot_bytes_sent += static_cast<uint64_t>(_stat_bytes - bytes_before);
    _counts.tick_seconds.observe(static_cast<double>(took) * 1e-6);
    _counts.second_tick_us += took;
    ++_counts.second_ticks;
}

// One pass over the spots for both: each slot's q_entry, and the grid.
void GameServer::_quantize_and_grid() {
    const size_t count = _spots.size();
    _grid.clear();
    for (size_t s = 0; s < count; ++s) {
        if (_ids[s] == 0) continue;
        const Spot spot = _spots[s];
        const SnapshotCodec::QuantizedPose q = SnapshotCodec::quantize(spot.pos, _rot_ys[s]);
        uint8_t next[SnapshotCodec::ENTRY_SIZE];
        SnapshotCodec::write(std::span<uint8_t>(next), 0, static_cast<uint32_t>(_ids[s]), q);
        // A new slot compares with zeros; nobody has seen it before this tick.
        QEntry& e = _q_entries[s];
        e.moved = std::memcmp(e.bytes, next, sizeof next) != 0;
        std::memcpy(e.bytes, next, sizeof next);
        _grid.add(_cell_of(spot.pos, spot.layer), static_cast<uint32_t>(s));
    }
    _grid.finish();
}

// The slots to rebuild are listed first, in players order.
void GameServer::_choose_rebuilds() {
    _tick_rebuilds.clear();
    for (size_t s = 0; s < _ids.size(); ++s) {
        if (_ids[s] == 0) continue;
        if ((static_cast<int64_t>(_ids[s]) + _tick) % VISIBILITY_EVERY_N_TICKS == 0 || _fresh[s])
            _tick_rebuilds.push_back(static_cast<uint32_t>(s));
    }
}

void GameServer::_rebuild_views(int64_t now) {
    for (size_t k = 0; k < _tick_rebuilds.size(); ++k) {
        const uint32_t s = _tick_rebuilds[k];
        if (_fresh[s]) {
            _fresh[s] = 0;
            _views.record(s)->fresh = false;
        }
        _update_visibility(s, _grid, now);
    }
}

// A hand-over between two snapshots may end a connection: the player who leaves is out of
// every view at once, and the last one leaving empties the tables, so the count is read anew.
void GameServer::_send_snapshots(int64_t now) {
    for (uint32_t s = 0; s < _views.slots(); ++s) {
        _send_snapshot(s, now);
        if (_outbox.used >= OUTBOX_PART) _flush_outbox();
    }
}

CellKey GameServer::_cell_of(Vec3f pos, int layer) const { return InterestGrid::cell_of(pos, layer); }

void GameServer::_update_visibility(uint32_t ps, const InterestGrid& grid, int64_t now) {
    using visibility::REACH_CELLS;
    const Views::Entry* const view = _views.entries(ps);
    const size_t view_size = _views.size(ps);
    const Vec3f pos = _spots[ps].pos;

    // Where a slot stands in the current view, or view_size. Candidates mostly come in the
    // view's own order (it was admitted in candidate order), so the entry after the last one
    // found is tried first.
    size_t view_cursor = 0;
    auto slot_in_view = [&](uint32_t o) {
        size_t i = view_cursor < view_size && view[view_cursor].slot == o ? view_cursor : _views.index_of(ps, o);
        if (i != view_size) view_cursor = i + 1;
        return i;
    };

    // Candidates in the order that decides ties.
    _candidates.clear();
    grid.for_each_near(_cell_of(pos, _spots[ps].layer), REACH_CELLS, [&](std::span<const uint32_t> items) {
        for (uint32_t item : items) {
            if (item == ps) continue;
            const float d2 = visibility::distance_squared(pos, _spots[item].pos);
            // Beyond the leave radius nobody qualifies, seen before or not.
            if (!(static_cast<double>(d2) <= visibility::LEAVE_RADIUS_SQ)) continue;
            const size_t slot = slot_in_view(item);
            const bool was_visible = slot != view_size;
            float score = 0.0f;
            if (visibility::score_of(d2, was_visible, score))
                _candidates.push_back(visibility::Candidate{item, score, was_visible, static_cast<uint8_t>(slot)});
        }
    });
    const float threshold = visibility::admission_threshold(_candidates, _score_scratch);

    // Admission in candidate order. Players already in view keep their entries; newcomers are
    // spawned with their full pose, which also counts as their first sending.
    Views::Entry* const next = _next_view.data();
    size_t admitted = 0;
    uint64_t kept = 0;  // bit i: old entry i stays
    bool same_order = true;
    for (const visibility::Candidate& c : _candidates) {
        if (admitted == Views::capacity()) break;
        if (c.score > threshold) continue;
        if (c.was_visible) {
            same_order = same_order && c.slot == admitted;
            kept |= uint64_t{1} << c.slot;
            next[admitted++] = view[c.slot];
        } else {
            same_order = false;
            const ServerPlayer& o = *_views.record(c.item);
            _frame_scratch.clear();
            if (rpc::encode(rpc::SpawnPlayer{o.id, o.name, _spots[c.item].pos, _rot_ys[c.item], o.look}, _frame_scratch)) {
                std::memcpy(_outbox.room(_frame_scratch.size()), _frame_scratch.data(), _frame_scratch.size());
                _outbox.commit(ps, OutboxCall::spawn, _frame_scratch.size());
            }
            next[admitted++] = Views::Entry{c.item, (static_cast<uint32_t>(now) & SENT_TIME) | ADMITTED_NOW};
        }
    }
    // Nothing entered, nothing left and the order held: the view stands as it is.
    if (same_order && admitted == view_size) return;

    for (size_t i = 0; i < view_size; ++i) {
        if (kept & (uint64_t{1} << i)) continue;
        _frame_scratch.clear();
        rpc::encode(rpc::DespawnPlayer{_ids[view[i].slot]}, _frame_scratch);
        std::memcpy(_outbox.room(_frame_scratch.size()), _frame_scratch.data(), _frame_scratch.size());
        _outbox.commit(ps, OutboxCall::despawn, _frame_scratch.size());
    }
    _views.assign(ps, std::span<const Views::Entry>(next, admitted));
}

void GameServer::_take_out_of_views(const ServerPlayer& p) {
    for (uint32_t s = 0; s < _views.slots(); ++s)
        if (_ids[s] != 0 && _views.erase(s, p.slot)) rpc::send(_layer, _ids[s], rpc::DespawnPlayer{p.id});
}

void GameServer::_send_snapshot(uint32_t ps, int64_t now) {
    const size_t view_size = _views.size(ps);
    if (view_size == 0) return;
    Views::Entry* const view = _views.entries(ps);
    const uint32_t now31 = static_cast<uint32_t>(now) & SENT_TIME;
    // The entries go straight into the outbox, behind room for the call's header.
    uint8_t* const frame = _outbox.room(MAX_SNAPSHOT_FRAME);
    uint8_t* const entries = frame + rpc::SNAPSHOT_HEADER_SIZE;
    size_t count = 0;
    for (size_t i = 0; i < view_size; ++i) {
        Views::Entry& e = view[i];
        if (e.sent & ADMITTED_NOW) {
            e.sent &= SENT_TIME;
            continue;
        }
        const QEntry& o = _q_entries[e.slot];
        if (!o.moved && ((now31 - e.sent) & SENT_TIME) < KEYFRAME_MS) continue;
        // o's entry of this tick: its id and q, as SnapshotCodec::write made it.
        std::memcpy(entries + count * SnapshotCodec::ENTRY_SIZE, o.bytes, SnapshotCodec::ENTRY_SIZE);
        ++count;
        e.sent = now31;
    }
    if (count == 0) return;

    const size_t payload = count * SnapshotCodec::ENTRY_SIZE;
    _outbox.commit(ps, OutboxCall::snapshot, rpc::put_snapshot_header(frame, payload));
    _stat_bytes += static_cast<int64_t>(payload);
    ++_stat_packets;
}

// --- The outbox.

uint8_t* GameServer::Outbox::room(size_t n) {
    if (used + n > capacity) {
        size_t grown = capacity < 4096 ? 4096 : capacity;
        while (grown < used + n) grown *= 2;
        auto bigger = std::make_unique_for_overwrite<uint8_t[]>(grown);
        if (used) std::memcpy(bigger.get(), bytes.get(), used);
        bytes = std::move(bigger);
        capacity = grown;
    }
    return bytes.get() + used;
}

void GameServer::Outbox::commit(uint32_t slot, OutboxCall call, size_t n) {
    items.push_back(OutboxItem{slot, static_cast<uint32_t>(n), static_cast<uint32_t>(call)});
    used += n;
}

// Frames go out in the order the tick made them: each rebuild's spawns and despawns in
// players order, then the snapshots in players order, as if sent on the spot. A receiver who
// left while the frames went out (its slot emptied) is skipped. Empties the outbox.
void GameServer::_flush_outbox() {
    static constexpr const rpc::CallSpec* SPECS[] = {&rpc::SpawnPlayer::spec, &rpc::DespawnPlayer::spec,
                                                      &rpc::ReceiveSnapshot::spec};
    // By index: a send may end a connection, and the last player leaving clears the outbox.
    size_t offset = 0;
    for (size_t i = 0; i < _outbox.items.size(); ++i) {
        const OutboxItem item = _outbox.items[i];
        const uint8_t* const frame = _outbox.bytes.get() + offset;
        offset += item.size;
        const PeerId to = item.slot < _ids.size() ? _ids[item.slot] : 0;
        if (to == 0) continue;
        rpc::send_frame(_layer, to, *SPECS[item.call], std::span<const uint8_t>(frame, item.size));
    }
    _outbox.clear();
}

void GameServer::_print_stats() {
    const double longest_frame_ms = _loop.take_longest_frame() * 1000.0;
    if (_stat_ticks > 0 && !_players.empty()) {
        size_t visible_sum = 0;
        for (uint32_t s = 0; s < _views.slots(); ++s) visible_sum += _views.size(s);
        const double player_count = static_cast<double>(_players.size());
        const double ticks = static_cast<double>(_stat_ticks);
        char line[320];
        // The longest frame comes last, after the fields every reader of the line knows.
        std::snprintf(line, sizeof line,
                      "[Durum] %d oyuncu, %d katman | ort. görünen %.1f | ağ tick %.2f ms (görünürlük %.2f) | "
                      "snapshot %.1f KB/s (%d paket/s) | en uzun kare %.1f ms",
                      static_cast<int>(_players.size()), static_cast<int>(_layer_counts.size()),
                      static_cast<double>(visible_sum) / player_count,
                      static_cast<double>(_stat_usec) / 1000.0 / ticks,
                      static_cast<double>(_stat_vis_usec) / 1000.0 / ticks,
                      static_cast<double>(_stat_bytes) / 1024.0 / GameConstants::STATS_INTERVAL,
                      static_cast<int>(std::llround(static_cast<double>(_stat_packets) / GameConstants::STATS_INTERVAL)),
                      longest_frame_ms);
        _log.write_info(line);
    }
    _stat_ticks = 0;
    _stat_usec = 0;
    _stat_vis_usec = 0;
    _stat_bytes = 0;
    _stat_packets = 0;
}

}  // namespace talvor
