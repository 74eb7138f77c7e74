/*
 * Brings up a listening or an outgoing connection over WebSocket or ENet, installs it in the
 * MultiplayerLayer and moves remote calls between that layer and the game. start_server and
 * connect_and_auth build a transport from the settings and the TLS files, then pass it to their
 * _with variant, which installs it. Incoming frames arrive in _receive, which picks the server
 * router or the ClientHandler by the layer's role. On a client, the credentials wait in
 * _pending_auth until the layer reports the connection, and results come back as signals.
 * _generation ties the deferred closes to the connection that stood when they were queued.
 */
#include "core/net.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "build_info.h"
#include "core/config.h"
#include "engine/io/log_sink.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/enet_transport.h"
#include "engine/net/ws_transport.h"
#include "server/game_server.h"
#include "shared/game_constants.h"
#include "shared/remote_calls.h"
#include "shared/snapshot_codec.h"

namespace talvor {

namespace {

constexpr const char* CONNECT_FAILED = "Sunucuya bağlanılamadı.";
constexpr const char* CONNECTION_LOST = "Sunucu bağlantısı koptu.";

// Reads a whole file, keeping the system's reason when it cannot.
bool read_whole_file(const std::string& path, std::string& out, std::error_code& error) {
    // Opening a stream need not set errno, so a value left by an earlier call could be reported as
    // the reason. Clearing it first lets a 0 after the failure mean "no reason given", for which
    // ENOENT stands in.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::error_code(errno != 0 ? errno : ENOENT, std::generic_category());
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) {
        error = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
        return false;
    }
    // Written only on success, so a failed read leaves the caller's string as it was. An empty
    // file counts as read and gives an empty string; refusing it is left to the PEM checks of the
    // callers.
    out = s.str();
    return true;
}

// Parses the text and throws the key away at once, since only the yes or no matters here. The BIO
// reads straight from the string's memory without copying it, so it has to be freed while pem
// still lives. Empty text yields no key and therefore false.
bool pem_has_private_key(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return false;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) return false;
    EVP_PKEY_free(key);
    return true;
}

// Follows the link that Linux keeps to the running binary, so the result does not depend on the
// working directory or on argv. A binary at /opt/t/bin/talvor gives /opt/t/bin; an unreadable link
// gives an empty string, which callers must test.
std::string exe_dir() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.parent_path().string();
}

}  // namespace

Net::Net(FrameLoop& loop, MultiplayerLayer& layer, Settings settings)
    : _loop(loop), _layer(layer), _settings(std::move(settings)) {
    // The lambda holds a bare this, which is why the destructor has to take the receiver off
    // again. Loop and layer are kept as references and must both outlive this object.
    _layer.set_receiver([this](PeerId from, int channel, std::span<const uint8_t> frame) {
        return _receive(from, channel, frame);
    });
}

Net::~Net() {
    *_alive = false;
    _layer_events.clear();
    // Has to come before the server is destroyed: the receiver reaches into both this object and
    // _server, and a frame arriving during the final save would otherwise be routed to a
    // half-destroyed GameServer.
    _layer.set_receiver(nullptr);
    _server.reset();  // saves while the layer still stands
}

// ---------------------------------------------------------------------------------------
// Logging
// ---------------------------------------------------------------------------------------

void Net::_info(const std::string& line) const {
    // A configured sink replaces standard output; the line is not written to both.
    if (_settings.log_info) {
        _settings.log_info(line);
        return;
    }
    write_stdout_line(line);
}

void Net::_error(const std::string& line) const {
    if (_settings.log_error) {
        _settings.log_error(line);
        return;
    }
    write_stderr_line(line);
}

