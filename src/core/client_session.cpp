#include "core/client_session.h"

#include "core/config.h"
#include "core/packaged_cert.h"
#include "engine/io/files.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/enet_transport.h"
#include "engine/net/ws_transport.h"
#include "shared/game_constants.h"
#include "shared/remote_calls.h"
#include "shared/snapshot_codec.h"

namespace talvor {

namespace {

constexpr const char* CONNECT_FAILED = "Sunucuya bağlanılamadı.";

}  // namespace

// Server-to-client calls: store first, then raise the event.
struct ClientSession::Receiver {
    ClientSession& s;

    void operator()(PeerId, const rpc::AuthResult& c) {
        if (!c.ok) {
            s._refused_generation = s._generation;
            s._schedule_close();
            s.login_failed.emit(c.message);
            return;
        }
        s.account_name = c.account;
        s.characters = c.character_list;
        s.auth_succeeded.emit(c.account, c.character_list);
    }
    void operator()(PeerId, const rpc::CharactersUpdated& c) {
        s.characters = c.character_list;
        s.characters_changed.emit(c.character_list, c.message);
    }
    void operator()(PeerId, const rpc::LoginAccepted& c) {
        s.local_name = c.player_name;
        s.login_data = LoginData{c.pos, c.rot_y, c.look};
        s.login_succeeded.emit();
    }
    void operator()(PeerId, const rpc::LoginRejected& c) {
        s._schedule_close();
        s.disconnected.emit(c.reason);
    }
    void operator()(PeerId, const rpc::SpawnPlayer& c) { s.player_spawned.emit(c.id, c.player_name, c.pos, c.rot_y, c.look); }
    void operator()(PeerId, const rpc::DespawnPlayer& c) { s.player_despawned.emit(c.id); }
    void operator()(PeerId, const rpc::ReceiveSnapshot& c) {
        const SnapshotCodec::Decoded d = SnapshotCodec::decode(c.data);
        s.snapshot_received.emit(d.ids, d.positions, d.rotations);
    }
    void operator()(PeerId, const rpc::CorrectPosition& c) { s.position_corrected.emit(c.pos); }
    void operator()(PeerId, const rpc::ReceiveOnlineCount& c) { s.online_count_changed.emit(c.count); }
    void operator()(PeerId, const rpc::ReceiveLayer& c) { s.layer_changed.emit(c.layer, c.population); }
    void operator()(PeerId, const rpc::ReceiveParty& c) { s.party_changed.emit(c.leader_name, c.members); }
    void operator()(PeerId, const rpc::ReceivePartyInvite& c) { s.party_invited.emit(c.from_name); }
    void operator()(PeerId, const rpc::ReceiveChat& c) { s.chat_received.emit(c.from_name, c.text); }
    // Client-to-server calls never get here (dispatch refuses them at a client).
    template <class Other>
    void operator()(PeerId, const Other&) {}
};

ClientSession::ClientSession(FrameLoop& loop, MultiplayerLayer& layer) : ClientSession(loop, layer, Settings{}) {}

ClientSession::ClientSession(FrameLoop& loop, MultiplayerLayer& layer, Settings settings)
    : _loop(loop), _layer(layer), _settings(std::move(settings)) {
    _layer.set_receiver([this](PeerId from, int, std::span<const uint8_t> frame) { return _receive(from, frame); });
}

ClientSession::~ClientSession() {
    *_alive = false;
    _layer_events.clear();
    _layer.set_receiver(nullptr);
}

// ---------------------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------------------

TlsClientOptions ClientSession::_tls_options(const std::string& address) {
    TlsClientOptions o;
    if (!Config::uses_pinned_cert(address)) {
        o.mode = address.starts_with("wss://") ? TlsClientOptions::Mode::system : TlsClientOptions::Mode::none;
        return o;
    }
    if (!_pinned_cert) {
        const std::string path = _settings.cert_path.empty() ? packaged_cert_path(_settings.env) : _settings.cert_path;
        if (std::optional<std::string> pem = io::read_file(path)) _pinned_cert = PinnedCertificate::from_pem(*pem);
    }
    // Without the certificate nothing is trusted, so the attempt fails its TLS check.
    o.mode = TlsClientOptions::Mode::pinned;
    o.pinned = _pinned_cert;
    o.expected_name = GameConstants::PINNED_CERT_NAME;
    return o;
}

std::error_code ClientSession::connect_and_auth(const std::string& address, int port, const std::string& username,
                                                const std::string& password, bool register_) {
    close();
    std::error_code error;
    std::unique_ptr<Transport> transport;
    if (Config::is_websocket_url(address)) {
        WsClientOptions options;
        options.url = address;
        options.handshake_timeout = WS_HANDSHAKE_TIMEOUT;
        options.tls = _tls_options(address);
        transport = make_ws_client(_loop, options, error);
    } else {
        transport = make_enet_client(_loop, address, port, ENET_CONNECT_TIMEOUT, error);
    }
    if (!transport) return error ? error : std::make_error_code(std::errc::invalid_argument);
    return connect_and_auth_with(std::move(transport), username, password, register_);
}

std::error_code ClientSession::connect_and_auth_with(std::unique_ptr<Transport> transport, const std::string& username,
                                                     const std::string& password, bool register_) {
    if (!transport || transport->is_server()) return std::make_error_code(std::errc::invalid_argument);
    close();
    _pending_auth = PendingAuth{username, password, register_};
    _layer.install(std::move(transport));
    ++_generation;
    _connect_layer_events();
    return {};
}

void ClientSession::_connect_layer_events() {
    if (_layer_events_connected) return;
    _layer_events_connected = true;
    _layer_events += _layer.connected_to_server.connect([this] { _on_connected(); });
    _layer_events += _layer.connection_failed.connect([this] { _on_connection_failed(); });
    _layer_events += _layer.server_disconnected.connect([this] { _on_server_disconnected(); });
}

void ClientSession::close() {
    if (!_layer.is_offline()) _layer.close();
    ++_generation;
    login_data.reset();
    _pending_auth.reset();
}

bool ClientSession::is_online() const {
    return !_layer.is_offline() && _layer.status() == ConnectionStatus::connected;
}

bool ClientSession::retry_auth(const std::string& username, const std::string& password, bool register_) {
    if (_refused_generation != _generation || !is_online()) return false;
    ++_generation;  // the close scheduled for the refusal no longer applies
    _refused_generation = 0;
    return rpc::send(_layer, SERVER_PEER_ID,
                     rpc::RequestAuth{username, password, GameConstants::PROTOCOL_VERSION, register_});
}

void ClientSession::_schedule_close() {
    // Only the connection standing now: one that a listener opens at once survives.
    _loop.defer([alive = std::weak_ptr<bool>(_alive), this, generation = _generation] {
        if (alive.expired() || generation != _generation) return;
        close();
    });
}

void ClientSession::_on_connected() {
    if (!_pending_auth) return;
    const PendingAuth auth = std::move(*_pending_auth);
    _pending_auth.reset();
    rpc::send(_layer, SERVER_PEER_ID,
              rpc::RequestAuth{auth.username, auth.password, GameConstants::PROTOCOL_VERSION, auth.register_});
}

void ClientSession::_on_connection_failed() {
    _schedule_close();
    login_failed.emit(CONNECT_FAILED);
}

void ClientSession::_on_server_disconnected() {
    _schedule_close();
    disconnected.emit(CONNECTION_LOST);
}

bool ClientSession::_receive(PeerId from, std::span<const uint8_t> frame) {
    Receiver receiver{*this};
    return rpc::dispatch(frame, from, false, receiver) == rpc::DecodeError::none;
}

// ---------------------------------------------------------------------------------------
// Send operations
// ---------------------------------------------------------------------------------------

void ClientSession::create_character(const std::string& character_name, int64_t race, int64_t cls, int64_t gender) {
    if (is_online()) rpc::send(_layer, SERVER_PEER_ID, rpc::RequestCreateCharacter{character_name, race, cls, gender});
}

void ClientSession::delete_character(int64_t id, const std::string& confirm_name) {
    if (is_online()) rpc::send(_layer, SERVER_PEER_ID, rpc::RequestDeleteCharacter{id, confirm_name});
}

void ClientSession::enter_world(int64_t id) {
    if (is_online()) rpc::send(_layer, SERVER_PEER_ID, rpc::RequestEnterWorld{id});
}

void ClientSession::send_state(Vec3f pos, double rot_y) {
    if (is_online()) rpc::send(_layer, SERVER_PEER_ID, rpc::SubmitState{pos, rot_y});
}

void ClientSession::send_chat(const std::string& text) {
    if (is_online()) rpc::send(_layer, SERVER_PEER_ID, rpc::SubmitChat{text});
}

void ClientSession::send_party(const std::string& action, const std::string& target) {
    if (is_online()) rpc::send(_layer, SERVER_PEER_ID, rpc::RequestParty{action, target});
}

}  // namespace talvor
