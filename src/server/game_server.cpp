// Start-up, the per-frame duties, idle drops, kicks, leaving the world, persistence and the
// small broadcasts that the other concerns share.
#include "server/game_server.h"

#include <fmt/format.h>

#include <charconv>

#include "engine/net/multiplayer_layer.h"
#include "server/account_database.h"
#include "server/cloud_store.h"
#include "server/figures_board.h"
#include "server/password_pool.h"
#include "server/pg_store.h"
#include "server/realm_bus.h"
#include "server/realm_party.h"
#include "server/realm_roster.h"
#include "server/record_document.h"
#include "shared/game_constants.h"
#include "shared/game_data.h"
#include "shared/remote_calls.h"

namespace talvor {

namespace {
constexpr double KICK_CLOSE_DELAY = 0.5;
}

// The cloud, database and bus settings come from the environment, while background writes and
// inbound bounds are switched on here regardless of it.
GameServer::Options GameServer::Options::from_environment(const io::EnvLookup& env) {
    Options o;
    o.data_dir = AccountDatabase::default_data_dir().string();
    CloudStore::Options cloud = CloudStore::options_from_environment(env);
    o.cloud_url = cloud.base_url;
    o.cloud_token = cloud.token;
    o.database_url = PgStore::url_from_environment(env);
    o.password_threads = DEFAULT_PASSWORD_THREADS;
    o.bound_inbound = true;
    o.background_writes = true;
    o.nats_url = io::env_nonempty(env, "TLV_NATS_URL").value_or("");
    o.public_url = io::env_nonempty(env, "TLV_PUBLIC_URL").value_or("");
    if (auto offset = io::env_nonempty(env, "TLV_LAYER_OFFSET")) {
        int value = 0;
        const char* end = offset->data() + offset->size();
        auto [ptr, ec] = std::from_chars(offset->data(), end, value);
        // The whole text must be a number in range. "12x" leaves ptr short of the end and a number
        // too large for int sets ec; both keep the default offset without an error.
        if (ec == std::errc() && ptr == end && value >= 0 && value <= 1000000) o.layer_offset = value;
    }
    return o;
}

bool GameServer::Options::cloud_configured() const { return CloudStore::is_configured(cloud_url, cloud_token); }

// The order matters: the log goes into the database, and _start loads into that database or
// connects the store that will fill it. The frame callback is registered last, so update() does
// not run on a half-built server.
GameServer::GameServer(FrameLoop& loop, MultiplayerLayer& layer, Options options)
    : _loop(loop),
      _layer(layer),
      _options(std::move(options)),
      _username_regex(L"^[A-Za-z0-9_]+$"),
      _name_regex(L"^[A-Za-z0-9_\u011f\u00fc\u015f\u00f6\u00e7\u0131\u0130\u011e\u00dc\u015e\u00d6\u00c7]+$"),
      _next_view(GameConstants::AOI_MAX_VISIBLE) {
    std::filesystem::path dir =
        _options.data_dir.empty() ? AccountDatabase::default_data_dir() : std::filesystem::path(_options.data_dir);
    _log = LogSink::or_standard(_options.log_info, _options.log_error);
    _board = std::make_shared<FiguresBoard>();
    db = std::make_unique<AccountDatabase>(_loop.clock(), dir, _log);
    _start();
    _loop.set_target_fps(FRAME_RATE);
    _connections += _loop.on_frame([this](double delta) { update(delta); });
}

GameServer::~GameServer() {
    // The realm's other processes drop this one's players at once instead of after the expiry.
    _realm_stop();
    save_all();
    db->finish_writes();
    // These callbacks capture this and must not fire once the server is gone.
    for (FrameLoop::TimerId t : _kick_timers) _loop.cancel(t);
}

// Picks one store, with the SQL database before the cloud and the cloud before local files. Local
// records are read before this returns, so logins can open at once; the cloud path leaves
// _db_ready false until its document has been taken in. Peer signals are connected after the store
// and the guards are set up.
void GameServer::_start() {
    if (!_options.database_url.empty()) {
        _start_records();
    } else if (_options.cloud_configured()) {
        // The cloud record store answers later through _on_cloud_loaded; until then nothing
        // is authenticated or saved.
        _start_cloud();
    } else {
        db->load_local();
        if (_options.background_writes) db->set_background_writes(true);
        _db_ready = true;
    }
    _start_guards();
    if (!_options.nats_url.empty()) _realm_start();
    _connections += _layer.peer_connected.connect([this](PeerId id) { _on_peer_connected(id); });
    _connections += _layer.peer_disconnected.connect([this](PeerId id) { _on_peer_disconnected(id); });
}

// Each successful path sets _db_ready last, once the records are in place. A document that cannot
// be read leaves it false, and since _persist returns early in that state, the stored document is
// not overwritten by an empty realm.
void GameServer::_on_cloud_loaded(std::string& json_text) {
    if (json_text.empty()) {
        _log.write_info("[DB] Bulutta kayıt yok, boş başlanıyor");
        _db_ready = true;
    } else if (_options.background_writes) {
        _load_cloud_document(std::move(json_text));
    } else if (db->load_json(json_text)) {
        _log.write_info(fmt::format("[DB] Buluttan {} hesap, {} karakter yüklendi", db->account_count(), db->total_characters()));
        // The store keeps every record's text from now on; saves hand it only what changed.
        store->seed(db->all_records());
        _db_ready = true;
    } else {
        _log.write_error("[DB] Buluttaki kayıt bozuk; üzerine yazmamak için girişler kapalı");
    }
}

void GameServer::_load_cloud_document(std::string json_text) {
    // Read into a database of its own on the store's thread, which seeds its record texts from
    // it there too; a large realm's document then never stalls a frame. The text moves over;
    // taking the records over afterwards is constant time.
    struct Loading {
        std::unique_ptr<AccountDatabase> records;
        std::string text;
        bool ok = false;
        std::vector<std::string> errors;  // the reader's lines, written here afterwards
    };
    // Shared by both callbacks below, which run one after the other on different threads. The
    // second starts only after the first has finished, so the members need no lock.
    auto loading = std::make_shared<Loading>();
    // The sink is held by the database that Loading owns. Capturing the shared pointer in it would
    // make a cycle and keep the whole structure alive for good, so it takes a plain pointer, which
    // lives as long as the sink needs it.
    Loading* raw = loading.get();
    loading->records = std::make_unique<AccountDatabase>(
        _loop.clock(), db->data_dir(),
        LogSink{[](const std::string&) {}, [raw](const std::string& line) { raw->errors.push_back(line); }});
    loading->text = std::move(json_text);
    store->run_with_records(
        [loading](RecordDocument& document) {
            loading->ok = loading->records->load_json(loading->text);
            // Swapping with an empty string gives the buffer back, which clear() need not do. The
            // large text is thus gone before the record texts are built, which keeps the peak
            // memory lower.
            std::string().swap(loading->text);
            if (!loading->ok) return;
            // Reached only with a readable document, so a bad one leaves the kept records as they
            // were.
            document.clear();
            document.apply(loading->records->all_records());
        },
        [this, loading] {
            for (const std::string& line : loading->errors) _log.write_error(line);
            if (!loading->ok) {
                _log.write_error("[DB] Buluttaki kayıt bozuk; üzerine yazmamak için girişler kapalı");
                return;
            }
            // The records must be in the live database before _db_ready opens logins and saving.
            db->adopt(*loading->records);
            _log.write_info(
                fmt::format("[DB] Buluttan {} hesap, {} karakter yüklendi", db->account_count(), db->total_characters()));
            _db_ready = true;
        });
}

double GameServer::_now_s() const { return static_cast<double>(_loop.clock().now_ms()) / 1000.0; }
int64_t GameServer::_now_ms() const { return _loop.clock().now_ms(); }
int64_t GameServer::_now_us() const { return _loop.clock().now_us(); }

const GameServer::ServerPlayer* GameServer::find_player(PeerId id) const {
    auto* p = _players.find(id);
    return p ? p->get() : nullptr;
}

void GameServer::admit_for_test(PeerId id, const Admission& a) {
    // One record per player in the world: a second admission would orphan the first.
    if (_players.contains(id)) return;
    _pending.erase(id);
    auto p = std::make_unique<ServerPlayer>();
    p->id = id;
    p->name = a.name;
    p->race = a.race;
    p->cls = a.cls;
    p->gender = a.gender;
    _join_world(std::move(p), a.pos, a.rot_y, a.layer);
}

// Takes ownership of the player and puts it in the table before the layer and tick tables refer to
// it. The returned reference points at the object, not at the table's slot. The +1 on the layer
// count is matched by the -1 in _leave_world.
GameServer::ServerPlayer& GameServer::_join_world(std::unique_ptr<ServerPlayer> p, Vec3f pos, double rot_y, int layer) {
    p->look = GameData::pack_look(p->race, p->cls, p->gender);
    p->last_update_ms = _now_ms();
    p->move_budget = GameConstants::MOVE_SPEED;
    // Read before the pointer is moved into the table, after which p is empty.
    const PeerId id = p->id;
    ServerPlayer& player = *_players.set(id, std::move(p));
    // Layer 0 stands for "no layer asked for" and lets the server choose.
    player.layer = layer != 0 ? layer : _pick_layer_for_solo();
    _change_layer_count(player.layer, +1);
    _join_tick_tables(player, pos, rot_y);
    return player;
}

void GameServer::place_for_test(PeerId id, Vec3f pos) {
    if (const ServerPlayer* p = find_player(id)) place_for_test(id, pos, p->rot_y());
}

void GameServer::place_for_test(PeerId id, Vec3f pos, double rot_y) {
    if (ServerPlayer* p = _player(id)) _set_pose(*p, pos, rot_y);
}

void GameServer::move_to_layer_for_test(PeerId id, int layer) {
    if (ServerPlayer* p = _player(id)) _move_to_layer(*p, layer);
}

// Slots whose id is 0 hold no player and are skipped.
void GameServer::shift_all_for_test(Vec3f step) {
    // Slots follow `players` order; the pose lives in the tick's tables alone.
    for (size_t s = 0; s < _spots.size(); ++s)
        if (_ids[s] != 0) _spots[s].pos = _spots[s].pos + step;
}

GameServer::ServerPlayer* GameServer::_player(PeerId id) {
    auto* p = _players.find(id);
    return p ? p->get() : nullptr;
}

// ---------------------------------------------------------------------------------------
// Per-frame duties. Each accumulator restarts from zero when its duty runs: the excess is
// dropped, so a duty runs at most once per frame.

void GameServer::update(double delta) {
    _loop.check_thread("GameServer::update");
    _note_frame(delta);
    db->collect_writes();
    _kick_idle_connections();

    // At a tick rate of 20, say, and frames of 16 ms, the sum passes 50 ms on the fourth frame, at
    // 64 ms. The 14 ms over are dropped, so the next tick also comes 64 ms later.
    _snapshot_accum += delta;
    if (_snapshot_accum >= 1.0 / GameConstants::SERVER_TICK_RATE) {
        _snapshot_accum = 0.0;
        _network_tick();
    }
    _save_accum += delta;
    if (_save_accum >= GameConstants::AUTOSAVE_INTERVAL) {
        _save_accum = 0.0;
        save_all();
    }
    _stats_accum += delta;
    // Unlike the other duties this one resets after the call, so _stats_accum still holds the
    // elapsed time while _print_stats runs.
    if (_stats_accum >= GameConstants::STATS_INTERVAL) {
        _print_stats();
        _stats_accum = 0.0;
    }
    if (pg) {
        _sweep_accum += delta;
        if (_sweep_accum >= CACHE_SWEEP_INTERVAL) {
            _sweep_accum = 0.0;
            _sweep_records();
        }
    }
    if (store) {
        _heartbeat_accum += delta;
        if (_heartbeat_accum >= GameConstants::HEARTBEAT_INTERVAL) {
            _heartbeat_accum = 0.0;
            _cloud_heartbeat(static_cast<int64_t>(_players.size()));
        }
    }
    _realm_update();
}

// Runs once a second, or earlier when a time-out falls due sooner: every deadline the sweep
// leaves standing is at least the one it notes, and a newcomer's lies 20 s ahead, so nothing
// is closed later than a sweep every frame would have closed it.
void GameServer::_kick_idle_connections() {
    const double now = _now_s();
    if (now < _next_idle_sweep_s) return;
    // The latest time for the next sweep; the loops below bring it forward to the earliest
    // deadline still standing.
    double next = now + IDLE_SWEEP_INTERVAL;
    for (PeerId id : _pending.keys()) {
        const double* since = _pending.find(id);
        if (!since) continue;
        if (now - *since > GameConstants::LOGIN_TIMEOUT) {
            _pending.erase(id);
            _layer.close_peer(id);
        } else {
            // A peer waiting since 100 s with a 20 s limit is due at 120 s; a sweep at 119.5 s
            // then notes 120 and not 120.5. At exactly 120 s the strict comparison still spares
            // the peer, and the noted time makes the following frame sweep again.
            next = std::min(next, *since + GameConstants::LOGIN_TIMEOUT);
        }
    }
    for (PeerId id : _sessions.keys()) {
        // The lobby limit is for sessions without a character in the world; a player in the world
        // is not dropped here.
        if (_players.contains(id)) continue;
        const Session* s = _sessions.find(id);
        if (!s) continue;
        if (now - s->last_activity_s > GameConstants::LOBBY_TIMEOUT) {
            // The connection stays open for KICK_CLOSE_DELAY after the kick. With the session gone
            // at once, a sweep within that time does not kick the same peer again.
            _sessions.erase(id);
            _kick(id, "Karakter seçim ekranında uzun süre işlem yapılmadı.");
        } else {
            next = std::min(next, s->last_activity_s + GameConstants::LOBBY_TIMEOUT);
        }
    }
    _next_idle_sweep_s = next;
}

void GameServer::_kick(PeerId id, const std::string& reason) {
    rpc::send(_layer, id, rpc::LoginRejected{reason});
    _log.write_info(fmt::format("[Sunucu] Atıldı ({}): {}", id, reason));
    _close_later(id);
}

void GameServer::_close_later(PeerId id) {
    // The delay lets what was sent reach the client before the connection closes. Closing a
    // peer that has already gone is ignored by the layer.
    auto timer = std::make_shared<FrameLoop::TimerId>(0);
    *timer = _loop.after(KICK_CLOSE_DELAY, [this, id, timer] {
        // The id is known only once after() has returned, so the callback finds it through the
        // shared slot. Removing it leaves in _kick_timers just the timers the destructor still has
        // to cancel.
        std::erase(_kick_timers, *timer);
        if (_layer.status() != ConnectionStatus::disconnected) _layer.close_peer(id);
    });
    _kick_timers.push_back(*timer);
}

// A refused connection gets no entry in _pending; for an admitted one the login time-out starts
// here.
void GameServer::_on_peer_connected(PeerId id) {
    if (!_admit_connection(id)) return;
    _pending.set(id, _now_s());
    _log.write_info(fmt::format("[Sunucu] Bağlantı: {}", id));
}

// A peer can go at any stage, before login, in the lobby or in the world, so every per-connection
// table is cleared whatever it had reached. Leaving the world comes last and only applies to a
// peer with a player.
void GameServer::_on_peer_disconnected(PeerId id) {
    _pending.erase(id);
    _sessions.erase(id);
    _lease_end(id);
    _auth_attempts.erase(id);
    _auth_started.erase(id);
    _forget_connection(id);
    if (ServerPlayer* p = _player(id)) _leave_world(*p);
}

void GameServer::_leave_world(ServerPlayer& p) {
    // The pose lives in the tick tables, so it must be read and saved before _leave_tick_tables
    // gives up the slot.
    db->save_character_state(p.char_id, p.pos(), p.rot_y());
    _persist();
    _stored_pose.erase(p.char_id);
    _party_leave(p, false);

    // Keep the record alive until the end of this function: p refers into `players`.
    const PeerId id = p.id;
    std::unique_ptr<ServerPlayer> gone = std::move(*_players.find(id));
    _players.erase(id);

    _change_layer_count(gone->layer, -1);
    _broadcast_layer_info(gone->layer);

    _take_out_of_views(*gone);
    _leave_tick_tables(*gone);
    // The player is already out of _players, which both broadcasts walk, so the messages go to
    // those who remain and not to the one leaving.
    _broadcast_online_count();
    _log.write_info(fmt::format("[Sunucu] {} ayrıldı ({} çevrimiçi)", gone->name, _players.size()));
    _broadcast_race_system(gone->race, fmt::format("{} oyundan ayrıldı.", gone->name));
    _realm_left(*gone);
}

// Collects every player's pose first and persists once at the end, so an autosave makes one change
// set and not one per player. With the SQL store, players whose pose has not changed are passed
// over.
void GameServer::save_all() {
    for (auto& [id, p] : _players) {
        // The database takes only the rows that changed.
        if (pg && !_pose_changed(p->char_id, p->pos(), p->rot_y())) continue;
        db->save_character_state(p->char_id, p->pos(), p->rot_y());
    }
    _persist();
}

// The save comes first so that its document is the newest. With background assembling that
// document arrives later, and the mark left by send_newest_now then makes _offer send it without
// waiting for an older upload.
void GameServer::save_for_stop() {
    save_all();
    if (store) store->send_newest_now();
}

// With local files there is no remote store to wait for, so the answer is true; the destructor's
// finish_writes deals with those writes.
bool GameServer::all_saved() const {
    if (pg) return pg->all_written();
    return !store || store->all_saved();
}

// The transfer time alone, without the request time-out: 40,000,000 bytes give 20 seconds. Zero
// without a cloud store.
double GameServer::final_upload_time() const {
    return store ? static_cast<double>(store->newest_document_bytes()) / CloudStore::MIN_UPLOAD_BYTES_PER_S : 0.0;
}

void GameServer::_persist() {
    // Before the records are loaded the database in memory does not stand for the stored one, so
    // writing it would destroy data.
    if (!_db_ready || !db->is_dirty()) return;
    const int64_t t0 = _now_us();
    if (pg) {
        _persist_records();
    } else if (store) {
        store->save_changes(db->take_changes());
    } else {
        db->save_local();
    }
    // Measures the time spent on this thread. With background writes a cloud save counts just the
    // hand-over, not the assembling or the upload.
    _counts.save_seconds.observe(static_cast<double>(_now_us() - t0) * 1e-6);
}

void GameServer::_tell(const ServerPlayer& p, const std::string& text) {
    rpc::send(_layer, p.id, rpc::ReceiveChat{"", text});
}

void GameServer::_broadcast_race_system(int race, const std::string& text) {
    for (auto& [id, p] : _players)
        if (p->race == race) rpc::send(_layer, id, rpc::ReceiveChat{"", text});
}

void GameServer::_broadcast_online_count() {
    const int64_t count = online_count();
    for (auto& [id, p] : _players) rpc::send(_layer, id, rpc::ReceiveOnlineCount{count});
}

// ---------------------------------------------------------------------------------------
// Cloud record store.

void GameServer::_start_cloud() {
    CloudStore::Options o;
    o.base_url = _options.cloud_url;
    o.token = _options.cloud_token;
    o.log = _log;
    o.background = _options.background_writes;
    store = std::make_shared<CloudStore>(_loop, std::move(o));
    // Connected before the download starts, so that its answer finds a listener; `loaded` is not
    // raised a second time for a late one.
    _connections += store->loaded.connect([this](std::string& text) { _on_cloud_loaded(text); });
    store->load_db();
}

void GameServer::_cloud_heartbeat(int64_t players_in_world) { store->heartbeat(players_in_world); }

}  // namespace talvor
