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
constexpr size_t MAX_VISIBLE = GameConstants::AOI_MAX_VISIBLE;
// How many players ahead the tick's loops start loading records.
constexpr size_t PREFETCH_AHEAD = 8;

// One of a viewer's pose tables as a snapshot walks it: the entries' address and count are
// read once (stores through them could otherwise alias them and force a reload per entry)
// and refreshed only when an entry is appended.
template <class V>
struct PoseTable {
    explicit PoseTable(SmallMap<GameServer::PeerId, V>& m) : map(m), data(m.data()), size(m.size()) {}

    // Entry i when it belongs to id, else a search; size when absent.
    size_t find(size_t i, GameServer::PeerId id) const {
        return i < size && data[i].first == id ? i : map.index_of(id);
    }
    // Stores v at the place find() gave, appending it when the id was absent.
    void store(size_t at, GameServer::PeerId id, const V& v) {
        if (at < size) {
            data[at].second = v;
            return;
        }
        map.set(id, v);
        data = map.data();
        size = map.size();
    }

    SmallMap<GameServer::PeerId, V>& map;
    typename SmallMap<GameServer::PeerId, V>::value_type* data;
    size_t size;
};

}  // namespace

void GameServer::_network_tick() {
    if (players.empty()) return;
    const int64_t t0 = _now_us();
    const int64_t now = _now_ms();
    ++_tick;

    // Quantizing touches each record once; the grid and the candidate scans read the packed copy.
    _tick_players.clear();
    _tick_pack.clear();
    for (auto& [id, p] : players) _tick_players.push_back(p.get());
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
    _build_grid();
    // The phase and `fresh` come from the packed copy: only the players rebuilt are visited.
    for (size_t i = 0; i < count; ++i) {
        const TickEntry& e = _tick_pack[i];
        if ((static_cast<int64_t>(e.id) + _tick) % VISIBILITY_EVERY_N_TICKS == 0 || e.fresh) {
            ServerPlayer* p = _tick_players[i];
            p->fresh = false;
            _update_visibility(*p, _grid, now);
        }
    }
    const int64_t t1 = _now_us();

    for (size_t i = 0; i < count; ++i) {
        if (i + PREFETCH_AHEAD < count) __builtin_prefetch(_tick_players[i + PREFETCH_AHEAD]);
        if (i + PREFETCH_AHEAD / 2 < count) {
            // That record is loaded by now: ask for its view tables.
            const ServerPlayer& ahead = *_tick_players[i + PREFETCH_AHEAD / 2];
            if (!ahead.visible.empty()) {
                __builtin_prefetch(ahead.visible.data());
                __builtin_prefetch(ahead.sent.data());
                __builtin_prefetch(ahead.sent_ms.data());
            }
        }
        _send_snapshot(*_tick_players[i], now);
    }

    ++_stat_ticks;
    _stat_vis_usec += t1 - t0;
    _stat_usec += _now_us() - t0;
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

    // Whether a player is in the current set. Candidates mostly come in the set's own order
    // (it was admitted in candidate order), so the entry after the last one found is tried
    // first.
    size_t view_cursor = 0;
    auto in_view = [&](PeerId id) {
        size_t i = view_cursor < p.visible.size() && p.visible.key_at(view_cursor) == id ? view_cursor
                                                                                       : p.visible.index_of(id);
        if (i == p.visible.size()) return false;
        view_cursor = i + 1;
        return true;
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
            const bool was_visible = in_view(o.id);
            float score = 0.0f;
            if (visibility::score_of(d2, was_visible, score))
                _candidates.push_back(visibility::Candidate{item, score, was_visible});
        }
    });
    const float threshold = visibility::admission_threshold(_candidates, _score_scratch);

    // Admission in candidate order; newcomers are spawned with their full pose, which also
    // counts as their first sending.
    size_t admitted = 0;
    size_t kept = 0;
    bool same_order = true;
    auto old_it = p.visible.begin();
    for (visibility::Candidate& c : _candidates) {
        if (admitted == MAX_VISIBLE) break;
        if (c.score > threshold) continue;
        // Reuse the candidate slots (already walked) as the new set, in admission order.
        _candidates[admitted++].item = c.item;
        if (c.was_visible) {
            ++kept;
            if (same_order) {
                same_order = old_it != p.visible.end() && old_it->first == _tick_pack[c.item].id;
                if (same_order) ++old_it;
            }
        } else {
            same_order = false;
            const ServerPlayer& o = *_tick_players[c.item];
            _rpc_spawn_player(p.id, o.id, o.name, o.pos, o.rot_y, o.look);
            p.sent[o.id] = o.q;
            p.sent_ms[o.id] = now;
        }
    }
    // Nothing entered, nothing left and the order held: the set stands as it is.
    if (same_order && kept == p.visible.size()) return;

    const std::span<const visibility::Candidate> next(_candidates.data(), admitted);
    auto in_next = [&](PeerId id) {
        return std::any_of(next.begin(), next.end(),
                           [&](const visibility::Candidate& c) { return _tick_pack[c.item].id == id; });
    };
    for (auto& [oid, o] : p.visible) {
        if (in_next(oid)) continue;
        _rpc_despawn_player(p.id, oid);
        p.sent.erase(oid);
        p.sent_ms.erase(oid);
    }
    p.visible.clear();
    for (size_t i = 0; i < next.size(); ++i) {
        ServerPlayer* o = _tick_players[next[i].item];
        p.visible.set(o->id, o);
        // Keep the pose tables in the view's order, so that snapshots find each entry at
        // the same index without a search.
        const size_t j = p.sent.index_of(o->id);
        if (j < p.sent.size() && j != i && i < p.sent.size()) p.sent.swap_entries(i, j);
        const size_t k = p.sent_ms.index_of(o->id);
        if (k < p.sent_ms.size() && k != i && i < p.sent_ms.size()) p.sent_ms.swap_entries(i, k);
    }
}

