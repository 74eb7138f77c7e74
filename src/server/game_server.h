// GameServer: the authoritative host of the world.
//
// A connection passes through three tables, each keyed by peer id:
//   pending  (connected, not yet authenticated; value: moment of connection in seconds)
//   sessions (authenticated: the lobby, and also while in the world)
//   players  (in the world with a character)
// Every table iterates in insertion order: broadcasts, layer choice and visibility ties
// depend on it.
//
// The class is spread over files by concern:
//   game_server.cpp              start-up, per-frame duties, idle drops, kick, leaving the
//                                world, persistence, small broadcasts
//   game_server_auth.cpp         authentication and the lobby
//   game_server_movement.cpp     movement validation
//   game_server_layers.cpp       layers
//   game_server_replication.cpp  interest management and snapshots
//   game_server_parties.cpp      parties
//   game_server_chat.cpp         chat and commands
//   game_server_guard.cpp        bounds on what connections may cost: connections before the
//                                login, password derivations in flight, misbehaving peers
//   game_server_figures.cpp      the figures published once a second for operators, the drain
//                                and the refusal of plain logins from public addresses
//   game_server_realm.cpp        the realm's other processes, over the message bus
//   game_server_leases.cpp       one live session per account across the realm's processes
//   game_server_realm_party.cpp  party invitations and answers across the realm's processes
//   game_server_handoff.cpp      a member sent to its leader's process, and its ticket entry
//
// Thread: the game thread, the one of its loop (debug builds check it in update()). Time
// comes only from the loop's clock. Everything the server says to a client goes out
// through the multiplayer layer, one call to one peer, as rpc::send(_layer, peer, rpc::Call{...});
// the network tick writes its frames into an outbox instead and hands them over in parts.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/events/signal.h"
#include "engine/io/environment.h"
#include "engine/io/log_sink.h"
#include "engine/loop/frame_loop.h"
#include "server/figure_counters.h"
#include "server/handoff_tickets.h"
#include "server/interest_grid.h"
#include "server/ordered_map.h"
#include "server/view_set.h"
#include "server/visibility_rules.h"
#include "shared/character_summary.h"
#include "shared/game_constants.h"
#include "shared/snapshot_codec.h"
#include "engine/math/vec.h"

namespace talvor {

class MultiplayerLayer;
class AccountDatabase;
class CloudStore;
class FiguresBoard;
class PasswordPool;
class PgStore;
class RealmBus;
class RealmRoster;
struct CharacterRecord;
struct RealmParty;
namespace realm {
struct Envelope;
struct Taken;
struct Released;
struct PartyAccept;
}

class GameServer {
public:
    // A connection's id from the multiplayer layer: 1 is the server, clients 2 … 2^31 − 1.
    using PeerId = int32_t;  // the multiplayer layer's id type

    static constexpr const char* PARTY_ACTIONS[] = {"invite", "accept", "decline", "leave", "kick"};
    static constexpr int64_t PARTY_INVITE_TIMEOUT_MS = 30000;
    static constexpr int64_t PARTY_REQUEST_COOLDOWN_MS = 300;
    static constexpr int64_t LOBBY_ACTION_COOLDOWN_MS = 400;
    static constexpr int MAX_AUTH_ATTEMPTS_PER_PEER = 5;
    // A view is rebuilt on every fourth tick (the peer id picks which), spreading the costly
    // search over the ticks; the 10 m between the enter and leave radii covers far more than
    // the 200 ms a newcomer may wait. Snapshots still go out every tick.
    static constexpr int VISIBILITY_EVERY_N_TICKS = 4;
    // Frames per second of the server's loop. The duties run on accumulators that drop the
    // excess, so 50 ms must span a whole number of frames with a little to spare: five
    // frames of 10.2 ms give 19.6 network ticks a second, where 60 or 100 frames a second
    // give about 17 or 18, because five (or three) frames then fall just short of 50 ms.
    static constexpr double FRAME_RATE = 98.0;

