/*
 * Carries the multiplayer layer's frames over ENet, with a server end that maps peer ids to ENet
 * peers and a client end that holds one peer. A factory binds or connects first; the transport
 * then needs start, which sets the listener and begins waiting on the socket. Sends are handed to
 * ENet and leave through the host's flush at the frame's end. Events come back through _on_event,
 * which calls the listener and returns false once the transport is closed, so the host stops
 * servicing.
 */
#include "engine/net/enet_transport.h"

#include <unordered_map>
#include <vector>

#include "engine/loop/frame_loop.h"
#include "engine/net/enet_host.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/net/threaded_server.h"

namespace talvor {

namespace {

constexpr size_t CHANNELS = CHANNEL_COUNT;

enet_uint32 packet_flags(Delivery d) { return d == Delivery::reliable ? ENET_PACKET_FLAG_RELIABLE : 0; }

// The channel is checked before the cast to enet_uint8, where 256 would turn into 0. ENet copies
// the bytes into the packet, so the frame need not outlive this call.
bool send_on(ENetPeer* peer, int channel, Delivery delivery, std::span<const uint8_t> frame) {
    if (channel < 0 || channel >= static_cast<int>(CHANNELS)) return false;
    ENetPacket* packet = enet_packet_create(frame.data(), frame.size(), packet_flags(delivery));
    if (!packet) return false;
    // ENet owns the packet only after a successful send; on failure it must be destroyed here or
    // it leaks.
    if (enet_peer_send(peer, static_cast<enet_uint8>(channel), packet) != 0) {
        enet_packet_destroy(packet);
        return false;
    }
    return true;
}

int local_port_of(ENetHost* host) {
    if (!host) return 0;
    ENetAddress a;
    if (enet_socket_get_address(host->socket, &a) != 0) return 0;
    return a.port;
}

// A peer's id is kept twice, as the key in _peers and in ENetPeer::data, and the two must agree.
// Null data marks a forgotten peer, so an id must not be 0.
class EnetServer final : public Transport {
public:
    explicit EnetServer(FrameLoop& loop) : _loop(loop), _host(loop, [this](ENetEvent& e) { return _on_event(e); }) {}
    ~EnetServer() override { close(); }

    std::error_code listen(const EnetServerOptions& o) {
        // The range is checked before the cast to 16 bits: 65536 would become 0 and bind any free
        // port.
        if (o.port < 0 || o.port > 65535 || o.max_peers == 0) return std::make_error_code(std::errc::invalid_argument);
        ENetAddress address;
        address.host = ENET_HOST_ANY;
        address.port = static_cast<enet_uint16>(o.port);
        if (!o.bind_address.empty() && enet_address_set_host_ip(&address, o.bind_address.c_str()) != 0)
            return std::make_error_code(std::errc::invalid_argument);
        return _host.create(&address, o.max_peers, CHANNELS);
    }

