#include "engine/net/multiplayer_layer.h"

#ifndef __EMSCRIPTEN__
#include <openssl/rand.h>
#endif

#include <random>

#include "engine/loop/frame_loop.h"
#include "engine/net/offline_transport.h"
#include "engine/net/wire.h"

namespace talvor {

namespace {

constexpr uint32_t MAX_PEER_ID = 0x7FFFFFFF;

uint32_t random_u32() {
    uint32_t v = 0;
#ifdef __EMSCRIPTEN__
    // A page has no OpenSSL; its random_device is the browser's crypto.getRandomValues.
    static std::random_device device;
    v = device();
#else
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
        static std::random_device device;
        v = device();
    }
#endif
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
    _unconfirmed.clear();
    _closing.clear();
    if (_limiter) _limiter->clear();
    _peer_slots.clear();
    _peer_index_count = 0;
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
    _loop.check_thread("MultiplayerLayer::send");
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

namespace {

// Fibonacci hashing spreads the random 31-bit ids over a power-of-two table.
std::size_t peer_slot(PeerId peer, std::size_t mask) {
    return static_cast<std::size_t>((static_cast<uint64_t>(peer) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

}  // namespace

bool MultiplayerLayer::has_peer(PeerId peer) const {
    if (peer == 0 || _peer_slots.empty()) return false;
    const std::size_t mask = _peer_slots.size() - 1;
    for (std::size_t i = peer_slot(peer, mask);; i = (i + 1) & mask) {
        const PeerId held = _peer_slots[i];
        if (held == peer) return true;
        if (held == 0) return false;
    }
}

void MultiplayerLayer::index_insert(PeerId peer) {
    // Kept at most half full so probes stay short and an empty slot always ends a search.
    if ((_peer_index_count + 1) * 2 > _peer_slots.size()) {
        std::vector<PeerId> old = std::move(_peer_slots);
        _peer_slots.assign(old.empty() ? 64 : old.size() * 2, 0);
        _peer_index_count = 0;
        for (const PeerId held : old) {
            if (held != 0) index_insert(held);
        }
    }
    const std::size_t mask = _peer_slots.size() - 1;
    std::size_t i = peer_slot(peer, mask);
    while (_peer_slots[i] != 0) {
        if (_peer_slots[i] == peer) return;
        i = (i + 1) & mask;
    }
    _peer_slots[i] = peer;
    ++_peer_index_count;
}

void MultiplayerLayer::index_erase(PeerId peer) {
    if (_peer_slots.empty()) return;
    const std::size_t mask = _peer_slots.size() - 1;
    std::size_t i = peer_slot(peer, mask);
    while (_peer_slots[i] != peer) {
        if (_peer_slots[i] == 0) return;
        i = (i + 1) & mask;
    }
    // Backward-shift deletion: move later entries of the run up so no search stops early.
    for (std::size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
        const PeerId held = _peer_slots[j];
        if (held == 0) break;
        const std::size_t home = peer_slot(held, mask);
        // Move held into the hole at i when its home is not in the cyclic range (i, j].
        const bool home_in_range = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (!home_in_range) {
            _peer_slots[i] = held;
            i = j;
        }
    }
    _peer_slots[i] = 0;
    --_peer_index_count;
}

void MultiplayerLayer::close_peer(PeerId peer) {
    if (!_transport->is_server() || !has_peer(peer)) return;
    _transport->close_peer(peer);
}

void MultiplayerLayer::close() { install_offline(); }

void MultiplayerLayer::set_inbound_limits(const InboundLimits& limits) { _limiter = std::make_unique<InboundLimiter>(limits); }

// A server's frame from an opened peer under the inbound limits: over the rate, or refused for
// any reason (a call before the echo, a bad echo, a frame the receiver refuses), it costs the
// peer a strike.
void MultiplayerLayer::_limited_frame(PeerId from, int channel, std::span<const uint8_t> frame) {
    if (_closing.count(from)) {
        count_dropped();
        return;
    }
    const int64_t now = _loop.clock().now_us();
    const auto verdict = _limiter->admit(from, now);
    if (verdict != InboundLimiter::Verdict::accept) {
        _strike(verdict, from);
        return;
    }
    if (!frame.empty() && frame[0] == wire::CONTROL_KIND) {
        if (_unconfirmed.contains(from) && wire::decode_handshake(frame) == from) {
            _unconfirmed.erase(from);
            return;
        }
    } else if (!_unconfirmed.contains(from) && _receiver && _receiver(from, channel, frame)) {
        return;
    }
    _strike(_limiter->refused(from, now), from);
}

void MultiplayerLayer::_strike(InboundLimiter::Verdict verdict, PeerId peer) {
    count_dropped();
    if (verdict != InboundLimiter::Verdict::close) return;
    _closing.insert(peer);
    peer_misbehaved.emit(peer);
    if (has_peer(peer)) _transport->abort_peer(peer);
}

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
    _unconfirmed.insert(peer);
    index_insert(peer);
    peer_connected.emit(peer);
}

void MultiplayerLayer::peer_closed(PeerId peer) {
    _closing.erase(peer);
    if (_limiter) _limiter->forget(peer);
    if (_peers.erase(peer) == 0) return;
    _unconfirmed.erase(peer);
    index_erase(peer);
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
    if (_limiter && _transport->is_server() && has_peer(from)) {
        _limited_frame(from, channel, frame);
        return;
    }
    if (!frame.empty() && frame[0] == wire::CONTROL_KIND) {
        // The only control frames: the server's handshake, once, and the client's echo of it,
        // once, carrying the id it was given.
        if (_transport->is_server()) {
            if (!_unconfirmed.contains(from) || wire::decode_handshake(frame) != from) {
                count_dropped();
                return;
            }
            _unconfirmed.erase(from);
            return;
        }
        const PeerId id = wire::decode_handshake(frame);
        if (id == 0 || _status != ConnectionStatus::connecting) {
            count_dropped();
            return;
        }
        // The echo goes ahead of every call on the reliable channel.
        _transport->send(SERVER_PEER_ID, CHANNEL_RELIABLE, Delivery::reliable, frame);
        _unique_id = id;
        _status = ConnectionStatus::connected;
        connected_to_server.emit();
        return;
    }
    // A call has a sender only once the handshake has gone both ways: a client takes calls
    // after the handshake, a server after the echo.
    const bool known = _transport->is_server()
                           ? has_peer(from) && (_unconfirmed.empty() || !_unconfirmed.contains(from))
                           : _status == ConnectionStatus::connected;
    if (!known || !_receiver || !_receiver(from, channel, frame)) count_dropped();
}

}  // namespace talvor