    // Bounds on what connections may cost (game_server_guard.cpp). Connections not yet logged
    // in, in all and from one address: a new one past either is closed at once (never one
    // that has logged in).
    static constexpr size_t MAX_PENDING = 1024;
    static constexpr size_t MAX_PENDING_PER_ADDRESS = 64;
    // Password derivations that one address may have under way; past it (or past the pool's
    // queue) the request gets the throttle answer.
    static constexpr int MAX_DERIVATIONS_PER_ADDRESS = 32;
    static constexpr int DEFAULT_PASSWORD_THREADS = 2;
    // How long a login that took a live lease elsewhere waits for that process's release before
    // it reads what the database has (a dead process never answers; its last autosave is what
    // there is) and lets a character into the world.
    static constexpr int64_t LEASE_RELEASE_WAIT_MS = 3000;
    // The answer to a ticket that is unknown, used already or too old (game_server_handoff.cpp).
    static const char* const TICKET_REFUSED_MESSAGE;
    static constexpr const char* THROTTLE_MESSAGE = "Biraz yavaş, tekrar dene.";
    // The answers to a login while the server stops, and to a plain one refused by the setting
    // (game_server_figures.cpp).
    static const char* const DRAINING_MESSAGE;
    static const char* const PLAIN_LOGIN_MESSAGE;
    // Wrong passwords are forgotten this long after the last one for a name, and the table
    // keeps at most this many names (the oldest unlocked ones go first).
    static constexpr double FAILED_LOGIN_MEMORY_S = 900.0;
    static constexpr size_t MAX_FAILED_LOGIN_ENTRIES = 65536;

    struct Options {
        // Folder of the local record store (normally <data dir>/server_data).
        std::string data_dir;
        // Both set: the database lives in the cloud record store instead.
        std::string cloud_url;
        std::string cloud_token;
        // Set: the realm's records live in PostgreSQL (a libpq connection text), read per
        // account at login; only the records in use stay in memory.
        std::string database_url;

        // Where log lines go, one line each without the newline; standard output and the
        // error output when left empty.
        std::function<void(const std::string&)> log_info;
        std::function<void(const std::string&)> log_error;

        // Worker threads for password derivations; 0 runs them inline, which keeps logic
        // tests deterministic. from_environment() takes DEFAULT_PASSWORD_THREADS.
        int password_threads = 0;
        // Per-connection bounds on incoming frames in the multiplayer layer (from_environment()
        // turns them on; tests that push frames faster than a client would leave them off).
        bool bound_inbound = false;
        // The local record store's synced writes on a thread of their own, in order, so that a
        // slow disk never stalls the world, and the cloud store's document assembled on a thread
        // of its own (from_environment() turns it on; logic tests read the files right after a
        // save and leave it off).
        bool background_writes = false;
        // The realm's message bus (a NATS server); empty: this process is the whole realm and
        // no bus is made.
        std::string nats_url;
        // Layers this process opens are numbered from layer_offset + 1, so that the processes
        // of one realm (each hosting its own layers) show distinct, still short numbers: 0,
        // 100, 200 ... From TLV_LAYER_OFFSET (0 to 1,000,000; anything else leaves 0).
        int layer_offset = 0;
        // The address players reach this process at, as a client's --address takes it
        // ("host:port" for ENet, a ws:// or wss:// URL): what the realm's directory hands out
        // and where a party's member is sent to join its leader. From TLV_PUBLIC_URL; when
        // empty, the endpoint fills in its own loopback address.
        std::string public_url;
        // How long an account's lease outlives the last renewal by its process (with both the
        // bus and the database); renewed every third of it.
        double lease_seconds = 9.0;
        // Logins over an unencrypted transport (ENet, ws://) are refused from addresses outside
        // loopback and the private ranges, where the password may have crossed the internet.
        bool refuse_plain_logins = false;

        bool cloud_configured() const;
        // data_dir from the per-user data directory, cloud settings from TLV_API_URL and
        // TLV_API_TOKEN, the database from TLV_DATABASE_URL, the bus from TLV_NATS_URL in `env`.
        static Options from_environment(const io::EnvLookup& env = io::process_env);
    };

    using QPose = SnapshotCodec::QuantizedPose;

