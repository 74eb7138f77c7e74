// LoadBot: one simulated player of the load test, with a multiplayer layer and a client
// session of its own. It registers (or, when the name is taken, logs in on the same
// connection), enters or creates its character, walks between random targets on a disc around
// the origin, accepts every party invitation, invites its members when it leads a party, and
// counts what it receives. It writes no lines: the driver reads its fields for the reports.
//
// A failure is final: the bot stays offline with the reason in `failed` and never reconnects,
// unless it was made to come back: then a lost link, and every failed attempt to reach the server
// after it, is followed by a new login after a short jittered delay.
//
// A handoff (its party's leader on another process) is followed as the player's client follows
// it: offline on the way, online again in the leader's process. A refused ticket is final like a
// kick; with `reconnect`, a leader's process that cannot be reached is returned from.
// With a directory (the realm's /adres) the bot asks it for the server's address before each
// login, its first and every return, and connects where the answer says; a lookup that fails
// (no answer, not 200, no usable "url") is tried again after the same jittered delay.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/events/signal.h"
#include "engine/net/transport.h"
#include "engine/text/pcg32.h"
#include "shared/character_summary.h"
#include "engine/math/vec.h"
#include "shared/game_constants.h"

namespace talvor {

class FrameLoop;
class HttpRequester;
class MultiplayerLayer;
class ClientSession;

class LoadBot {
public:
    // Makes the connection of one attempt; empty: the session's own transport for the address.
    using TransportFactory = std::function<std::unique_ptr<Transport>()>;

    static constexpr double INVITE_INTERVAL = 0.5;  // seconds between invitation steps
    static constexpr double ARRIVE_DISTANCE = 0.5;  // metres
    static constexpr double IDLE_CHANCE = 0.4;
    static constexpr double IDLE_MIN = 2.0;  // seconds
    static constexpr double IDLE_MAX = 8.0;
    static constexpr double WALK_SPEED_FACTOR = 0.9;  // of MOVE_SPEED, to stay inside the server's budget
    static constexpr double KEEPALIVE_INTERVAL = 1.0;  // seconds between states of a standing bot
    static constexpr double SEND_INTERVAL = 1.0 / GameConstants::CLIENT_SEND_RATE;  // seconds
    // The most of a slot's overshoot that counts towards the next slot. A frame of up to 25 ms
    // (40 frames a second) never leaves more, so the rate holds; after a longer frame the next
    // send still waits half a slot instead of following at once.
    static constexpr double SEND_CARRY_MAX = 0.5 * SEND_INTERVAL;
    // A watched player that covered at least this speed between two of its snapshot entries
    // walked all through the gap (a stop of even one tick and a step after it stay below).
    static constexpr double WATCH_MIN_SPEED = 0.6 * WALK_SPEED_FACTOR * GameConstants::MOVE_SPEED;  // m/s
    // A walker's state reaches the server about once a tick (its sends keep CLIENT_SEND_RATE,
    // the ticks SERVER_TICK_RATE at most), so a gap of three ticks means that two ticks in a row
    // did not carry its new position.
    static constexpr double LATE_WALK_GAP = 3.0 / GameConstants::SERVER_TICK_RATE;  // seconds
    static constexpr size_t WATCHED_PLAYERS = 4;
    // Delay before a returning bot logs in again, drawn anew for each attempt: spread, so that
    // bots cut off together do not all knock at the same instant.
    static constexpr double RECONNECT_DELAY_MIN = 1.0;  // seconds
    static constexpr double RECONNECT_DELAY_MAX = 3.0;
    static constexpr int64_t WATCH_STALE_US = 10'000'000;
    static constexpr double DIRECTORY_TIMEOUT = 5.0;  // seconds, as the login screen's

    struct Params {
        std::string bot_name;     // account and character name
        std::string object_name;  // "Bot_<n>"
        int race = 0;
        int cls = 0;
        double radius = 30.0;
        std::vector<std::string> invite_names;
        std::string password;
        TransportFactory make_transport;
        // Log in again after a lost link (not a kick) instead of failing.
        bool reconnect = false;
        // Makes the connection of a handoff to its address; empty: ENet or WebSocket by the
        // address's scheme (the in-memory network of tests sets it).
        std::function<std::unique_ptr<Transport>(const std::string& address, int port)> make_handoff_transport;
        // The realm's directory (http:// or https://); empty: the address given to start().
        std::string directory_url;
    };