// Collects the possible places in order of preference and returns the first that holds a regular
// file. With the binary in /opt/t/bin the first candidate is /opt/t/bin/../share/talvor/…, which
// lexically_normal shortens to /opt/t/share/talvor/… by text alone, without resolving links.
std::string Net::packaged_cert_path() {
    // Returned without checking that the file exists, so a wrong override shows up as a read
    // failure naming that path instead of a silent fall back to another certificate.
    if (const char* env = std::getenv("TALVOR_CERT_PATH"); env && *env) return env;
    const std::string rel = std::string("share/talvor/") + GameConstants::PINNED_CERT_PATH;
    std::vector<std::string> candidates;
    const std::string dir = exe_dir();
    if (!dir.empty()) {
        candidates.push_back(dir + "/../" + rel);  // installed: <prefix>/bin/talvor
        candidates.push_back(dir + "/" + rel);     // build tree: <build>/talvor
    }
    candidates.push_back(std::string(build::INSTALL_PREFIX) + "/" + rel);
    candidates.push_back(std::string(build::BINARY_DIR) + "/" + rel);
    for (const std::string& c : candidates) {
        // The overload with an error code returns false for an unreadable directory where the
        // other would throw, so the search goes on to the next candidate.
        std::error_code ec;
        if (std::filesystem::is_regular_file(c, ec)) return std::filesystem::path(c).lexically_normal().string();
    }
    // The last two candidates are added unconditionally, so front() is valid even when exe_dir()
    // came back empty.
    return std::filesystem::path(candidates.front()).lexically_normal().string();
}

// ---------------------------------------------------------------------------------------
// Server role
// ---------------------------------------------------------------------------------------

bool Net::_server_tls_options(std::string& key_pem, std::string& cert_pem, std::error_code& error) {
    // Two failures share one branch. An unreadable file has already put its reason in error; a
    // readable file without a private key has none, so the comma expression stores
    // invalid_argument and then yields true to enter the branch.
    if (!read_whole_file(_settings.tls_key_path, key_pem, error) ||
        (!pem_has_private_key(key_pem) && (error = std::make_error_code(std::errc::invalid_argument), true))) {
        _error(fmt::format("TLS anahtarı okunamadı ({}): {}", _settings.tls_key_path, error.message()));
        return false;
    }
    const std::string cert_path = _settings.cert_path.empty() ? packaged_cert_path() : _settings.cert_path;
    std::error_code cert_error;
    if (!read_whole_file(cert_path, cert_pem, cert_error) || !PinnedCertificate::from_pem(cert_pem)) {
        _error(fmt::format("Sertifika bulunamadı: {}", cert_path));
        // cert_error is still empty when the file was read but did not parse. A code has to be
        // filled in then, because start_server returns error as its own result and an empty one
        // means success.
        error = cert_error ? cert_error : std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    return true;
}

// Builds the transport, installs it through start_server_with and only then logs, so the
// "listening" line never appears for a start that failed. TLS is looked at for WebSocket alone;
// with ENet the key path is ignored.
std::error_code Net::start_server() {
    std::string label = "ENet/UDP";
    std::unique_ptr<Transport> transport;
    std::error_code error;
    bool tls = false;
    if (_settings.use_websocket) {
        WsServerOptions options;
        options.port = _settings.port;
        // The key path is the switch for TLS: empty means plain ws, set means wss, and then a bad
        // key or certificate stops the start instead of falling back to ws.
        if (!_settings.tls_key_path.empty()) {
            TlsServerOptions t;
            if (!_server_tls_options(t.key_pem, t.certificate_pem, error)) return error;
            options.tls = std::move(t);
            tls = true;
        }
        transport = make_ws_server(_loop, options, error);
        label = tls ? "WebSocket + TLS (wss)" : "WebSocket (ws, şifresiz)";
    } else {
        EnetServerOptions options;
        options.port = _settings.port;
        // The clamp comes before the cast because a negative limit would turn into a huge size_t.
        // Settings of 0 or -5 both give one peer.
        options.max_peers = static_cast<size_t>(std::max(1, _settings.max_players));
        transport = make_enet_server(_loop, options, error);
    }
    if (!transport) {
        // A factory may return null without naming a reason; returning the empty code as it is
        // would tell the caller that the server runs.
        if (!error) error = std::make_error_code(std::errc::io_error);
        _error(fmt::format("Sunucu başlatılamadı (port {}): {}", _settings.port, error.message()));
        return error;
    }
    // Asked while the transport is still owned here, since the next step moves it into the layer.
    // An answer of 0 falls back to the configured port.
    int port = _settings.use_websocket ? ws_local_port(*transport) : enet_local_port(*transport);
    if (port == 0) port = _settings.port;
    if (std::error_code ec = start_server_with(std::move(transport))) return ec;
    _info(fmt::format("[Sunucu] {} portunda dinleniyor ({}, protokol v{})", port, label, GameConstants::PROTOCOL_VERSION));
    _log_lan_hints(port, _settings.use_websocket, tls);
    return {};
}

std::error_code Net::start_server_with(std::unique_ptr<Transport> transport) {
    // A null or client-side transport is refused before the layer is touched, so whatever was
    // installed stays.
    if (!transport || !transport->is_server()) return std::make_error_code(std::errc::invalid_argument);
    _layer.install(std::move(transport));
    ++_generation;
    // Runs after install so that the GameServer is built on a layer that already has its
    // transport. The factory may return null; _receive then accepts valid calls and drops them.
    if (_settings.make_game_server) _server = _settings.make_game_server(_loop, _layer);
    else _server = std::make_unique<GameServer>(_loop, _layer, GameServer::Options::from_environment());
    return {};
}

// Lists the IPv4 addresses that players on the same local network can type in. It is a convenience
// only, so a failing getifaddrs ends it without an error.
void Net::_log_lan_hints(int port, bool websocket, bool tls) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before its
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
        const std::string a = text;
        // rfind with position 0 tests for a prefix. The trailing dot matters: "10." matches 10.x
        // but not 100.x. Loopback and the 172.x ranges are passed over.
        if (a.rfind("192.168.", 0) != 0 && a.rfind("10.", 0) != 0) continue;
        const std::string where = websocket ? fmt::format("{}://{}:{}", tls ? "wss" : "ws", a, port)
                                            : fmt::format("{}:{}", a, port);
        _info(fmt::format("[Sunucu] Yerel ağdan bağlanmak için adres: {}", where));
    }
    freeifaddrs(list);
}