    struct Session {
        std::string account;  // account key (lower-cased user name)
        std::string display;  // user name as first registered
        double last_activity_s = 0.0;
        // Last lobby action that passed the throttle. It starts a whole cool-down in the past,
        // so that the first action passes even within 400 ms of the clock's start.
        int64_t last_action_ms = -LOBBY_ACTION_COOLDOWN_MS;
    };

    struct ServerPlayer;

    // Shared by all its members; members in order of joining, the founder first.
    struct Party {
        PeerId leader = 0;
        std::vector<PeerId> members;
    };

    // The replicated and validated state of a player. The network tick reads none of it: it
    // works on the tick's dense tables, which hold the pose alone (a movement report writes
    // only there) and copies of layer and fresh, which every change of them updates at once.
    struct PlayerHot {
        PeerId id = 0;
        int layer = 0;
        bool fresh = true;
        // The record's place in the tick's tables, in `players` order.
        uint32_t slot = 0;
        const GameServer* server = nullptr;  // whose tables hold the pose
        // The last accepted position and yaw, from the tick's tables (while in the world).
        Vec3f pos() const;
        double rot_y() const;
        // Players this player sees, in admission order, with the times they last went out to
        // it; a window on the tick's view table.
        ViewSet<ServerPlayer, GameConstants::AOI_MAX_VISIBLE> visible;

        int64_t last_update_ms = 0;
        double move_budget = 0.0;
    };

    // The lobby, party and chat side of a player, behind the hot part on lines of its own;
    // the tick reads only a newcomer's name and look from it.
    struct alignas(64) PlayerCold {
        std::string name;
        std::string account;
        int64_t char_id = 0;
        int race = 0;
        int cls = 0;
        int gender = 0;
        int64_t look = 0;
        int64_t last_chat_ms = 0;
        std::shared_ptr<Party> party;
        PeerId invite_from = 0;
        int64_t invite_expire_ms = 0;
        int64_t last_party_ms = 0;
    };

    // The record starts on a cache line, its hot part first.
    struct alignas(64) ServerPlayer : PlayerHot, PlayerCold {};

    struct FailedLogin {
        int count = 0;
        double until = 0.0;  // seconds on the server clock; locked while in the future
        double last = 0.0;   // seconds on the server clock of the latest wrong password
    };

    GameServer(FrameLoop& loop, MultiplayerLayer& layer, Options options);
    ~GameServer();  // saves
    GameServer(const GameServer&) = delete;
    GameServer& operator=(const GameServer&) = delete;

    // Entry points, called by Net with the caller's peer id.
    void handle_auth(PeerId id, const std::string& username, const std::string& password, int64_t protocol,
                     bool register_);
    void handle_create_character(PeerId id, const std::string& character_name, int64_t race, int64_t cls,
                                 int64_t gender);
    void handle_delete_character(PeerId id, int64_t char_id, const std::string& confirm_name);
    void handle_enter_world(PeerId id, int64_t char_id);
    void handle_state(PeerId id, Vec3f pos, double rot_y);
    void handle_chat(PeerId id, const std::string& text);
    void handle_party(PeerId id, const std::string& action, const std::string& target);
    // A member sent here by another process of the realm enters with its one-time ticket.
    void handle_ticket_entry(PeerId id, const std::string& ticket, int64_t protocol);

    void save_all();
    // save_all for the stop: the newest document goes to the record store at once, beside
    // (instead of behind) an upload that is still under way.
    void save_for_stop();
    // Every document handed to the record store is stored: always with the local store, which
    // writes at once; with the cloud store once its uploads are done. A stopping server waits
    // for this.
    bool all_saved() const;
    // The time the newest document's upload needs at the slowest rate the store allows for (0
    // with the local store): a stopping server waits this much longer for all_saved().
    double final_upload_time() const;

    // The per-frame duties; connected to the loop's frames by the constructor, which also
    // sets the loop to FRAME_RATE.
    void update(double delta);

