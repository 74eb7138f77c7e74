// The multiplayer layer: one connection (a transport) with peer ids, channels, connection
// events and frame checks. GameServer, Net and the load-test bots talk only to this.
//
// One layer per Net; a process may hold many (each load-test bot has its own). The server
// is always peer 1. When a client link comes up, the server picks a random id in
// 2 … 2^31 − 1 that no other connection of it holds and sends it in a handshake frame; the
// client echoes that frame back unchanged and counts as connected from then on. The server
// takes calls from a peer only after its echo: anything the peer sent before it had read its
// id is dropped and counted, so a peer cannot talk without first proving that it reads.
// Frames other than the handshake go to the one receiver (the remote-call catalogue's
// dispatch); a frame that the receiver refuses is dropped and counted.
//
// Channels: 0 carries reliable calls, 1 the unreliable sequenced state calls. Over a
// WebSocket both ride one reliable, ordered stream.
//
// Thread: the one of the loop it is made with (the game thread, or a load-test worker's);
// debug builds check it in send().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/events/signal.h"
#include "engine/net/inbound_limiter.h"
#include "engine/net/transport.h"

namespace talvor {

class FrameLoop;

constexpr PeerId SERVER_PEER_ID = 1;
constexpr int CHANNEL_RELIABLE = 0;
constexpr int CHANNEL_STATE = 1;
constexpr int CHANNEL_COUNT = 2;

enum class ConnectionStatus : uint8_t { disconnected, connecting, connected };

struct LayerStats {
    uint64_t frames_sent = 0;
    uint64_t bytes_sent = 0;
    uint64_t frames_received = 0;
    uint64_t bytes_received = 0;
    uint64_t frames_dropped = 0;
};

class MultiplayerLayer final : private TransportListener {
public:
    // Gets the frame and its sender; returns false when the frame is refused (dropped and
    // counted by the layer).
    using Receiver = std::function<bool(PeerId from, int channel, std::span<const uint8_t> frame)>;

    explicit MultiplayerLayer(FrameLoop& loop);
    ~MultiplayerLayer() override;
    MultiplayerLayer(const MultiplayerLayer&) = delete;
    MultiplayerLayer& operator=(const MultiplayerLayer&) = delete;

    FrameLoop& loop() { return _loop; }

    // Replaces the connection. The old transport is closed (no further events) and released at
    // the end of the frame, so this is safe from inside any of its events. A null transport
    // installs the offline placeholder.
    void install(std::unique_ptr<Transport> transport);
    void install_offline() { install(nullptr); }
    bool is_offline() const;
    const Transport& transport() const { return *_transport; }

    bool is_server() const;
    // 1 on a server; the id from the handshake on a connected client; 0 otherwise.
    PeerId unique_id() const;
    ConnectionStatus status() const;

    // Server: the connected peers. Client: empty.
    const std::unordered_set<PeerId>& peers() const { return _peers; }
    bool has_peer(PeerId peer) const;
    // Server: the peer has echoed its handshake, so its calls are taken.
    bool peer_confirmed(PeerId peer) const { return has_peer(peer) && !_unconfirmed.contains(peer); }
    // Server: the peer's remote address, empty when the transport knows none.
    std::string peer_address(PeerId peer) const { return _transport->peer_address(peer); }

    // Sends one frame. A client may address only the server (1); a server only a connected
    // peer. Returns false when nothing was sent.
    bool send(PeerId to, int channel, Delivery delivery, std::span<const uint8_t> frame);

    // Server: ends one peer's connection; peer_disconnected follows. A peer that is already
    // gone is ignored.
    void close_peer(PeerId peer);
    // Ends the connection without events and installs the offline placeholder.
    void close();

    void set_receiver(Receiver receiver) { _receiver = std::move(receiver); }
    // Server: bounds every peer's incoming frames (off until called). Frames over the rate are
    // dropped and counted; a peer that keeps sending refused or excess frames is closed, with
    // peer_misbehaved raised first.
    void set_inbound_limits(const InboundLimits& limits);
    const InboundLimiter* inbound_limiter() const { return _limiter.get(); }
    void count_dropped() { ++_stats.frames_dropped; }
    uint64_t dropped_frames() const { return _stats.frames_dropped; }
    const LayerStats& stats() const { return _stats; }

    // Server events.
    Signal<PeerId> peer_connected;
    Signal<PeerId> peer_disconnected;
    Signal<PeerId> peer_misbehaved;
    // Client events.
    Signal<> connected_to_server;
    Signal<> connection_failed;
    Signal<> server_disconnected;

private:
    PeerId allocate_peer_id() override;
    void peer_opened(PeerId peer) override;
    void peer_closed(PeerId peer) override;
    void link_up() override;
    void link_failed() override;
    void link_lost() override;
    void frame_received(PeerId from, int channel, std::span<const uint8_t> frame) override;

    FrameLoop& _loop;
    std::unique_ptr<Transport> _transport;
    Receiver _receiver;
    void _limited_frame(PeerId from, int channel, std::span<const uint8_t> frame);
    void _strike(InboundLimiter::Verdict verdict, PeerId peer);
    std::unique_ptr<InboundLimiter> _limiter;
    std::unordered_set<PeerId> _closing;  // closed for misbehaving; their last frames are dropped
    void index_insert(PeerId peer);
    void index_erase(PeerId peer);

    std::unordered_set<PeerId> _peers;
    // Server: peers whose echo of the handshake has not arrived yet; usually empty.
    std::unordered_set<PeerId> _unconfirmed;
    // The same ids in a flat open-addressing table (0 = empty slot), so the check in send(),
    // done for every frame to every peer, costs at most one cache line instead of a node chase.
    std::vector<PeerId> _peer_slots;
    std::size_t _peer_index_count = 0;
    ConnectionStatus _status = ConnectionStatus::disconnected;
    PeerId _unique_id = 0;
    bool _link_up = false;
    LayerStats _stats;
};

}  // namespace talvor
