// What the server tells its operators: the figures published once a second for the admin
// endpoint, the drain that closes logins at the stop, and the refusal of plain logins from
// public addresses.
#include <algorithm>
#include <memory>

#include "engine/net/address_scope.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/net/threaded_server.h"
#include "server/account_database.h"
#include "server/cloud_store.h"
#include "server/figures_board.h"
#include "server/game_server.h"
#include "server/metrics_text.h"

namespace talvor {

namespace {

template <class Deque>
void keep_last(Deque& d, size_t n) {
    while (d.size() > n) d.pop_front();
}

}  // namespace

const char* const GameServer::DRAINING_MESSAGE = "Sunucu kapanıyor; girişler kapalı. Birazdan tekrar dene.";
const char* const GameServer::PLAIN_LOGIN_MESSAGE =
    "Bu sunucu şifrelenmemiş bağlantıdan girişe izin vermiyor; güvenli (wss) adresle bağlan.";

void GameServer::begin_drain() {
    if (_draining) return;
    _draining = true;
    _board->note_draining();
    // The realm's directory stops naming this process now.
    if (_bus) _realm_publish_load(false);
}

bool GameServer::_refuses_plain_login(PeerId id) const {
    if (!_options.refuse_plain_logins || _layer.transport().encrypted()) return false;
    // No address at all is the in-memory network of one process, not a remote peer.
    const std::string address = _layer.peer_address(id);
    return !address.empty() && !is_local_address(address);
}

void GameServer::_note_frame(double delta) {
    _board->note_frame(_db_ready && !_draining);
    // The frame before this one: the loop measures a frame once it has ended.
    const double work = static_cast<double>(_loop.last_frame_work_us()) * 1e-6;
    _counts.frame_seconds.observe(work);
    _counts.second_longest_frame = std::max(_counts.second_longest_frame, work);
    _counts.uptime_s += delta;
    _counts.since_publish += delta;
    if (_counts.since_publish < FigureCounters::PUBLISH_INTERVAL) return;
    _counts.since_publish = 0.0;
    _publish_figures();
}

// The one place that says what the store has waiting. Today: records marked and not yet
// handed to the store, plus the record service's uploads under way or queued.
uint64_t GameServer::_store_backlog() const {
    uint64_t n = db->dirty_accounts().size() + db->dirty_characters().size() + db->deleted_characters().size();
    if (store) n += (store->save_in_flight() ? 1 : 0) + (store->has_pending_save() ? 1 : 0);
    return n;
}

void GameServer::_publish_figures() {
    FigureCounters& c = _counts;
    c.tick_ms_history.push_back(c.second_ticks > 0
                                    ? static_cast<float>(static_cast<double>(c.second_tick_us) / 1000.0 /
                                                         static_cast<double>(c.second_ticks))
                                    : 0.0f);
    c.frame_ms_history.push_back(static_cast<float>(c.second_longest_frame * 1000.0));
    keep_last(c.tick_ms_history, FigureCounters::HISTORY_SECONDS);
    keep_last(c.frame_ms_history, FigureCounters::HISTORY_SECONDS);
    c.second_tick_us = 0;
    c.second_ticks = 0;
    c.second_longest_frame = 0.0;
    const uint64_t logins_ok = c.logins[static_cast<size_t>(AuthOutcome::ok)] +
                               c.registrations[static_cast<size_t>(AuthOutcome::ok)];
    c.login_marks.push_back(logins_ok);
    c.correction_marks.push_back(c.corrections);
    keep_last(c.login_marks, 61);
    keep_last(c.correction_marks, 61);

    auto f = std::make_shared<ServerFigures>();
    f->uptime_s = c.uptime_s;
    f->transport = transport_metric_label(_layer.transport());
    f->db_ready = _db_ready;
    f->draining = _draining;
    f->pending = static_cast<int64_t>(_pending.size());
    f->in_world = static_cast<int64_t>(_players.size());
    f->lobby = static_cast<int64_t>(_sessions.size()) - f->in_world;
    for (const auto& [layer, count] : _layer_counts) f->layers.emplace_back(layer, count);
    std::sort(f->layers.begin(), f->layers.end());
    f->dots.reserve(_players.size());
    for (const auto& [id, p] : _players) {
        const Vec3f pos = p->pos();
        f->dots.push_back(ServerFigures::Dot{pos.x, pos.z, p->layer, p->race});
    }
    f->logins = c.logins;
    f->registrations = c.registrations;
    f->corrections = c.corrections;
    f->network_ticks = c.network_ticks;
    f->snapshots_sent = c.snapshots_sent;
    f->snapshot_bytes_sent = c.snapshot_bytes_sent;
    const LayerStats& stats = _layer.stats();
    f->frames_sent = stats.frames_sent;
    f->bytes_sent = stats.bytes_sent;
    f->frames_received = stats.frames_received;
    f->frames_dropped = stats.frames_dropped;
    f->network_queue_dropped = threaded_server_dropped_frames(_layer.transport());
    const NetQueueDepth queued = threaded_server_queued(_layer.transport());
    f->network_queue_in = queued.in;
    f->network_queue_out = queued.out;
    f->closed_pending_limit = _refused_connections;
    f->closed_misbehaving = c.closed_misbehaving;
    f->throttled_requests = _throttled;
    f->failed_login_entries = _failed_logins.size();
    f->store_backlog = _store_backlog();
    f->save_seconds = c.save_seconds;
    f->login_seconds = c.login_seconds;
    f->tick_seconds = c.tick_seconds;
    f->frame_seconds = c.frame_seconds;
    f->tick_ms_history.assign(c.tick_ms_history.begin(), c.tick_ms_history.end());
    f->frame_ms_history.assign(c.frame_ms_history.begin(), c.frame_ms_history.end());
    f->logins_last_minute = c.login_marks.back() - c.login_marks.front();
    f->corrections_last_minute = c.correction_marks.back() - c.correction_marks.front();
    _board->publish(std::move(f));
}

}  // namespace talvor