    bool db_ready() const { return _db_ready; }
    // The stop's first step: logins close at once (answered with DRAINING_MESSAGE) and the
    // admin endpoint reports the server as not ready; the rest of the stop is as before.
    void begin_drain();
    bool draining() const { return _draining; }
    // Where the figures for operators are published once a second (game_server_figures.cpp).
    const std::shared_ptr<FiguresBoard>& figures_board() const { return _board; }
    int64_t tick_count() const { return _tick; }
    // One network tick at once, outside the frame pacing: for benchmarks of the tick alone.
    void run_network_tick() { _network_tick(); }
    // One publication of the operators' figures at once: for benchmarks of its cost.
    void publish_figures_now() { _publish_figures(); }
    const std::unordered_map<std::string, FailedLogin>& failed_logins() const { return _failed_logins; }
    // Authentication requests answered with the throttle message or dropped by the bounds.
    uint64_t throttled_requests() const { return _throttled; }
    // Password derivations under way (0 when they run inline).
    size_t derivations_in_flight() const;

    // Read-only views of the tables, for tests and the start-up object; state changes only
    // through the entry points above.
    const OrderedMap<PeerId, double>& pending() const { return _pending; }
    const OrderedMap<PeerId, Session>& sessions() const { return _sessions; }
    const OrderedMap<PeerId, std::unique_ptr<ServerPlayer>>& players() const { return _players; }
    const OrderedMap<int, int>& layer_counts() const { return _layer_counts; }
    const ServerPlayer* find_player(PeerId id) const;
    // The realm's bus, when there is one.
    const RealmBus* realm_bus() const { return _bus.get(); }
    // Players in the world in the whole realm: here and on the other processes.
    int64_t online_count() const;

    std::unique_ptr<AccountDatabase> db;
    std::shared_ptr<CloudStore> store;  // only with the cloud store configured
    std::unique_ptr<PgStore> pg;        // only with TLV_DATABASE_URL
    // What a login or a registration that needs the database answers while it is away.
    static const char* const DATABASE_AWAY_MESSAGE;
    // Reads of accounts under way at once; past it a login gets the throttle answer.
    static constexpr size_t MAX_ACCOUNT_READS = 1024;
    // How often accounts nobody uses leave the memory of a PostgreSQL-backed server.
    static constexpr double CACHE_SWEEP_INTERVAL = 10.0;

    // --- Seams for tests and benchmarks: states the protocol reaches only slowly (minutes of
    // walking, hundreds of players), each made through the code a real run uses.

    // A player in the world without a connection of its own (a bot): entered quietly into
    // `layer` (0: the layer a solo entry gets) with the tables and the layer counts as an
    // entry leaves them, nobody told. Leaves like anyone else, through its disconnection.
    struct Admission {
        std::string name;
        int race = 0;
        int cls = 0;
        int gender = 0;
        Vec3f pos;
        double rot_y = 0.0;
        int layer = 0;
    };
    void admit_for_test(PeerId id, const Admission& a);
    // A connection opened or ended, as the multiplayer layer reports it.
    void connect_for_test(PeerId id) { _on_peer_connected(id); }
    void disconnect_for_test(PeerId id) { _on_peer_disconnected(id); }
    // Puts a player in the world at `pos` as an accepted report does: the tick replicates it
    // and the next report is measured from it.
    void place_for_test(PeerId id, Vec3f pos);
    void place_for_test(PeerId id, Vec3f pos, double rot_y);
    // Moves a player in the world to `layer` as joining a party there does.
    void move_to_layer_for_test(PeerId id, int layer);
    // Moves every player in the world by `step` in the same way, in table order.
    void shift_all_for_test(Vec3f step);

private:
    // --- lifecycle (game_server.cpp)
    double _now_s() const;
    int64_t _now_ms() const;
    int64_t _now_us() const;
    void _start();
    void _on_cloud_loaded(std::string& json_text);
    void _load_cloud_document(std::string json_text);
    void _start_cloud();
    void _cloud_heartbeat(int64_t players_in_world);
    void _on_peer_connected(PeerId id);
    void _on_peer_disconnected(PeerId id);
    void _kick_idle_connections();
    void _kick(PeerId id, const std::string& reason);
    // Entering the world, for a real entry and the tests' admissions alike: the record (its
    // look from race, class and gender) into `players`, into `layer` (0: the solo choice), the
    // layer counts and the tick's tables. Nobody is told; the caller tells whom it must.
    ServerPlayer& _join_world(std::unique_ptr<ServerPlayer> p, Vec3f pos, double rot_y, int layer);
    void _leave_world(ServerPlayer& p);
    void _persist();
    void _tell(const ServerPlayer& p, const std::string& text);
    void _broadcast_race_system(int race, const std::string& text);
    void _broadcast_online_count();
    ServerPlayer* _player(PeerId id);

