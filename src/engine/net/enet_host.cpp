#include "engine/net/enet_host.h"

#include <cerrno>
#include <algorithm>
#include <chrono>

#include <enet/time.h>

#include "engine/loop/frame_loop.h"

namespace talvor {

namespace {
// How often ENet is serviced while it has links: its pings, acknowledgements and resends run
// on this beat. Arriving datagrams wake the loop at once regardless.
constexpr auto SERVICE_INTERVAL = std::chrono::milliseconds(10);
// Events taken per service, so that a flood of datagrams cannot hold the loop; the rest wait
// for the socket's next readiness or the service beat.
constexpr int MAX_EVENTS_PER_SERVICE = 1024;
}  // namespace

bool enet_ready() {
    static const bool ok = [] {
        if (enet_initialize() != 0) return false;
        std::atexit(enet_deinitialize);
        return true;
    }();
    return ok;
}

void enet_tune_link(ENetPeer* peer) {
    enet_peer_timeout(peer, 0, LINK_TIMEOUT_MS, LINK_TIMEOUT_MS);
    // Acceleration to the full rate at once, no deceleration: the throttle stays at its start,
    // the full rate (the setting travels to the other end too).
    enet_peer_throttle_configure(peer, ENET_PEER_PACKET_THROTTLE_INTERVAL, ENET_PEER_PACKET_THROTTLE_SCALE, 0);
}

namespace {
void cap_list(ENetList& list, enet_uint32 cap) {
    for (ENetListIterator it = enet_list_begin(&list); it != enet_list_end(&list); it = enet_list_next(it)) {
        auto* command = reinterpret_cast<ENetOutgoingCommand*>(it);
        if (command->roundTripTimeout > cap) command->roundTripTimeout = cap;
    }
}
}  // namespace

void enet_cap_retransmits(ENetHost* host) {
    for (ENetPeer* peer = host->peers; peer < host->peers + host->peerCount; ++peer) {
        if (peer->state == ENET_PEER_STATE_DISCONNECTED || enet_list_empty(&peer->sentReliableCommands)) continue;
        const enet_uint32 cap = std::max(RETRANSMIT_CAP_MS, peer->roundTripTime + 4 * peer->roundTripTimeVariance);
        cap_list(peer->sentReliableCommands, cap);
        // Commands already taken back for a resend keep their doubled time-out for the next one.
        cap_list(peer->outgoingCommands, cap);
        // ENet checks the sent commands only once the front one is due.
        const auto* front = reinterpret_cast<const ENetOutgoingCommand*>(enet_list_front(&peer->sentReliableCommands));
        const enet_uint32 due = front->sentTime + front->roundTripTimeout;
        if (ENET_TIME_LESS(due, peer->nextTimeout)) peer->nextTimeout = due;
    }
}

EnetHost::EnetHost(FrameLoop& loop, EventHandler handler)
    : _loop(loop), _handler(std::move(handler)), _socket(loop.io()), _timer(loop.io()) {}

EnetHost::~EnetHost() { destroy(); }

std::error_code EnetHost::create(const ENetAddress* bind, size_t peers, size_t channels) {
    if (!enet_ready()) return std::make_error_code(std::errc::not_supported);
    errno = 0;
    _host = enet_host_create(bind, peers, channels, 0, 0);
    if (!_host) {
        const int err = errno != 0 ? errno : EADDRINUSE;
        return std::error_code(err, std::generic_category());
    }
    return {};
}

void EnetHost::start() {
    boost::system::error_code ec;
    _socket.assign(_host->socket, ec);
    if (ec) return;
    _wait_readable();
    if (_keep_servicing) _arm_timer();
}

void EnetHost::_wait_readable() {
    std::weak_ptr<bool> token = _token;
    _socket.async_wait(boost::asio::posix::descriptor_base::wait_read, [this, token](const boost::system::error_code& ec) {
        if (token.expired() || ec || !_host) return;
        service();
        if (_host) _wait_readable();
    });
}

void EnetHost::_arm_timer() {
    if (_timer_armed || !_host) return;
    _timer_armed = true;
    _timer.expires_after(SERVICE_INTERVAL);
    std::weak_ptr<bool> token = _token;
    _timer.async_wait([this, token](const boost::system::error_code& ec) {
        if (token.expired()) return;
        _timer_armed = false;
        if (ec || !_host) return;
        service();
    });
}

void EnetHost::keep_servicing(bool on) {
    _keep_servicing = on;
    if (on) _arm_timer();
}

void EnetHost::service() {
    if (!_host || _in_service) return;
    _in_service = true;
    ENetEvent event;
    // Timeout 0: never block the loop. The handler may destroy the host.
    for (int n = 0; n < MAX_EVENTS_PER_SERVICE && _host && enet_host_service(_host, &event, 0) > 0; ++n) {
        const bool go_on = _handler(event);
        if (event.type == ENET_EVENT_TYPE_RECEIVE && event.packet) enet_packet_destroy(event.packet);
        if (!go_on) break;
    }
    _in_service = false;
    if (_host) enet_cap_retransmits(_host);
    if (_host && (_keep_servicing || _host->connectedPeers > 0)) _arm_timer();
}

void EnetHost::schedule_flush() {
    if (_flush_scheduled || !_host) return;
    _flush_scheduled = true;
    std::weak_ptr<bool> token = _token;
    _loop.defer([this, token] {
        if (token.expired()) return;
        _flush_scheduled = false;
        if (_host) enet_host_flush(_host);
    });
}

void EnetHost::destroy() {
    if (!_host) return;
    _token = std::make_shared<bool>(true);  // orphans every handler still queued
    boost::system::error_code ec;
    _timer.cancel();
    _timer_armed = false;
    if (_socket.is_open()) {
        _socket.cancel(ec);
        _socket.release();  // ENet closes its own socket
    }
    enet_host_flush(_host);
    enet_host_destroy(_host);
    _host = nullptr;
    _flush_scheduled = false;
}

}  // namespace talvor
