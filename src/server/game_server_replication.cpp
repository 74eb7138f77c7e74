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
// How many players ahead the loops start loading records. The snapshot loop asks in two
// steps (the record, then at half the distance its view, whose size the record holds), so it
// looks further ahead.
constexpr size_t PREFETCH_AHEAD = 8;
constexpr size_t SNAPSHOT_AHEAD = 16;

// The rebuilds ask for the next players' records, then their views and grid slots, this many
// rebuilds ahead.
constexpr size_t REBUILD_RECORD_AHEAD = 4;
constexpr size_t REBUILD_VIEW_AHEAD = 2;

using View = decltype(GameServer::ServerPlayer::visible);

// Asks for the cache lines of a player's view entries (its record's first line must be
// loaded or on its way: the view's size is read there).
void prefetch_view(const GameServer::ServerPlayer& p) {
    const char* first = reinterpret_cast<const char*>(p.visible.data());
    const char* last = reinterpret_cast<const char*>(p.visible.end());
    for (const char* line = first; line < last; line += 64) __builtin_prefetch(line);
}

// A rebuild marks the entries it keeps in one 64-bit word, and a candidate names its place
// in the old view in one byte.
static_assert(View::capacity() <= 64);

}  // namespace

void GameServer::_network_tick() {
    if (_players.empty()) return;
    const int64_t t0 = _now_us();
    const int64_t now = _now_ms();
    ++_tick;

    _quantize_poses();
    _build_grid();
    _choose_rebuilds();
    _rebuild_views(now);
    const int64_t t1 = _now_us();
    _send_snapshots(now);

    ++_stat_ticks;
    _stat_vis_usec += t1 - t0;
    _stat_usec += _now_us() - t0;
}

// Quantizing touches each record once; the grid and the candidate scans read the packed copy.
void GameServer::_quantize_poses() {
    _tick_players.clear();
    _tick_pack.clear();
    for (auto& [id, p] : _players) _tick_players.push_back(p.get());
    const size_t count = _tick_players.size();
    // The records lie scattered over the heap; each loop asks for the records a few players
    // ahead, so that their loads overlap instead of queueing one after another.
    for (size_t i = 0; i < count; ++i) {
        if (i + PREFETCH_AHEAD < count) __builtin_prefetch(&_tick_players[i + PREFETCH_AHEAD]->pos);
        ServerPlayer* p = _tick_players[i];
        p->q = SnapshotCodec::quantize(p->pos, p->rot_y);
        SnapshotCodec::write(p->q_entry, 0, static_cast<uint32_t>(p->id), p->q);
        _tick_pack.push_back(TickEntry{p->pos, p->id, p->layer, p->fresh});
    }
}

// The phase and `fresh` come from the packed copy; the players to rebuild are listed first,
// in players order, so that each rebuild can ask for the data of those after it.
void GameServer::_choose_rebuilds() {
    _tick_rebuilds.clear();
    for (size_t i = 0; i < _tick_pack.size(); ++i) {
        const TickEntry& e = _tick_pack[i];
        if ((static_cast<int64_t>(e.id) + _tick) % VISIBILITY_EVERY_N_TICKS == 0 || e.fresh)
            _tick_rebuilds.push_back(static_cast<uint32_t>(i));
    }
}

void GameServer::_rebuild_views(int64_t now) {
    for (size_t k = 0; k < _tick_rebuilds.size(); ++k) {
        if (k + REBUILD_RECORD_AHEAD < _tick_rebuilds.size())
            __builtin_prefetch(_tick_players[_tick_rebuilds[k + REBUILD_RECORD_AHEAD]]);
        if (k + REBUILD_VIEW_AHEAD < _tick_rebuilds.size()) {
            const uint32_t ahead = _tick_rebuilds[k + REBUILD_VIEW_AHEAD];
            prefetch_view(*_tick_players[ahead]);
            _grid.prefetch_near(_cell_of(_tick_pack[ahead].pos, _tick_pack[ahead].layer), visibility::REACH_CELLS);
        }
        ServerPlayer* p = _tick_players[_tick_rebuilds[k]];
        p->fresh = false;
        _update_visibility(*p, _grid, now);
    }
}

void GameServer::_send_snapshots(int64_t now) {
    const size_t count = _tick_players.size();
    for (size_t i = 0; i < count; ++i) {
        if (i + SNAPSHOT_AHEAD < count) __builtin_prefetch(_tick_players[i + SNAPSHOT_AHEAD]);
        if (i + SNAPSHOT_AHEAD / 2 < count) {
            // That record's first line is loaded by now: ask for the rest of its view.
            prefetch_view(*_tick_players[i + SNAPSHOT_AHEAD / 2]);
        }
        _send_snapshot(*_tick_players[i], now);
    }
}

CellKey GameServer::_cell_of(Vec3f pos, int layer) const { return InterestGrid::cell_of(pos, layer); }