void GameServer::_send_snapshot(ServerPlayer& p, int64_t now) {
    if (p.visible.empty()) return;
    const size_t n = std::min(p.visible.size(), MAX_VISIBLE);  // the set never holds more
    // The entries go straight into the frame, behind room for the call's header.
    uint8_t* const entries = _snapshot_frame.data() + rpc::SNAPSHOT_HEADER_SIZE;
    size_t count = 0;
    // The pose tables normally stand in the view's order (the rebuild keeps them so), so
    // entry i of each belongs to visible player i.
    const auto* view = p.visible.data();
    PoseTable sent(p.sent);
    PoseTable sent_ms(p.sent_ms);
    for (size_t i = 0; i < n; ++i) {
        const PeerId oid = view[i].first;
        const ServerPlayer& o = *view[i].second;
        const QPose& q = o.q;
        const size_t si = sent.find(i, oid);
        const size_t mi = sent_ms.find(i, oid);
        const bool same = si < sent.size && sent.data[si].second == q;
        const int64_t last_ms = mi < sent_ms.size ? sent_ms.data[mi].second : 0;
        if (same && now - last_ms < KEYFRAME_MS) continue;
        // o's entry of this tick: its id and q, as SnapshotCodec::write made it.
        std::memcpy(entries + count * SnapshotCodec::ENTRY_SIZE, o.q_entry, SnapshotCodec::ENTRY_SIZE);
        ++count;
        sent.store(si, oid, q);
        sent_ms.store(mi, oid, now);
    }
    if (count == 0) return;

    const size_t payload = count * SnapshotCodec::ENTRY_SIZE;
    const size_t frame = rpc::put_snapshot_header(_snapshot_frame.data(), payload);
    rpc::send_frame(_layer, p.id, rpc::ReceiveSnapshot::spec, std::span<const uint8_t>(_snapshot_frame.data(), frame));

    _stat_bytes += static_cast<int64_t>(payload);
    ++_stat_packets;
}

void GameServer::_print_stats() {
    if (_stat_ticks > 0 && !players.empty()) {
        size_t visible_sum = 0;
        for (auto& [id, p] : players) visible_sum += p->visible.size();
        const double player_count = static_cast<double>(players.size());
        const double ticks = static_cast<double>(_stat_ticks);
        char line[256];
        std::snprintf(line, sizeof line,
                      "[Durum] %d oyuncu, %d katman | ort. görünen %.1f | ağ tick %.2f ms (görünürlük %.2f) | "
                      "snapshot %.1f KB/s (%d paket/s)",
                      static_cast<int>(players.size()), static_cast<int>(layer_counts.size()),
                      static_cast<double>(visible_sum) / player_count,
                      static_cast<double>(_stat_usec) / 1000.0 / ticks,
                      static_cast<double>(_stat_vis_usec) / 1000.0 / ticks,
                      static_cast<double>(_stat_bytes) / 1024.0 / GameConstants::STATS_INTERVAL,
                      static_cast<int>(std::llround(static_cast<double>(_stat_packets) / GameConstants::STATS_INTERVAL)));
        _log(line);
    }
    _stat_ticks = 0;
    _stat_usec = 0;
    _stat_vis_usec = 0;
    _stat_bytes = 0;
    _stat_packets = 0;
}

}  // namespace talvor
