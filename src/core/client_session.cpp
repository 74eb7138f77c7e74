/*
 * Carries one player's connection from the login attempt into the world and on through handoffs to
 * another server process. Credentials or a ticket are held back until the layer reports a
 * connection, then sent once; incoming frames go through _receive() to Receiver, which updates the
 * session's fields and emits the signals that the screens listen to. While _handoff is set,
 * refusals and connection losses take a different path, ending in disconnected. Each change of
 * connection raises _generation, and deferred closes and timers compare it to learn whether they
 * still concern the current one.
 */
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

// Server-to-client calls: store first, then raise the event.
struct ClientSession::Receiver {
    ClientSession& s;

    void operator()(PeerId, const rpc::AuthResult& c) {
        // No auth_succeeded during a handoff: ScreenFlow would answer it with the character
        // selection screen. A refusal ends in disconnected, not login_failed, which takes the
        // player back to the login screen.
        if (s._handoff) {
            if (!c.ok) {
                s._fail_handoff(c.message);
                return;
            }
            // Admitted with the ticket: the world follows on this connection, with no lobby.
            s.account_name = c.account;
            s.characters = c.character_list;
            return;
        }
        if (!c.ok) {
            // Recorded before login_failed goes out, so that a listener can call retry_auth()
            // straight from its handler while the close is still only scheduled.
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
        // Not a lobby: nobody may choose a character now.
        if (!s._handoff) s.characters_changed.emit(c.character_list, c.message);
    }
    void operator()(PeerId, const rpc::LoginAccepted& c) {
        // Clearing _handoff marks the move as complete: its timeout then does nothing, and a later
        // loss of connection is handled as an ordinary one.
        if (s._handoff) {
            s._handoff.reset();
            ++s._handoffs_followed;
        }
        // Set before the event, since the world screen is made and started inside its handling and
        // may read these. login_data also marks that the player is in the world, which
        // _on_handoff() requires.
        s.local_name = c.player_name;
        s.login_data = LoginData{c.pos, c.rot_y, c.look};
        s.login_succeeded.emit();
    }
    void operator()(PeerId, const rpc::LoginRejected& c) {
        if (s._handoff) {
            s._fail_handoff(c.reason);
            return;
        }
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
    void operator()(PeerId, const rpc::ReceiveHandoff& c) { s._on_handoff(c.address, c.ticket); }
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
    // The layer outlives the session and its callbacks capture this, so both the signals and the
    // receiver must be detached here. Loop callbacks are not cancelled; they notice the expired
    // weak pointer to _alive instead.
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
    // Loaded on first need and then kept. A read that fails leaves _pinned_cert empty, so the next
    // attempt tries the file again.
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

std::unique_ptr<Transport> ClientSession::_open_transport(const std::string& address, int port, std::error_code& error) {
    // A supplied make_transport replaces both real transports and is not given error, so
    // connect_and_auth() falls back to invalid_argument when it returns null.
    if (_settings.make_transport) return _settings.make_transport(address, port);
    if (Config::is_websocket_url(address)) {
        WsClientOptions options;
        options.url = address;
        options.handshake_timeout = WS_HANDSHAKE_TIMEOUT;
        options.tls = _tls_options(address);
        return make_ws_client(_loop, options, error);
    }
    return make_enet_client(_loop, address, port, ENET_CONNECT_TIMEOUT, error);
}

// The returned code covers only the opening of the transport. A connection that fails later, or
// refused credentials, is reported through login_failed.
std::error_code ClientSession::connect_and_auth(const std::string& address, int port, const std::string& username,
                                                const std::string& password, bool register_) {
    close();
    std::error_code error;
    std::unique_ptr<Transport> transport = _open_transport(address, port, error);
    if (!transport) return error ? error : std::make_error_code(std::errc::invalid_argument);
    return connect_and_auth_with(std::move(transport), username, password, register_);
}

std::error_code ClientSession::connect_and_auth_with(std::unique_ptr<Transport> transport, const std::string& username,
                                                     const std::string& password, bool register_) {
    if (!transport || transport->is_server()) return std::make_error_code(std::errc::invalid_argument);
    close();
    // Set after close(), which would erase it, and before the install, so that _on_connected()
    // finds it.
    _pending_auth = PendingAuth{username, password, register_};
    _install(std::move(transport));
    return {};
}

void ClientSession::_install(std::unique_ptr<Transport> transport) {
    // The old connection, if any, ends here without an event.
    _layer.install(std::move(transport));
    ++_generation;
    _connect_layer_events();
}

void ClientSession::_connect_layer_events() {
    // The subscriptions last across installs; connecting them again would run each handler twice
    // per event.
    if (_layer_events_connected) return;
    _layer_events_connected = true;
    _layer_events += _layer.connected_to_server.connect([this] { _on_connected(); });
    _layer_events += _layer.connection_failed.connect([this] { _on_connection_failed(); });
    _layer_events += _layer.server_disconnected.connect([this] { _on_server_disconnected(); });
}

// Emits none of the session's own signals, so callers that need one raise it themselves. The
// generation rises even when already offline, which makes a pending close lapse; account_name,
// characters and local_name keep their last values.
void ClientSession::close() {
    if (!_layer.is_offline()) _layer.close();
    ++_generation;
    login_data.reset();
    _pending_auth.reset();
    _pending_ticket.reset();
    _handoff.reset();
}

bool ClientSession::is_online() const {
    return !_layer.is_offline() && _layer.status() == ConnectionStatus::connected;
}

// Lets a refused player try again on the open connection. With _generation at 4, a refusal stores
// 4 and schedules a close for 4; a retry raises it to 5, so that close does nothing. If the close
// runs first, it raises the generation itself and the retry returns false, as does a second retry
// with no new refusal in between.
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
    if (_pending_ticket) {
        // The ticket stands in for the login: the first call on the new connection.
        const std::string ticket = std::move(*_pending_ticket);
        _pending_ticket.reset();
        rpc::send(_layer, SERVER_PEER_ID, rpc::RequestTicketEntry{ticket, GameConstants::PROTOCOL_VERSION});
        return;
    }
    if (!_pending_auth) return;
    const PendingAuth auth = std::move(*_pending_auth);
    _pending_auth.reset();
    rpc::send(_layer, SERVER_PEER_ID,
              rpc::RequestAuth{auth.username, auth.password, GameConstants::PROTOCOL_VERSION, auth.register_});
}

void ClientSession::_on_connection_failed() {
    if (_handoff) {
        _fail_handoff(CONNECT_FAILED);
        return;
    }
    _schedule_close();
    login_failed.emit(CONNECT_FAILED);
}

void ClientSession::_on_server_disconnected() {
    if (_handoff) {
        _fail_handoff(CONNECTION_LOST);
        return;
    }
    _schedule_close();
    disconnected.emit(CONNECTION_LOST);
}

// ---------------------------------------------------------------------------------------
// Handoff
// ---------------------------------------------------------------------------------------

namespace {

// The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 there and count as a
// control character, whereas as 195 it passes. Spaces are refused as well.
bool printable(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == 0x7F) return false;
    }
    return true;
}

}  // namespace

