// The seam between the multiplayer layer and one way of moving frames: ENet, WebSocket,
// the in-memory network of tests, or the offline placeholder.
//
// A transport moves whole frames and reports links opening and closing; it knows nothing
// of calls or handshakes. The multiplayer layer on top gives peer ids, sends the handshake
// and checks frames. Every event is delivered from the frame loop's thread, between frames.
// After close() (or destruction) a transport raises no further event.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace talvor {

using PeerId = int32_t;

enum class Delivery : uint8_t {
    reliable,              // resent until acknowledged, in order
    unreliable_sequenced,  // never resent; a frame older than one already delivered is dropped
};

class TransportListener {
public:
    virtual ~TransportListener() = default;

    // Server side: a new client link. Returns the peer id the transport files it under.
    virtual PeerId allocate_peer_id() = 0;
    // Server side: the link filed under `peer` is ready for sending.
    virtual void peer_opened(PeerId peer) = 0;
    // Server side: the link is gone (closed by either end or timed out).
    virtual void peer_closed(PeerId peer) = 0;

    // Client side: the link to the server stands (the layer still awaits the handshake).
    virtual void link_up() = 0;
    // Client side: the link never came up (refused, timed out, TLS verification failed).
    virtual void link_failed() = 0;
    // Client side: a link that was up is gone.
    virtual void link_lost() = 0;

    // A whole frame from `from` (on a client always the server, 1).
    virtual void frame_received(PeerId from, int channel, std::span<const uint8_t> frame) = 0;
};

class Transport {
public:
    virtual ~Transport() = default;

    virtual bool is_server() const = 0;
    virtual bool is_offline() const { return false; }
    // Starts delivering events to `listener`; called once, when installed in a layer.
    virtual void start(TransportListener& listener) = 0;
    // Queues one frame. A client ignores `to` (its only peer is the server). Returns false
    // when the frame cannot be sent (no such peer, link down, frame too large).
    virtual bool send(PeerId to, int channel, Delivery delivery, std::span<const uint8_t> frame) = 0;
    // Server side: ends one link; the layer reports it as closed. Unknown peers are ignored.
    virtual void close_peer(PeerId peer) = 0;
    // Server side: ends one link at once, without flushing or a closing handshake (a peer
    // closed for misbehaving gets nothing more read or written); reported like close_peer.
    virtual void abort_peer(PeerId peer) { close_peer(peer); }
    // Ends every link at once, raising no further event.
    virtual void close() = 0;
    // Server side: the remote address of a link ("127.0.0.1", "::1"), for bounds per address;
    // empty when unknown (the in-memory network, a peer already gone).
    virtual std::string peer_address(PeerId) const { return {}; }
    // Whether the links are encrypted (WebSocket with TLS), so that what they carry cannot be
    // read on the way.
    virtual bool encrypted() const { return false; }
    // Short description for logs ("ENet", "WebSocket", ...).
    virtual std::string label() const = 0;
    // The local port the transport's socket is bound to; 0 when it has none.
    virtual int local_port() const { return 0; }
};

}  // namespace talvor