    // --- authentication and lobby (game_server_auth.cpp)
    void _auth_fail(PeerId id, const std::string& message);
    void _kick_other_sessions(const std::string& account, PeerId new_id);
    std::string _validate_username(const std::string& n) const;
    std::string _validate_password(const std::string& pw) const;
    std::string _validate_name(const std::string& n) const;
    Session* _lobby_session(PeerId id, bool throttle = false);
    std::vector<CharacterSummary> _character_list(const std::string& account) const;
    void _prune_failed_logins(double now);
    void _login_checked(PeerId id, const std::string& name, const std::string& key, bool ok);
    void _registered(PeerId id, const std::string& name, const std::string& key, nlohmann::json& record);
    void _open_session(PeerId id, const std::string& name, const std::string& key, bool registered);
    void _start_derivation(PeerId id, const std::string& name, const std::string& key, const std::string& password,
                           bool register_);
    // The world entry of a session's character, into `layer` (0: the solo choice), with every
    // notice that request_enter_world gives.
    ServerPlayer& _enter_world(PeerId id, const Session& s, int64_t char_id, const CharacterRecord& record, int layer);

    // --- the PostgreSQL store (game_server_records.cpp)
    void _start_records();
    // Reads the account into memory, then runs `then` (the connection's further requests wait).
    void _read_account_then(PeerId id, const std::string& key, std::function<void()> then);
    void _register_in_records(PeerId id, const std::string& name, const std::string& key, nlohmann::json& record);
    void _create_in_records(PeerId id, const Session& s, const std::string& name, int64_t race, int64_t cls,
                            int64_t gender);
    void _persist_records();
    void _sweep_records();
    // Whether the pose differs from the one last handed to the store (and notes it).
    bool _pose_changed(int64_t char_id, Vec3f pos, double rot_y);

    // --- guards (game_server_guard.cpp)
    struct AuthRequest {
        std::string username;
        std::string password;
        int64_t protocol = 0;
        bool register_ = false;
    };
    void _start_guards();
    // False (the new connection closed) when it is over the pre-login bounds.
    bool _admit_connection(PeerId id);
    // Runs `work` (one derivation) on the pool and `done` on the game thread afterwards; the
    // connection's further requests wait until then. False, with the throttle answer sent,
    // when the connection's address or the pool is at its bound.
    bool _derive(PeerId id, std::function<void()> work, std::function<void()> done);
    // Ends a wait that held the connection's requests (a derivation, a read): `done`, then
    // the requests that came meanwhile, in order.
    void _finish_hold(PeerId id, const std::function<void()>& done);
    // Requests of a connection that arrive while its derivation runs; replayed in order.
    bool _queue_while_deriving(PeerId id, const std::string& username, const std::string& password,
                               int64_t protocol, bool register_);
    void _forget_connection(PeerId id);
    void _log_throttled();

    // --- figures, drain, plain logins (game_server_figures.cpp)
    void _note_frame(double delta);  // every frame; publishes once a second
    void _publish_figures();
    uint64_t _store_backlog() const;
    bool _refuses_plain_login(PeerId id) const;

    // --- movement (game_server_movement.cpp)
    void _correct(ServerPlayer& p);

    // --- layers (game_server_layers.cpp)
    int _pick_layer_for_solo() const;
    void _change_layer_count(int layer, int delta);
    void _move_to_layer(ServerPlayer& p, int layer);
    void _broadcast_layer_info(int layer);