// ---------------------------------------------------------------------------------------
// Client role
// ---------------------------------------------------------------------------------------

TlsClientOptions Net::_client_tls_options(const std::string& address) {
    TlsClientOptions o;
    if (!Config::uses_pinned_cert(address)) {
        o.mode = address.rfind("wss://", 0) == 0 ? TlsClientOptions::Mode::system : TlsClientOptions::Mode::none;
        return o;
    }
    // The certificate is loaded once and kept for later connections. A failed load leaves the
    // pointer null, so the next attempt reads the file again.
    if (!_pinned_cert) {
        std::string pem;
        std::error_code ec;
        const std::string path = _settings.cert_path.empty() ? packaged_cert_path() : _settings.cert_path;
        if (read_whole_file(path, pem, ec)) _pinned_cert = PinnedCertificate::from_pem(pem);
    }
    // Without the certificate nothing is trusted, so the attempt fails its TLS check.
    o.mode = TlsClientOptions::Mode::pinned;
    o.pinned = _pinned_cert;
    o.expected_name = GameConstants::PINNED_CERT_NAME;
    return o;
}

std::error_code Net::connect_and_auth(const std::string& address, int port, const std::string& username,
                                      const std::string& password, bool register_) {
    // Ends the old connection before the new transport is made, so the client is offline even when
    // making it fails. An empty code returned from here means only that the attempt has begun.
    close();
    std::error_code error;
    std::unique_ptr<Transport> transport;
    if (Config::is_websocket_url(address)) {
        WsClientOptions options;
        // The URL brings its own port, so the port argument is used by the ENet branch alone.
        options.url = address;
        options.handshake_timeout = WS_HANDSHAKE_TIMEOUT;
        options.tls = _client_tls_options(address);
        transport = make_ws_client(_loop, options, error);
    } else {
        transport = make_enet_client(_loop, address, port, ENET_CONNECT_TIMEOUT, error);
    }
    if (!transport) return error ? error : std::make_error_code(std::errc::invalid_argument);
    return connect_and_auth_with(std::move(transport), username, password, register_);
}

