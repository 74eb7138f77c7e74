// ClientSession: the client's connection to the game (one in the player's client; one per
// load-test bot). It connects, sends the login request once the connection stands, turns every
// server-to-client call into a kept field and an event, and offers the send operations, which do
// nothing while offline. A failure, refusal or kick schedules the close for the end of the frame
// before its event is raised, so listeners still see the old connection and a connection they
// open at once is not closed by it.
//
// Handoff: in the world, receive_handoff moves the session to another process of the realm (a
// party's leader's). The old connection is dropped without an event, the new address is
// dialled as connect_and_auth would dial it, the ticket entry goes first instead of the login,
// and its acceptance leads straight into the world (login_succeeded, no auth_succeeded). A
// refusal, a failed or lost connection or HANDOFF_TIMEOUT without the world ends it with
// `disconnected(reason)`. A handoff outside the world, during another one, or with an address or
// ticket that cannot be used is dropped and counted.
//
// Thread: the one of its frame loop (the game thread, or a load-test worker's).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/events/signal.h"
#include "engine/io/environment.h"
#include "engine/math/vec.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/net/tls_options.h"
#include "shared/character_summary.h"

namespace talvor {

class FrameLoop;

class ClientSession {
public:
    static constexpr double WS_HANDSHAKE_TIMEOUT = 30.0;  // seconds
    static constexpr double ENET_CONNECT_TIMEOUT = 5.0;   // seconds
    // The reason `disconnected` gives when the link itself was lost (not a kick).
    static constexpr const char* CONNECTION_LOST = "Sunucu bağlantısı koptu.";
    // The reason of a connection attempt that failed (login_failed; disconnected in a handoff).
    static constexpr const char* CONNECT_FAILED = "Sunucuya bağlanılamadı.";
    // A handoff that has not reached the world by then has failed: the leader's process
    // accepted the link but never answered (the server's own login time-out is as long).
    static constexpr double HANDOFF_TIMEOUT = 20.0;  // seconds
    // Longest handoff address and ticket, in bytes; longer ones are not followed.
    static constexpr size_t HANDOFF_TEXT_MAX = 1024;

    struct Settings {
        // The certificate pinned for bare IPv4 "wss://" addresses; empty: the packaged one
        // (packaged_cert.h).
        std::string cert_path;
        // Where TALVOR_CERT_PATH is looked up.
        io::EnvLookup env = io::process_env;
        // Makes the connection to an address (a handoff's included) instead of ENet or
        // WebSocket by its scheme: for tests on the in-memory network. Null: not connected.
        std::function<std::unique_ptr<Transport>(const std::string& address, int port)> make_transport;
    };

    // Entry data of the local character, set by login_accepted and emptied by close().
    struct LoginData {
        Vec3f pos;
        double rot = 0.0;
        int64_t look = 0;
    };

    ClientSession(FrameLoop& loop, MultiplayerLayer& layer);
    ClientSession(FrameLoop& loop, MultiplayerLayer& layer, Settings settings);
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // --- connection -------------------------------------------------------------------------
    // `address` is a host or IP literal (with `port`), or a "ws://" / "wss://" URL (which
    // carries its own port). Returns an empty code once the attempt has begun; the outcome
    // arrives as events.
    std::error_code connect_and_auth(const std::string& address, int port, const std::string& username,
                                     const std::string& password, bool register_);
    // The same over a transport made by the caller.
    std::error_code connect_and_auth_with(std::unique_ptr<Transport> transport, const std::string& username,
                                          const std::string& password, bool register_);
    void close();
    bool is_online() const;
    // From a login_failed listener, after the server refused the login request (auth_result):
    // asks again on the same connection, which then stays open, instead of a new one, saving
    // the round trips of connecting. False (and nothing sent) when the failure was not such a
    // refusal or the connection is gone; the scheduled close then goes ahead.
    bool retry_auth(const std::string& username, const std::string& password, bool register_);