    // --- replication (game_server_replication.cpp)
    // The tick's steps, in order: each reads what the one before it left in the tables.
    void _network_tick();
    void _compact_tick_tables();  // drops the slots of players who left, once they are many
    void _quantize_and_grid();    // every slot's q_entry, and _grid from the slots' spots
    void _choose_rebuilds();      // fills _tick_rebuilds: the views due this tick
    void _rebuild_views(int64_t now);
    void _send_snapshots(int64_t now);
    void _flush_outbox();  // hands the frames made so far to the multiplayer layer, in order
    CellKey _cell_of(Vec3f pos, int layer) const;
    // p is a slot of the tick's tables.
    void _update_visibility(uint32_t p, const InterestGrid& grid, int64_t now);
    // Takes p out of every other player's view at once, with a despawn to each viewer (p
    // leaves the world or its layer).
    void _take_out_of_views(const ServerPlayer& p);
    void _send_snapshot(uint32_t p, int64_t now);
    void _print_stats();
    // The tick's tables follow every record: entry, leaving, accepted poses, layer changes.
    void _join_tick_tables(ServerPlayer& p, Vec3f pos, double rot_y);
    void _leave_tick_tables(const ServerPlayer& p);
    void _set_pose(ServerPlayer& p, Vec3f pos, double rot_y);
    void _set_layer(ServerPlayer& p, int layer);  // also sets fresh

    // --- parties (game_server_parties.cpp)
    ServerPlayer* _find_player(const std::string& player_name);
    void _party_invite(ServerPlayer& p, const std::string& target_name, int64_t now);
    void _party_accept(ServerPlayer& t, int64_t now);
    void _party_decline(ServerPlayer& t, int64_t now);
    void _party_kick(ServerPlayer& p, const std::string& target_name);
    void _party_leave(ServerPlayer& p, bool connected);
    // The member joins the leader's party (made when the leader has none) in the leader's layer,
    // and every member hears of it.
    void _join_party(ServerPlayer& leader, ServerPlayer& member);
    void _send_party_state(const Party& party);
    void _tell_party(const Party& party, const std::string& text);

    // --- the realm (game_server_realm.cpp)
    void _realm_start();
    void _realm_update();
    // A stopping process's last word: an empty roster.
    void _realm_stop();
    void _realm_receive(realm::Envelope&& e);
    void _realm_publish_roster();
    // This process's load and address for the realm's directory.
    void _realm_publish_load(bool takes_logins);
    void _realm_joined(const ServerPlayer& p);
    void _realm_left(const ServerPlayer& p);
    void _realm_chat(const ServerPlayer& p, const std::string& line);
    // The other processes' players, as /who lists them.
    void _realm_who(std::vector<std::string>& entries) const;

    // --- leases (game_server_leases.cpp)
    bool _leases_on() const;
    void _lease_take(PeerId id, const std::string& account);
    void _lease_end(PeerId id);
    void _lease_renew();
    void _lease_taken_elsewhere(const realm::Taken& m, uint64_t taker);
    void _lease_released(const realm::Released& m);
    // True when the session's account must first be read afresh (its older session elsewhere is
    // still being stored): the entry is held and made once it has been.
    bool _lease_holds_entry(PeerId id, int64_t char_id);
    void _lease_read_fresh(PeerId id);
    void _lease_check_waits();
    void _enter_chosen(PeerId id, int64_t char_id);
    void _lease_kick(PeerId id);

    // --- parties across the realm (game_server_realm_party.cpp); with the bus and the
    // database only, since a member is handed over through the shared records
    bool _realm_party_on() const;
    // True when the message was one of the parties'.
    bool _realm_party_receive(realm::Envelope& e);
    // Each true when it took the request over (the name or the invitation is another process's).
    bool _realm_invite(ServerPlayer& p, const std::string& target_name);
    bool _realm_accept(ServerPlayer& t, int64_t now);
    bool _realm_decline(ServerPlayer& t, int64_t now);
    // Places in the leader's party (itself included) and in a layer, with those held by tickets.
    int _party_places_taken(const ServerPlayer& leader) const;
    int _layer_places_taken(int layer) const;
    // Drops what players who left still held, and lapsed tickets.
    void _realm_party_sweep();
    // The leader's side of an acceptance from another process.
    void _realm_accept_here(uint64_t sender, const realm::PartyAccept& m);