std::error_code Net::connect_and_auth_with(std::unique_ptr<Transport> transport, const std::string& username,
                                           const std::string& password, bool register_) {
    // Tested before close(), so a wrong transport costs the caller neither the present connection
    // nor its login data.
    if (!transport || transport->is_server()) return std::make_error_code(std::errc::invalid_argument);
    close();
    // Must follow close(), which clears _pending_auth, and precede the connected event, which
    // consumes it.
    _pending_auth = PendingAuth{username, password, register_};
    _layer.install(std::move(transport));
    ++_generation;
    _connect_layer_events();
    return {};
}

// Subscribes once for the life of this object, since the layer's signals outlast the single
// connections; subscribing on each connect would run every handler several times. A Net that only
// serves never gets here.
void Net::_connect_layer_events() {
    if (_layer_events_connected) return;
    _layer_events_connected = true;
    _layer_events += _layer.connected_to_server.connect([this] { _on_connected(); });
    _layer_events += _layer.connection_failed.connect([this] { _on_connection_failed(); });
    _layer_events += _layer.server_disconnected.connect([this] { _on_server_disconnected(); });
}

// Drops what belongs to one connection: login_data and waiting credentials. account_name,
// characters and local_name keep their last values. The generation goes up even when the layer is
// already offline, which cancels closes still queued.
void Net::close() {
    if (!_layer.is_offline()) _layer.close();
    ++_generation;
    login_data.reset();
    _pending_auth.reset();
}

// An attempt that is still under way counts as not online, so the send operations stay silent
// until the connection stands.
bool Net::is_online() const { return !_layer.is_offline() && _layer.status() == ConnectionStatus::connected; }

void Net::_schedule_close() {
    // Only the connection standing now: one that a listener opens at once survives.
    _loop.defer([alive = std::weak_ptr<bool>(_alive), this, generation = _generation] {
        // The weak pointer is tested first, because reading _generation goes through this.
        // Example: a close queued at generation 4 whose listener calls connect_and_auth finds 7,
        // after two close() calls and one install, and does nothing. Of two closes queued at 4,
        // the first raises it to 5 and the second is dropped.
        if (alive.expired() || generation != _generation) return;
        close();
    });
}

void Net::_on_connected() {
    if (!_pending_auth) return;
    // The credentials are moved out and the slot emptied before sending, so they go out once per
    // attempt and are not kept afterwards.
    const PendingAuth auth = std::move(*_pending_auth);
    _pending_auth.reset();
    rpc::send(_layer, SERVER_PEER_ID,
              rpc::RequestAuth{auth.username, auth.password, GameConstants::PROTOCOL_VERSION, auth.register_});
}

void Net::_on_connection_failed() {
    // Queued before the signal so that it captures the generation of the failed connection. The
    // other way round, a listener that reconnects at once would have its new connection closed.
    _schedule_close();
    login_failed.emit(CONNECT_FAILED);
}

void Net::_on_server_disconnected() {
    _schedule_close();
    disconnected.emit(CONNECTION_LOST);
}

// ---------------------------------------------------------------------------------------
// Send operations
// ---------------------------------------------------------------------------------------

void Net::create_character(const std::string& character_name, int64_t race, int64_t cls, int64_t gender) {
    // A call made while offline is lost, not queued, so the caller has to repeat it. The test
    // covers the connection only, not whether a login was accepted.
    if (is_online()) rpc::send(_layer, SERVER_PEER_ID, rpc::RequestCreateCharacter{character_name, race, cls, gender});
}

void Net::delete_character(int64_t id, const std::string& confirm_name) {
    if (is_online()) rpc::send(_layer, SERVER_PEER_ID, rpc::RequestDeleteCharacter{id, confirm_name});
}

void Net::enter_world(int64_t id) {
    if (is_online()) rpc::send(_layer, SERVER_PEER_ID, rpc::RequestEnterWorld{id});
}

void Net::send_state(Vec3f pos, double rot_y) {
    if (is_online()) rpc::send(_layer, SERVER_PEER_ID, rpc::SubmitState{pos, rot_y});
}

void Net::send_chat(const std::string& text) {
    if (is_online()) rpc::send(_layer, SERVER_PEER_ID, rpc::SubmitChat{text});
}

