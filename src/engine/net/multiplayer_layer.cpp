#include "engine/net/multiplayer_layer.h"

#include <openssl/rand.h>

#include <random>

#include "engine/loop/frame_loop.h"
#include "engine/net/offline_transport.h"
#include "engine/net/wire.h"

namespace talvor {

namespace {

constexpr uint32_t MAX_PEER_ID = 0x7FFFFFFF;

uint32_t random_u32() {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
        static std::random_device device;
        v = device();
    }
    return v;
}

}  // namespace

MultiplayerLayer::MultiplayerLayer(FrameLoop& loop) : _loop(loop), _transport(std::make_unique<OfflineTransport>()) {}

MultiplayerLayer::~MultiplayerLayer() {
    if (_transport) _transport->close();
}

void MultiplayerLayer::install(std::unique_ptr<Transport> transport) {
    if (_transport) {
        _transport->close();
        // The old transport may be the one whose event is running now.
        _loop.release_later(std::shared_ptr<Transport>(std::move(_transport)));
    }
    _peers.clear();
    _unique_id = 0;
    _link_up = false;
    _transport = transport ? std::move(transport) : std::make_unique<OfflineTransport>();
    if (_transport->is_offline()) {
        _status = ConnectionStatus::disconnected;
    } else if (_transport->is_server()) {
        _status = ConnectionStatus::connected;
        _unique_id = SERVER_PEER_ID;
    } else {
        _status = ConnectionStatus::connecting;
    }
    _transport->start(*this);
}

bool MultiplayerLayer::is_offline() const { return _transport->is_offline(); }

bool MultiplayerLayer::is_server() const { return _transport->is_server(); }

PeerId MultiplayerLayer::unique_id() const { return _unique_id; }

ConnectionStatus MultiplayerLayer::status() const { return _status; }

bool MultiplayerLayer::send(PeerId to, int channel, Delivery delivery, std::span<const uint8_t> frame) {
    if (_status != ConnectionStatus::connected || channel < 0 || channel >= CHANNEL_COUNT || frame.empty()) return false;
    if (_transport->is_server()) {
        if (!has_peer(to)) return false;
    } else if (to != SERVER_PEER_ID) {
        return false;
    }
    if (!_transport->send(to, channel, delivery, frame)) return false;
    ++_stats.frames_sent;
    _stats.bytes_sent += frame.size();
    return true;
}

void MultiplayerLayer::close_peer(PeerId peer) {
    if (!_transport->is_server() || !has_peer(peer)) return;
    _transport->close_peer(peer);
}

void MultiplayerLayer::close() { install_offline(); }

PeerId MultiplayerLayer::allocate_peer_id() {
    for (;;) {
        const PeerId id = static_cast<PeerId>(random_u32() & MAX_PEER_ID);
        // Ids the transport still holds for links not yet opened are checked by the transport
        // refusing duplicates; here the open peers are what matter.
        if (id >= 2 && !has_peer(id)) return id;
    }
}

void MultiplayerLayer::peer_opened(PeerId peer) {
    if (peer < 2 || has_peer(peer)) return;
    const std::vector<uint8_t> hello = wire::encode_handshake(peer);
    if (!_transport->send(peer, CHANNEL_RELIABLE, Delivery::reliable, hello)) return;
    _peers.insert(peer);
    peer_connected.emit(peer);
}

void MultiplayerLayer::peer_closed(PeerId peer) {
    if (_peers.erase(peer) == 0) return;
    peer_disconnected.emit(peer);
}

void MultiplayerLayer::link_up() { _link_up = true; }

void MultiplayerLayer::link_failed() {
    if (_status == ConnectionStatus::disconnected) return;
    _status = ConnectionStatus::disconnected;
    _unique_id = 0;
    connection_failed.emit();
}

void MultiplayerLayer::link_lost() {
    const ConnectionStatus was = _status;
    _status = ConnectionStatus::disconnected;
    _unique_id = 0;
    _link_up = false;
    // A link that drops before the handshake is a failed attempt, not a lost connection.
    if (was == ConnectionStatus::connected) server_disconnected.emit();
    else if (was == ConnectionStatus::connecting) connection_failed.emit();
}

void MultiplayerLayer::frame_received(PeerId from, int channel, std::span<const uint8_t> frame) {
    ++_stats.frames_received;
    _stats.bytes_received += frame.size();
    if (!frame.empty() && frame[0] == wire::CONTROL_KIND) {
        // Only a server sends control frames, and only the handshake, once.
        const PeerId id = _transport->is_server() ? 0 : wire::decode_handshake(frame);
        if (id == 0 || _status != ConnectionStatus::connecting) {
            count_dropped();
            return;
        }
        _unique_id = id;
        _status = ConnectionStatus::connected;
        connected_to_server.emit();
        return;
    }
    // Calls before the handshake (or from a peer the server has not opened) have no sender yet.
    const bool known = _transport->is_server() ? has_peer(from) : _status == ConnectionStatus::connected;
    if (!known || !_receiver || !_receiver(from, channel, frame)) count_dropped();
}

}  // namespace talvor