    // --- the handoff (game_server_handoff.cpp)
    // The member's side: stored first, then sent to `address` with the ticket.
    void _handoff_start(ServerPlayer& t, const std::string& address, const std::string& ticket);
    void _handoff_stored(PeerId id, bool stored);
    // The leader's side: a ticket's member enters, into the leader's layer and party.
    void _ticket_enter(PeerId id, const std::string& key, const HandoffTickets::Ticket& ticket);
    // Closes the connection after the kick's delay, so that what was sent before arrives.
    void _close_later(PeerId id);

    // --- chat (game_server_chat.cpp)
    void _handle_command(ServerPlayer& p, const std::string& text);
    void _command_who(ServerPlayer& p);
    void _command_pos(ServerPlayer& p);
    void _command_layer(ServerPlayer& p);

    FrameLoop& _loop;
    MultiplayerLayer& _layer;
    // pending: connected, not yet authenticated (value: moment of connection in seconds);
    // sessions: authenticated; players: in the world.
    OrderedMap<PeerId, double> _pending;
    OrderedMap<PeerId, Session> _sessions;
    OrderedMap<PeerId, std::unique_ptr<ServerPlayer>> _players;
    OrderedMap<int, int> _layer_counts;
    Options _options;
    LogSink _log;  // the options' two functions, or the standard streams
    ConnectionSet _connections;
    std::vector<FrameLoop::TimerId> _kick_timers;  // cancelled when the server goes away
    std::unique_ptr<RealmRoster> _roster;  // with the bus only
    std::unique_ptr<RealmBus> _bus;        // only with a bus URL
    int64_t _next_roster_ms = 0;
    uint32_t _roster_generation = 0;
    bool _bus_was_up = false;
    uint64_t _bus_dropped_logged = 0;
    int64_t _next_bus_report_ms = 0;
    int64_t _next_load_ms = 0;
    bool _load_said_open = false;  // whether the last load published took logins
    struct Lease {
        std::string account;
        int64_t serial = 0;          // 0: the database has not answered yet
        uint64_t taken_after = 0;    // a newer take heard of before the answer came
        bool ended = false;          // the connection went before the answer came
        // Taken from a live holder elsewhere: the account is read again once that process has
        // stored what its kicked session left (or the wait is over), before any entry.
        enum class Fresh : uint8_t { yes, awaiting_release, reading } fresh = Fresh::yes;
        int64_t release_deadline_ms = 0;
        int64_t held_entry = 0;  // the character whose entry waits for the read; 0: none
    };

    std::unordered_map<PeerId, Lease> _leases;  // with the bus and the database only
    std::vector<PeerId> _lease_waits;           // leases awaiting a release, oldest first
    std::unique_ptr<RealmParty> _realm_party;   // with the bus and the database only
    int64_t _next_lease_renew_ms = 0;