void Net::send_party(const std::string& action, const std::string& target) {
    if (is_online()) rpc::send(_layer, SERVER_PEER_ID, rpc::RequestParty{action, target});
}

// ---------------------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------------------

namespace {

// Server-to-client calls on a client: store first, then raise the event.
struct ClientHandler {
    Net& net;
    // Passed in as a function because this struct stands outside Net and cannot call its private
    // _schedule_close.
    std::function<void()> schedule_close;

    void operator()(PeerId, const rpc::AuthResult& c) {
        if (!c.ok) {
            // On a refusal the stored account name and character list stay untouched; only the
            // close and the signal follow.
            schedule_close();
            net.login_failed.emit(c.message);
            return;
        }
        net.account_name = c.account;
        // Stored before the signal, so a listener that reads net.characters instead of the
        // argument sees the same list.
        net.characters = c.character_list;
        net.auth_succeeded.emit(c.account, c.character_list);
    }
    void operator()(PeerId, const rpc::CharactersUpdated& c) {
        net.characters = c.character_list;
        net.characters_changed.emit(c.character_list, c.message);
    }
    void operator()(PeerId, const rpc::LoginAccepted& c) {
        net.local_name = c.player_name;
        // login_succeeded carries no arguments, so its listeners take the starting position and
        // look from here; it has to be filled first.
        net.login_data = Net::LoginData{c.pos, c.rot_y, c.look};
        net.login_succeeded.emit();
    }
    void operator()(PeerId, const rpc::LoginRejected& c) {
        // A refusal at this stage is raised as disconnected with the server's reason, whereas a
        // refused AuthResult is raised as login_failed. Listeners need both to catch every
        // refusal.
        schedule_close();
        net.disconnected.emit(c.reason);
    }
    void operator()(PeerId, const rpc::SpawnPlayer& c) { net.player_spawned.emit(c.id, c.player_name, c.pos, c.rot_y, c.look); }
    void operator()(PeerId, const rpc::DespawnPlayer& c) { net.player_despawned.emit(c.id); }
    void operator()(PeerId, const rpc::ReceiveSnapshot& c) {
        // The signal passes references into this local, so a listener that needs the vectors later
        // has to copy them.
        const SnapshotCodec::Decoded d = SnapshotCodec::decode(c.data);
        net.snapshot_received.emit(d.ids, d.positions, d.rotations);
    }
    void operator()(PeerId, const rpc::CorrectPosition& c) { net.position_corrected.emit(c.pos); }
    void operator()(PeerId, const rpc::ReceiveOnlineCount& c) { net.online_count_changed.emit(c.count); }
    void operator()(PeerId, const rpc::ReceiveLayer& c) { net.layer_changed.emit(c.layer, c.population); }
    void operator()(PeerId, const rpc::ReceiveParty& c) { net.party_changed.emit(c.leader_name, c.members); }
    void operator()(PeerId, const rpc::ReceivePartyInvite& c) { net.party_invited.emit(c.from_name); }
    void operator()(PeerId, const rpc::ReceiveChat& c) { net.chat_received.emit(c.from_name, c.text); }
    // Client-to-server calls never get here (dispatch refuses them at a client).
    template <class Other>
    void operator()(PeerId, const Other&) {}
};

// Lets dispatch decode and check a frame as usual while the call itself has no effect.
struct Ignore {
    template <class Call>
    void operator()(PeerId, const Call&) {}
};

}  // namespace

// Returns whether the frame decoded into a call allowed in this direction; the third argument of
// dispatch says which side is receiving. The handlers are built anew for each frame and hold no
// state of their own, only references to the server or to this object.
bool Net::_receive(PeerId from, int, std::span<const uint8_t> frame) {
    if (_layer.is_server()) {
        if (!_server) return rpc::dispatch(frame, from, true, Ignore{}) == rpc::DecodeError::none;
        rpc::ServerRouter<GameServer> router{*_server};
        return rpc::dispatch(frame, from, true, router) == rpc::DecodeError::none;
    }
    ClientHandler handler{*this, [this] { _schedule_close(); }};
    return rpc::dispatch(frame, from, false, handler) == rpc::DecodeError::none;
}

}  // namespace talvor
