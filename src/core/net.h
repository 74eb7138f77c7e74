// Net: the network object of both roles (one global instance; one more per load-test bot).
//
// The game-server contract. In the server role, Net opens the listening transport, installs
// it in its MultiplayerLayer and only then creates the one
// `GameServer(FrameLoop& loop, MultiplayerLayer& layer, GameServer::Options options)`, which it
// keeps until exit. The GameServer connects itself to the layer's peer_connected and
// peer_disconnected. Net hands it every valid client call, with the caller's peer id first:
// handle_auth(peer, username, password, protocol, register_), handle_create_character(peer,
// name, race, cls, gender), handle_delete_character(peer, id, confirm_name),
// handle_enter_world(peer, id), handle_state(peer, pos, rot_y), handle_chat(peer, text),
// handle_party(peer, action, target) — PeerId, const std::string&, int64_t, bool, Vec3f and
// double. The GameServer answers with rpc::send(layer, peer, call) directly on the layer,
// never through Net, so neither includes the other's header.
//
// In the client role Net connects, sends the login request once the connection stands,
// turns every server-to-client call into a stored field and an event, and offers the send
// operations, which do nothing while offline. A failure, refusal or kick schedules the close
// for the end of the frame before its event is raised, so listeners still see the old
// connection and a connection they open at once is not closed by it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/events/signal.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/net/tls_options.h"
#include "shared/character_summary.h"
#include "engine/math/vec.h"

namespace talvor {

class FrameLoop;
class GameServer;

class Net {
public:
    static constexpr int CHANNEL_RELIABLE = talvor::CHANNEL_RELIABLE;
    static constexpr int CHANNEL_STATE = talvor::CHANNEL_STATE;
    static constexpr double WS_HANDSHAKE_TIMEOUT = 30.0;  // seconds
    static constexpr double ENET_CONNECT_TIMEOUT = 5.0;   // seconds

    // What Net needs of the settings; the start-up object fills it from Config.
    struct Settings {
        int port = 7777;
        bool use_websocket = false;
        std::string tls_key_path;
        // The packaged certificate (presented by a TLS server, pinned by clients); empty:
        // found among the packaged resources (see packaged_cert_path).
        std::string cert_path;
        int max_players = 256;
        // Makes the GameServer once the transport listens; empty: a GameServer with its default
        // options.
        std::function<std::unique_ptr<GameServer>(FrameLoop&, MultiplayerLayer&)> make_game_server;
        // Where log lines go, one line each without the newline; standard output and the error
        // output when left empty.
        std::function<void(const std::string&)> log_info;
        std::function<void(const std::string&)> log_error;
    };

    // Entry data of the local character, set by login_accepted and emptied by close().
    struct LoginData {
        Vec3f pos;
        double rot = 0.0;
        int64_t look = 0;
    };

    Net(FrameLoop& loop, MultiplayerLayer& layer, Settings settings);
    ~Net();
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;

    // --- connection (server role) ----------------------------------------------------------
    // Opens the listening transport, creates the GameServer and logs where clients connect.
    // Returns an empty error code on success.
    std::error_code start_server();
    // The same with a transport made by the caller (the in-memory network of tests).
    std::error_code start_server_with(std::unique_ptr<Transport> transport);

    // --- connection (client role) ----------------------------------------------------------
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

    // --- send operations (client); nothing at all happens while offline --------------------
    void create_character(const std::string& character_name, int64_t race, int64_t cls, int64_t gender);
    void delete_character(int64_t id, const std::string& confirm_name);
    void enter_world(int64_t id);
    void send_state(Vec3f pos, double rot_y);
    void send_chat(const std::string& text);
    void send_party(const std::string& action, const std::string& target = "");

    // --- events (client) --------------------------------------------------------------------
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

    // --- kept state -------------------------------------------------------------------------
    std::string account_name;
    std::vector<CharacterSummary> characters;
    std::string local_name;
    std::optional<LoginData> login_data;

    GameServer* server() { return _server.get(); }
    MultiplayerLayer& layer() { return _layer; }
    FrameLoop& loop() { return _loop; }
    const Settings& settings() const { return _settings; }

    // Where the packaged certificate is: $TALVOR_CERT_PATH, else share/talvor/certs/server.crt
    // under the install prefix, beside the binary, or in the build tree, the first that exists.
    static std::string packaged_cert_path();

private:
    struct PendingAuth {
        std::string username;
        std::string password;
        bool register_ = false;
    };

    void _connect_layer_events();
    void _on_connected();
    void _on_connection_failed();
    void _on_server_disconnected();
    bool _receive(PeerId from, int channel, std::span<const uint8_t> frame);
    void _schedule_close();
    void _log_lan_hints(int port, bool websocket, bool tls);
    void _info(const std::string& line) const;
    void _error(const std::string& line) const;
    bool _server_tls_options(std::string& key_pem, std::string& cert_pem, std::error_code& error);
    TlsClientOptions _client_tls_options(const std::string& address);

    FrameLoop& _loop;
    MultiplayerLayer& _layer;
    Settings _settings;
    std::unique_ptr<GameServer> _server;
    std::optional<PendingAuth> _pending_auth;
    std::shared_ptr<const PinnedCertificate> _pinned_cert;
    ConnectionSet _layer_events;
    bool _layer_events_connected = false;
    // Counts installed connections, so that a deferred close ends only the one it was meant for.
    uint64_t _generation = 0;
    // Guards deferred closes against a Net that is gone by the end of the frame.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace talvor