    bool _db_ready = false;
    bool _draining = false;
    FigureCounters _counts;
    std::shared_ptr<FiguresBoard> _board;
    std::unordered_map<std::string, int> _account_reads;  // account key → reads under way
    size_t _reads_in_flight = 0;
    std::unordered_set<PeerId> _lobby_busy;               // a creation waits for the database
    std::unordered_map<int64_t, std::string> _deleted_owner;  // deleted, not yet handed over
    std::unordered_map<int64_t, std::pair<Vec3f, double>> _stored_pose;
    double _sweep_accum = 0.0;
    std::unique_ptr<PasswordPool> _passwords;
    std::unordered_map<PeerId, std::string> _addresses;  // remote address of each connection
    std::unordered_map<std::string, int> _derivations_per_address;
    std::unordered_map<PeerId, std::deque<AuthRequest>> _deriving;  // connection → requests waiting
    uint64_t _throttled = 0;
    uint64_t _throttled_logged = 0;
    uint64_t _refused_connections = 0;
    int64_t _last_throttle_log_ms = -60000;
    int64_t _last_refusal_log_ms = -60000;
    int64_t _misbehaving_window_ms = -60000;
    int _misbehaving_named = 0;
    uint64_t _misbehaving_unnamed = 0;
    std::unordered_map<std::string, FailedLogin> _failed_logins;
    std::unordered_map<PeerId, int> _auth_attempts;
    // When the connection's login request under way arrived (server clock, seconds).
    std::unordered_map<PeerId, double> _auth_started;
    size_t _failed_logins_prune_at = 1024;
    double _snapshot_accum = 0.0;
    // When the sweep for login and lobby time-outs runs next (server seconds).
    static constexpr double IDLE_SWEEP_INTERVAL = 1.0;
    double _next_idle_sweep_s = 0.0;
    double _save_accum = 0.0;
    double _stats_accum = 0.0;
    double _heartbeat_accum = 0.0;
    int64_t _tick = 0;
    int64_t _stat_ticks = 0;
    int64_t _stat_usec = 0;
    int64_t _stat_vis_usec = 0;
    int64_t _stat_bytes = 0;
    int64_t _stat_packets = 0;
    // Matched on code points (wchar_t is one code point here), so lengths and the Turkish
    // letters are judged per character, not per byte.
    std::wregex _username_regex;
    std::wregex _name_regex;
    // The tick's tables: what the tick reads and writes of every player, one entry per slot,
    // slots in `players` order. A player who leaves empties its slot (a record of nullptr in
    // _views); the slots are compacted at a tick once the empty ones pass an eighth.
    struct Spot {
        Vec3f pos;
        int32_t layer = 0;
    };
    // A player's snapshot entry of this tick (its id and q, as SnapshotCodec::write makes
    // them) and whether it differs from the last tick's, padded to 16 bytes.
    struct alignas(16) QEntry {
        uint8_t bytes[SnapshotCodec::ENTRY_SIZE];
        bool moved;
        uint8_t pad[4];
    };
    static_assert(sizeof(QEntry) == 16);
    std::vector<Spot> _spots;
    std::vector<double> _rot_ys;
    std::vector<PeerId> _ids;  // 0 in an empty slot
    std::vector<uint8_t> _fresh;
    std::vector<QEntry> _q_entries;
    ViewTable<ServerPlayer, GameConstants::AOI_MAX_VISIBLE> _views;
    uint32_t _empty_slots = 0;
    std::vector<uint32_t> _slot_remap;

    // The tick's outgoing frames: each item names the slot of its receiver, the call and the
    // frame's size (the frames lie one after another). The rebuilds' frames wait for the
    // snapshot pass, which hands the outbox to the layer, in order, whenever it passes a part's
    // size and once at its end: a part written and read back stays in the cache, where a
    // whole tick's megabyte of frames would not. Items are 8 bytes.
    enum class OutboxCall : uint8_t { spawn, despawn, snapshot };
    struct OutboxItem {
        uint32_t slot;
        uint32_t size : 30;  // a frame is at most 65,536 bytes
        uint32_t call : 2;   // an OutboxCall
    };
    static_assert(sizeof(OutboxItem) == 8);
    struct Outbox {
        std::unique_ptr<uint8_t[]> bytes;
        size_t capacity = 0;
        size_t used = 0;
        std::vector<OutboxItem> items;
        // Room for n more bytes at the end (grown only past the largest part so far).
        uint8_t* room(size_t n);
        void commit(uint32_t slot, OutboxCall call, size_t n);
        void clear() {
            used = 0;
            items.clear();
        }
    };
    Outbox _outbox;
    std::vector<uint8_t> _frame_scratch;  // one spawn or despawn, encoded

    // Scratch of the network tick, kept to reuse its memory.
    InterestGrid _grid;
    std::vector<uint32_t> _tick_rebuilds;  // the slots whose views this tick rebuilds
    std::vector<visibility::Candidate> _candidates;
    // A rebuild's new view, AOI_MAX_VISIBLE entries; sized once by the constructor.
    std::vector<decltype(_views)::Entry> _next_view;
    std::vector<float> _score_scratch;
};

inline Vec3f GameServer::PlayerHot::pos() const { return server->_spots[slot].pos; }
inline double GameServer::PlayerHot::rot_y() const { return server->_rot_ys[slot]; }

}  // namespace talvor
