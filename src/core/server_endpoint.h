// ServerEndpoint: the server role's front end. It chooses and opens the listening transport
// (ENet, or WebSocket with TLS when a key is given), installs it in the multiplayer layer, makes
// the one GameServer and routes every valid client call to it through rpc::ServerRouter (the
// handler list lives there). It writes where clients connect, with hints for the local network.
// The GameServer answers through the layer itself, so the two never include each other.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "engine/io/environment.h"
#include "engine/io/log_sink.h"
#include "engine/net/multiplayer_layer.h"

namespace talvor {

class AdminServer;
class FrameLoop;
class GameServer;

class ServerEndpoint {
public:
    // Network threads of the listening transport when TLV_NET_THREADS does not say otherwise:
    // half the cores, at least 1 and at most 8 (on two cores the game thread needs the other).
    static int default_network_threads();
    static constexpr int MAX_NETWORK_THREADS = 64;

    // What the endpoint needs of the settings; the start-up object fills it from Config.
    struct Settings {
        int port = 7777;
        bool use_websocket = false;
        std::string tls_key_path;
        // The certificate a TLS server presents; empty: the packaged one (packaged_cert.h).
        std::string cert_path;
        int max_players = 256;
        // The operators' endpoint (admin_server.h): none unless a port is given. The token
        // comes from TLV_ADMIN_TOKEN in `env`.
        int admin_port = 0;
        std::string admin_address = "127.0.0.1";
        bool refuse_plain_logins = false;
        // Makes the GameServer once the transport listens; empty: a GameServer with the options
        // of the environment.
        std::function<std::unique_ptr<GameServer>(FrameLoop&, MultiplayerLayer&)> make_game_server;
        LogSink log = LogSink::standard();
        // Where TALVOR_CERT_PATH and the default GameServer's settings are looked up.
        io::EnvLookup env = io::process_env;
    };

    ServerEndpoint(FrameLoop& loop, MultiplayerLayer& layer, Settings settings);
    ~ServerEndpoint();
    ServerEndpoint(const ServerEndpoint&) = delete;
    ServerEndpoint& operator=(const ServerEndpoint&) = delete;

    // Opens the listening transport, creates the GameServer and logs where clients connect.
    // Returns an empty error code on success; on failure the reason has been logged.
    std::error_code start_server();
    // The same with a transport made by the caller (the in-memory network of tests).
    std::error_code start_server_with(std::unique_ptr<Transport> transport);

    GameServer* server() { return _server.get(); }
    // The operators' endpoint; null unless an admin port was given.
    AdminServer* admin() { return _admin.get(); }
    MultiplayerLayer& layer() { return _layer; }

private:
    int _network_threads() const;
    bool _tls_files(std::string& key_pem, std::string& cert_pem, std::error_code& error);
    void _log_lan_hints(int port, bool websocket, bool tls);

    FrameLoop& _loop;
    MultiplayerLayer& _layer;
    Settings _settings;
    std::unique_ptr<GameServer> _server;
    // This process's address on loopback once listening: the public address unless
    // TLV_PUBLIC_URL names another.
    std::string _loopback_url;
    std::unique_ptr<AdminServer> _admin;  // reads only the server's figures board
};

}  // namespace talvor