    bool is_server() const override { return true; }
    void start(TransportListener& listener) override {
        // Set before the host starts, because _on_event without a listener returns false and stops
        // the servicing.
        _listener = &listener;
        _host.start();
    }
    bool send(PeerId to, int channel, Delivery delivery, std::span<const uint8_t> frame) override {
        auto it = _peers.find(to);
        if (it == _peers.end() || !send_on(it->second, channel, delivery, frame)) return false;
        _host.schedule_flush();
        return true;
    }
    void close_peer(PeerId peer) override {
        auto it = _peers.find(peer);
        if (it == _peers.end()) return;
        ENetPeer* p = it->second;
        p->data = nullptr;
        _peers.erase(it);
        // Queued data goes out first; the peer is forgotten now, so its late disconnect is ignored.
        enet_peer_disconnect_later(p, 0);
        _host.schedule_flush();
        // Since the late disconnect is ignored, peer_closed is reported from here, deferred so
        // that the listener is not called back inside its own close_peer call. The weak token
        // tells the callback that the transport was closed or destroyed meanwhile, without
        // touching this.
        std::weak_ptr<bool> token = _token;
        _loop.defer([this, token, peer] {
            if (!token.expired() && _listener) _listener->peer_closed(peer);
        });
    }
    void close() override {
        _listener = nullptr;
        // Replacing the token drops its last owner, so callbacks deferred by close_peer find
        // theirs expired.
        _token = std::make_shared<bool>(true);
        if (!_host.alive()) return;
        // Tell every client now instead of leaving them to time out.
        for (auto& [id, p] : _peers) enet_peer_disconnect_now(p, 0);
        // disconnect_now raises no event, so the table is emptied by hand, before destroy frees
        // the peers it points to.
        _peers.clear();
        _host.destroy();
    }
    std::string peer_address(PeerId peer) const override {
        auto it = _peers.find(peer);
        if (it == _peers.end()) return {};
        char text[64] = {};
        // ENet 1.3 keeps IPv4 hosts only, in network order.
        if (enet_address_get_host_ip(&it->second->address, text, sizeof text) != 0) return {};
        return text;
    }
    std::string label() const override { return "ENet"; }
    int local_port() const override { return local_port_of(const_cast<EnetHost&>(_host).get()); }

private:
    bool _on_event(ENetEvent& e) {
        if (!_listener) return false;
        switch (e.type) {
            case ENET_EVENT_TYPE_CONNECT: {
                enet_tune_link(e.peer);
                // A peer whose handshake could not be sent stays in _peers but is unknown to the
                // layer, which could then hand out its id again; the loop draws until the id is
                // free here too.
                PeerId id = _listener->allocate_peer_id();
                while (_peers.count(id)) id = _listener->allocate_peer_id();
                // The table is filled before peer_opened, because the layer sends its handshake
                // from inside that call and send looks the id up here.
                _peers[id] = e.peer;
                e.peer->data = reinterpret_cast<void*>(static_cast<intptr_t>(id));
                _listener->peer_opened(id);
                break;
            }
            case ENET_EVENT_TYPE_DISCONNECT: {
                if (!e.peer->data) break;  // already forgotten by close_peer
                const PeerId id = static_cast<PeerId>(reinterpret_cast<intptr_t>(e.peer->data));
                e.peer->data = nullptr;
                _peers.erase(id);
                _listener->peer_closed(id);
                break;
            }
            case ENET_EVENT_TYPE_RECEIVE: {
                // A peer closed by close_peer can still deliver until its disconnect completes;
                // those frames are dropped.
                if (!e.peer->data) break;
                const PeerId id = static_cast<PeerId>(reinterpret_cast<intptr_t>(e.peer->data));
                _listener->frame_received(id, e.channelID, {e.packet->data, e.packet->dataLength});
                break;
            }
            case ENET_EVENT_TYPE_NONE: break;
        }
        // The callback may have closed this transport; false then tells the host to stop.
        return _listener != nullptr && _host.alive();
    }

    FrameLoop& _loop;
    EnetHost _host;
    TransportListener* _listener = nullptr;
    std::unordered_map<PeerId, ENetPeer*> _peers;
    std::shared_ptr<bool> _token = std::make_shared<bool>(true);
};

// A client's state frames (unreliable, sequenced) each go out twice: again one frame later, in
// a datagram of its own, unless a newer one has gone out meanwhile. A lost datagram then costs
// the server no report; the copy of an older report that arrives after a newer one is dropped
// by the channel's sequencing, and one that arrives in order repeats a pose the server already
// has (no distance, no budget spent). TCP resends a lost report within a tick; this is ENet's.
class EnetClient final : public Transport {
public:
    // Late enough to miss the frame that sent the original (its datagram is flushed at that
    // frame's end), so the copy rides the next frame's; shorter than a frame at 144 a second.
    static constexpr double STATE_REPEAT_DELAY = 0.005;

    explicit EnetClient(FrameLoop& loop) : _loop(loop), _host(loop, [this](ENetEvent& e) { return _on_event(e); }) {}
    ~EnetClient() override { close(); }

    std::error_code connect(const std::string& host, int port, double timeout) {
        if (port <= 0 || port > 65535) return std::make_error_code(std::errc::invalid_argument);
        if (host.empty()) return std::make_error_code(std::errc::invalid_argument);
        ENetAddress address;
        address.port = static_cast<enet_uint16>(port);
        // A literal is tried first so that it needs no lookup; resolving a name blocks the loop
        // until it is done.
        if (enet_address_set_host_ip(&address, host.c_str()) != 0 && enet_address_set_host(&address, host.c_str()) != 0)
            return std::make_error_code(std::errc::invalid_argument);
        if (std::error_code ec = _host.create(nullptr, 1, CHANNELS)) return ec;
        _peer = enet_host_connect(_host.get(), &address, CHANNELS, 0);
        if (!_peer) return std::make_error_code(std::errc::not_enough_memory);
        // Minimum and maximum are equal, so ENet's back-off cannot move the limit: 5.0 seconds
        // gives 5000 ms for both. This covers the attempt; enet_tune_link sets the link's own
        // time-out on connect.
        const auto ms = static_cast<enet_uint32>(timeout * 1000.0);
        enet_peer_timeout(_peer, 0, ms, ms);
        return {};
    }