void GameServer::_build_grid() {
    _grid.clear();
    for (size_t i = 0; i < _tick_pack.size(); ++i) {
        const TickEntry& e = _tick_pack[i];
        _grid.add(_cell_of(e.pos, e.layer), static_cast<uint32_t>(i));
    }
    _grid.finish();
}

void GameServer::_update_visibility(ServerPlayer& p, const InterestGrid& grid, int64_t now) {
    using visibility::REACH_CELLS;
    View& view = p.visible;

    // Where a player stands in the current view, or view.size(). Candidates mostly come in
    // the view's own order (it was admitted in candidate order), so the entry after the last
    // one found is tried first.
    size_t view_cursor = 0;
    auto slot_in_view = [&](const ServerPlayer* o) {
        size_t i = view_cursor < view.size() && view[view_cursor].player == o ? view_cursor : view.index_of(o);
        if (i != view.size()) view_cursor = i + 1;
        return i;
    };

    // Candidates in the order that decides ties.
    _candidates.clear();
    grid.for_each_near(_cell_of(p.pos, p.layer), REACH_CELLS, [&](std::span<const uint32_t> items) {
        for (uint32_t item : items) {
            const TickEntry& o = _tick_pack[item];
            if (o.id == p.id) continue;
            const float d2 = visibility::distance_squared(p.pos, o.pos);
            // Beyond the leave radius nobody qualifies, seen before or not.
            if (!(static_cast<double>(d2) <= visibility::LEAVE_RADIUS_SQ)) continue;
            const size_t slot = slot_in_view(_tick_players[item]);
            const bool was_visible = slot != view.size();
            float score = 0.0f;
            if (visibility::score_of(d2, was_visible, score))
                _candidates.push_back(visibility::Candidate{item, score, was_visible, static_cast<uint8_t>(slot)});
        }
    });
    const float threshold = visibility::admission_threshold(_candidates, _score_scratch);

    // Admission in candidate order. Players already in view keep their entries; newcomers are
    // spawned with their full pose, which also counts as their first sending.
    View::Entry* const next = _next_view.data();
    size_t admitted = 0;
    uint64_t kept = 0;  // bit i: old entry i stays
    bool same_order = true;
    for (const visibility::Candidate& c : _candidates) {
        if (admitted == View::capacity()) break;
        if (c.score > threshold) continue;
        if (c.was_visible) {
            same_order = same_order && c.slot == admitted;
            kept |= uint64_t{1} << c.slot;
            next[admitted++] = view[c.slot];
        } else {
            same_order = false;
            ServerPlayer& o = *_tick_players[c.item];
            rpc::send(_layer, p.id, rpc::SpawnPlayer{o.id, o.name, o.pos, o.rot_y, o.look});
            next[admitted++] = View::Entry{&o, now, o.q_word()};
        }
    }
    // Nothing entered, nothing left and the order held: the view stands as it is.
    if (same_order && admitted == view.size()) return;

    for (size_t i = 0; i < view.size(); ++i)
        if (!(kept & (uint64_t{1} << i))) rpc::send(_layer, p.id, rpc::DespawnPlayer{view[i].player->id});
    view.assign(std::span<const View::Entry>(next, admitted));
}

void GameServer::_take_out_of_views(const ServerPlayer& p) {
    for (auto& [oid, o] : _players)
        if (o->visible.erase(&p)) rpc::send(_layer, oid, rpc::DespawnPlayer{p.id});
}

void GameServer::_send_snapshot(ServerPlayer& p, int64_t now) {
    if (p.visible.empty()) return;
    // The entries go straight into the frame, behind room for the call's header.
    uint8_t* const entries = _snapshot_frame.data() + rpc::SNAPSHOT_HEADER_SIZE;
    size_t count = 0;
    for (View::Entry& e : p.visible) {
        const ServerPlayer& o = *e.player;
        const SentPose q = o.q_word();
        if (e.sent == q && now - e.sent_ms < KEYFRAME_MS) continue;
        // o's entry of this tick: its id and q, as SnapshotCodec::write made it.
        std::memcpy(entries + count * SnapshotCodec::ENTRY_SIZE, o.q_entry, SnapshotCodec::ENTRY_SIZE);
        ++count;
        e.sent = q;
        e.sent_ms = now;
    }
    if (count == 0) return;

    const size_t payload = count * SnapshotCodec::ENTRY_SIZE;
    const size_t frame = rpc::put_snapshot_header(_snapshot_frame.data(), payload);
    rpc::send_frame(_layer, p.id, rpc::ReceiveSnapshot::spec, std::span<const uint8_t>(_snapshot_frame.data(), frame));

    _stat_bytes += static_cast<int64_t>(payload);
    ++_stat_packets;
}

void GameServer::_print_stats() {
    const double longest_frame_ms = _loop.take_longest_frame() * 1000.0;
    if (_stat_ticks > 0 && !_players.empty()) {
        size_t visible_sum = 0;
        for (auto& [id, p] : _players) visible_sum += p->visible.size();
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