    LoadBot(FrameLoop& loop, Params params);
    ~LoadBot();
    LoadBot(const LoadBot&) = delete;
    LoadBot& operator=(const LoadBot&) = delete;

    // Connects to the server (a host and port, or a "ws://" / "wss://" URL). Called once.
    void start(const std::string& address, int port);
    // One frame of the bot's own work; nothing happens while it is not online.
    void process(double delta);

    ClientSession& session() { return *_session; }
    const std::string& name() const { return _object_name; }

    std::string bot_name;
    int race = 0;
    int cls = 0;
    bool online = false;
    std::string failed;
    Vec3f pos;
    double rot = 0.0;
    Vec3f target;
    double radius = 30.0;
    int64_t visible_count = 0;
    int64_t snapshot_bytes = 0;
    int64_t snapshot_packets = 0;
    int64_t corrections = 0;
    // Entries of walking players among the few watched, the seconds they span and the longest
    // single gap, since the last report: the tick-by-tick delivery that snapshot_packets
    // cannot show, since a snapshot comes only when something in view changed.
    int64_t walk_entries = 0;
    double walk_seconds = 0.0;
    double longest_walk_gap = 0.0;
    int64_t late_walk_gaps = 0;
    int64_t layer = 0;
    int64_t party_size = 0;
    // Only with `reconnect`: links lost, logins back in the world after one, and the UTC time
    // in milliseconds of the latest return (0: none). Never reset.
    // Entries into the world since the last report and the seconds each took, from the first
    // connection attempt of its login (a return's included) to login_accepted.
    int64_t logins = 0;
    double login_seconds = 0.0;
    double longest_login = 0.0;
    // From an acceptance to the entry into the leader's world, for the handoffs it led to; the
    // longest since the start.
    double longest_handoff = 0.0;
    int64_t links_lost = 0;
    int64_t returns = 0;
    int64_t last_return_utc_ms = 0;
    // With a directory: the address of the latest answer (where an online bot is), and the
    // lookups that failed. Never reset.
    std::string server_address;
    int64_t directory_failures = 0;
    std::vector<std::string> invite_names;

private:
    void _connect_events();
    void _connect();
    void _open();
    void _look_up();
    void _directory_answered(int status, const std::string& body);
    void _directory_failed();
    void _fail(const std::string& reason);
    void _enter_or_create(const std::vector<CharacterSummary>& characters);
    void _on_login_failed(const std::string& reason);
    void _on_disconnected(const std::string& reason);
    void _schedule_return();
    void _forget_world();
    void _on_handoff_started();
    void _invite_step(double delta);
    void _walk(double delta);
    void _send(double delta);
    void _pick_target();
    void _watch(const std::vector<int32_t>& ids, const std::vector<Vec3f>& positions);

    struct Watched {
        int32_t id = 0;  // 0: free
        Vec3f pos;
        int64_t at_us = 0;
    };

    FrameLoop& _loop;
    std::string _object_name;
    std::string _password;
    TransportFactory _make_transport;
    std::string _directory_url;
    std::unique_ptr<HttpRequester> _http;
    Connection _http_done;
    std::unique_ptr<MultiplayerLayer> _layer;
    std::unique_ptr<ClientSession> _session;
    ConnectionSet _events;

    std::string _address;
    int _port = 0;
    bool _registering = true;
    bool _reconnect = false;
    bool _returning = false;  // lost its link and not back in the world yet
    bool _handing_off = false;  // on its way to its party leader's process
    std::function<std::unique_ptr<Transport>(const std::string&, int)> _make_handoff_transport;
    int64_t _accepted_us = -1;       // -1: no acceptance of an invitation under way
    int64_t _login_started_us = -1;  // -1: no login under way
    double _invite_accum = 0.0;
    size_t _invite_index = 0;
    std::vector<std::string> _party_names;
    double _send_accum = 0.0;
    double _idle_left = 0.0;
    double _since_sent = 0.0;
    bool _moved = false;
    Pcg32 _rng;
    std::array<Watched, WATCHED_PLAYERS> _watched{};
    // Deferred reconnects check this, since the driver may release the bot first.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace talvor