bool ClientSession::usable_handoff_address(std::string_view address) {
    if (address.empty() || address.size() > HANDOFF_TEXT_MAX || !printable(address)) return false;
    if (Config::is_websocket_url(address)) return parse_ws_url(std::string(address)).has_value();
    // ENet: an IPv4 literal or a name, and a port; nothing that a URL or a second port could hide in.
    const size_t colon = address.find(':');
    // The first colon splits the text, so it must have something before it. Any second colon lands
    // in the port and fails the digit test, which also rules out IPv6 literals.
    if (colon == 0 || colon == std::string_view::npos) return false;
    const std::string_view host = address.substr(0, colon), port = address.substr(colon + 1);
    if (host.find_first_of("/@?#[]") != std::string_view::npos) return false;
    // Five digits keep value within 99999, so the sum cannot overflow an int; 70000 gets through
    // the loop and is refused by the range test.
    if (port.empty() || port.size() > 5) return false;
    int value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

bool ClientSession::usable_handoff_ticket(std::string_view ticket) {
    return !ticket.empty() && ticket.size() <= HANDOFF_TEXT_MAX && printable(ticket);
}

void ClientSession::_on_handoff(const std::string& address, const std::string& ticket) {
    // Followed only from the world, one at a time, and only to somewhere that can be dialled.
    if (!login_data || _handoff || !is_online() || !usable_handoff_address(address) ||
        !usable_handoff_ticket(ticket)) {
        // A dropped offer is only counted; the current connection and world go on untouched.
        ++_handoffs_dropped;
        return;
    }
    const Config::HostPort target = Config::split_address(address, 0);
    std::error_code error;
    std::unique_ptr<Transport> transport = _open_transport(target.host, target.port, error);
    // From here the session is in handoff, so failures go through _fail_handoff(). With login_data
    // gone, a further offer is dropped until the next login succeeds.
    _handoff = Handoff{address, ticket};
    login_data.reset();
    _pending_auth.reset();
    if (!transport) {
        // The old connection is given up either way: the server has ended that session.
        _layer.install_offline();
        ++_generation;
        _fail_handoff(CONNECT_FAILED);
        return;
    }
    _pending_ticket = ticket;
    _install(std::move(transport));
    // Limits the whole move, not just the dialling: it takes effect unless LoginAccepted has
    // cleared _handoff or the connection has changed in the meantime.
    _loop.after(HANDOFF_TIMEOUT, [alive = std::weak_ptr<bool>(_alive), this, generation = _generation] {
        if (alive.expired() || generation != _generation || !_handoff) return;
        _fail_handoff(CONNECT_FAILED);
    });
    handoff_started.emit();
}

// Shared end of a handoff that fails through a refused ticket, a rejected entry, a failed or lost
// connection or the timeout. State is cleared before the event, so a listener may start a new
// login at once.
void ClientSession::_fail_handoff(const std::string& reason) {
    _handoff.reset();
    _pending_ticket.reset();
    ++_handoffs_failed;
    _schedule_close();
    disconnected.emit(reason);
}

bool ClientSession::_receive(PeerId from, std::span<const uint8_t> frame) {
    Receiver receiver{*this};
    return rpc::dispatch(frame, from, false, receiver) == rpc::DecodeError::none;
}

// ---------------------------------------------------------------------------------------
// Send operations
// ---------------------------------------------------------------------------------------

void ClientSession::create_character(const std::string& character_name, int64_t race, int64_t cls, int64_t gender) {
    // Like the other requests below, this is silently dropped when not connected and changes no
    // local state; any result comes back as a call to Receiver.
    if (is_online()) rpc::send(_layer, SERVER_PEER_ID, rpc::RequestCreateCharacter{character_name, race, cls, gender});
}

void ClientSession::delete_character(int64_t id, const std::string& confirm_name) {
    // confirm_name is passed on as given; nothing compares it with the character here.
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