    // --- send operations; nothing at all happens while offline ------------------------------
    void create_character(const std::string& character_name, int64_t race, int64_t cls, int64_t gender);
    void delete_character(int64_t id, const std::string& confirm_name);
    void enter_world(int64_t id);
    void send_state(Vec3f pos, double rot_y);
    void send_chat(const std::string& text);
    void send_party(const std::string& action, const std::string& target = "");

    // --- handoff to another process of the realm --------------------------------------------
    // A handoff under way: from its receive_handoff until the world or its failure.
    bool handing_off() const { return _handoff.has_value(); }
    // Handoffs that reached the world, that failed, and receive_handoff calls not followed.
    uint64_t handoffs_followed() const { return _handoffs_followed; }
    uint64_t handoffs_failed() const { return _handoffs_failed; }
    uint64_t handoffs_dropped() const { return _handoffs_dropped; }
    // "host:port" (ENet) or a ws:// / wss:// URL, as --address takes it, within HANDOFF_TEXT_MAX.
    static bool usable_handoff_address(std::string_view address);
    // Not empty, within HANDOFF_TEXT_MAX, no blanks or control characters.
    static bool usable_handoff_ticket(std::string_view ticket);

    // --- events -----------------------------------------------------------------------------
    Signal<const std::string&> login_failed;
    Signal<const std::string&, const std::vector<CharacterSummary>&> auth_succeeded;
    Signal<const std::vector<CharacterSummary>&, const std::string&> characters_changed;
    Signal<> login_succeeded;
    Signal<const std::string&> disconnected;
    Signal<int64_t, const std::string&, Vec3f, double, int64_t> player_spawned;
    Signal<int64_t> player_despawned;
    Signal<const std::vector<int32_t>&, const std::vector<Vec3f>&, const std::vector<float>&> snapshot_received;
    Signal<Vec3f> position_corrected;
    Signal<const std::string&, const std::string&> chat_received;
    Signal<int64_t> online_count_changed;
    Signal<int64_t, int64_t> layer_changed;
    Signal<const std::string&, const std::vector<std::string>&> party_changed;
    Signal<const std::string&> party_invited;
    // The old connection is gone and the leader's process is being dialled.
    Signal<> handoff_started;

    // --- kept state -------------------------------------------------------------------------
    std::string account_name;
    std::vector<CharacterSummary> characters;
    std::string local_name;
    std::optional<LoginData> login_data;

    MultiplayerLayer& layer() { return _layer; }

private:
    struct PendingAuth {
        std::string username;
        std::string password;
        bool register_ = false;
    };
    struct Handoff {
        std::string address;
        std::string ticket;
    };
    struct Receiver;

    std::unique_ptr<Transport> _open_transport(const std::string& address, int port, std::error_code& error);
    void _install(std::unique_ptr<Transport> transport);
    void _on_handoff(const std::string& address, const std::string& ticket);
    void _fail_handoff(const std::string& reason);
    void _connect_layer_events();
    void _on_connected();
    void _on_connection_failed();
    void _on_server_disconnected();
    bool _receive(PeerId from, std::span<const uint8_t> frame);
    void _schedule_close();
    TlsClientOptions _tls_options(const std::string& address);

    FrameLoop& _loop;
    MultiplayerLayer& _layer;
    Settings _settings;
    std::optional<PendingAuth> _pending_auth;
    // The ticket entry that waits for the handoff's connection to stand.
    std::optional<std::string> _pending_ticket;
    std::optional<Handoff> _handoff;
    uint64_t _handoffs_followed = 0;
    uint64_t _handoffs_failed = 0;
    uint64_t _handoffs_dropped = 0;
    std::shared_ptr<const PinnedCertificate> _pinned_cert;
    ConnectionSet _layer_events;
    bool _layer_events_connected = false;
    // Counts installed connections, so that a deferred close ends only the one it was meant for.
    uint64_t _generation = 0;
    // The connection whose login request the server refused last (0: none).
    uint64_t _refused_generation = 0;
    // Guards deferred closes against a session that is gone by the end of the frame.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace talvor