    bool is_server() const override { return false; }
    void start(TransportListener& listener) override {
        _listener = &listener;
        // While connecting there is no connected peer to keep the service timer going, so it is
        // asked for here, until a disconnect.
        _host.keep_servicing(true);
        _host.start();
        _host.schedule_flush();  // the connect request goes out this frame
    }
    bool send(PeerId, int channel, Delivery delivery, std::span<const uint8_t> frame) override {
        if (!_up || !_peer || !send_on(_peer, channel, delivery, frame)) return false;
        _host.schedule_flush();
        if (delivery == Delivery::unreliable_sequenced) _repeat_later(channel, frame);
        return true;
    }
    void close_peer(PeerId) override {}
    void close() override {
        // The repeat timer captures this, so it must be cancelled before the client goes away.
        _cancel_repeat();
        _listener = nullptr;
        if (!_host.alive()) return;
        if (_peer && _up) enet_peer_disconnect_now(_peer, 0);
        _peer = nullptr;
        _host.destroy();
    }
    std::string label() const override { return "ENet"; }
    int local_port() const override { return local_port_of(const_cast<EnetHost&>(_host).get()); }

private:
    void _repeat_later(int channel, std::span<const uint8_t> frame) {
        _cancel_repeat();  // a newer state supersedes the copy of the older one
        // Copied because the timer fires after the caller's span may be gone.
        _repeat.assign(frame.begin(), frame.end());
        _repeat_timer = _loop.after(STATE_REPEAT_DELAY, [this, channel] {
            // The timer has fired, so its id is cleared and _cancel_repeat leaves it alone. The
            // copy goes through send_on rather than send, which would schedule another repeat each
            // time.
            _repeat_timer = 0;
            if (_up && _peer && send_on(_peer, channel, Delivery::unreliable_sequenced, _repeat)) _host.schedule_flush();
        });
    }
    void _cancel_repeat() {
        if (_repeat_timer != 0) _loop.cancel(_repeat_timer);
        _repeat_timer = 0;
    }

    bool _on_event(ENetEvent& e) {
        if (!_listener) return false;
        TransportListener* l = _listener;
        switch (e.type) {
            case ENET_EVENT_TYPE_CONNECT:
                _up = true;
                enet_tune_link(e.peer);
                l->link_up();
                break;
            case ENET_EVENT_TYPE_DISCONNECT: {
                // ENet reports a failed attempt and a lost link by the same event; whether the
                // connect event came first tells them apart.
                const bool was_up = _up;
                _up = false;
                _peer = nullptr;
                // State is cleared before the callback, so a close or send made from it finds no
                // peer; l keeps the listener for that one call.
                _listener = nullptr;
                _host.keep_servicing(false);
                if (was_up) l->link_lost();
                else l->link_failed();
                return false;
            }
            case ENET_EVENT_TYPE_RECEIVE:
                l->frame_received(SERVER_PEER_ID, e.channelID, {e.packet->data, e.packet->dataLength});
                break;
            case ENET_EVENT_TYPE_NONE: break;
        }
        return _listener != nullptr && _host.alive();
    }

    FrameLoop& _loop;
    EnetHost _host;
    TransportListener* _listener = nullptr;
    ENetPeer* _peer = nullptr;
    bool _up = false;
    std::vector<uint8_t> _repeat;
    FrameLoop::TimerId _repeat_timer = 0;
};

}  // namespace

std::unique_ptr<Transport> make_enet_server(FrameLoop& loop, const EnetServerOptions& options, std::error_code& error) {
    if (options.network_thread) {
        // The copy has network_thread off, so the inner call builds a plain EnetServer instead of
        // starting another thread. On failure the vector stays empty and ec holds the reason.
        EnetServerOptions inline_options = options;
        inline_options.network_thread = false;
        return make_threaded_server(
            loop, 1,
            [&inline_options](std::span<FrameLoop* const> loops, std::error_code& ec) {
                std::vector<std::unique_ptr<Transport>> inner;
                if (auto t = make_enet_server(*loops[0], inline_options, ec)) inner.push_back(std::move(t));
                return inner;
            },
            error);
    }
    auto server = std::make_unique<EnetServer>(loop);
    error = server->listen(options);
    if (error) return nullptr;
    return server;
}

std::unique_ptr<Transport> make_enet_client(FrameLoop& loop, const std::string& host, int port, double connect_timeout,
                                            std::error_code& error) {
    // On failure the client's destructor also destroys a host that connect had already created.
    auto client = std::make_unique<EnetClient>(loop);
    error = client->connect(host, port, connect_timeout);
    if (error) return nullptr;
    return client;
}

int enet_local_port(const Transport& transport) { return transport.local_port(); }

}  // namespace talvor
