/*
 * Joins a server and its clients in one process through a shared Hub. Sends, connects and closes
 * push events onto one queue, and the loop's poll step hands them to the listeners in batches. A
 * Link pairs a client's listener with the server's id for it, and its record lasts until both ends
 * are closed. The transports share ownership of the Hub, so they may outlive the MemoryNetwork,
 * but nothing is delivered after that.
 */
#include "engine/net/memory_network.h"

#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/loop/frame_loop.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/text/pcg32.h"

namespace talvor {

namespace {
// Rounds of delivery per poll: enough for a request and its answer to cross in one frame,
// bounded so that two ends answering each other forever cannot stall the loop.
constexpr int ROUNDS_PER_POLL = 8;
}  // namespace

// A peer in by_peer has a Link in links whose server_side_open is true; code that changes one must
// change the other. Listener callbacks can push events or close an end, so state is settled before
// they are called.
struct MemoryNetwork::Hub {
    enum class Kind : uint8_t { connect, to_server, to_client, close_server_side, close_client_side };

    struct Event {
        Kind kind;
        uint32_t link;
        int channel = 0;
        uint64_t seq = 0;  // state channel only
        std::vector<uint8_t> bytes;
    };

    struct Link {
        TransportListener* client = nullptr;  // null once the client end is closed
        PeerId peer = 0;                      // the server's id for it, 0 until accepted
        bool server_side_open = false;
        // Numbers start at 1 because delivered_seq starts at 0 and a frame must be above it to
        // pass.
        uint64_t next_seq[2] = {1, 1};     // [0] client to server, [1] server to client
        uint64_t delivered_seq[2] = {0, 0};
        std::optional<Event> held[2];
    };

    static Event control(Kind k, uint32_t link) {
        Event e{k, link, 0, 0, {}};
        return e;
    }

    explicit Hub(FrameLoop& loop, Options o) : loop(loop), options(o), rng(o.seed) {}

    FrameLoop& loop;
    Options options;
    Pcg32 rng;
    Connection poll;
    std::deque<Event> queue;
    std::unordered_map<uint32_t, Link> links;
    uint32_t next_link = 1;
    // True from make_server until that transport is destroyed, while the pointer below is set only
    // between its start and close.
    bool server_exists = false;
    TransportListener* server = nullptr;
    std::unordered_map<PeerId, uint32_t> by_peer;
    uint64_t lost = 0;

    // State frames take their number before the loss roll, so a lost one leaves a gap, which the
    // receiver accepts. A held frame waits until the next state frame in its direction is queued
    // and goes in behind it: with 5 held, the queue gets 6, then 5, and accept_seq drops 5.
    void push(Event e) {
        const int dir = e.kind == Kind::to_client ? 1 : 0;
        if (e.channel == CHANNEL_STATE && (e.kind == Kind::to_server || e.kind == Kind::to_client)) {
            auto it = links.find(e.link);
            if (it == links.end()) return;
            Link& l = it->second;
            e.seq = l.next_seq[dir]++;
            if (options.state_loss > 0.0 && rng.next_unit() < options.state_loss) {
                ++lost;
                return;
            }
            if (!l.held[dir] && options.state_reorder > 0.0 && rng.next_unit() < options.state_reorder) {
                l.held[dir] = std::move(e);
                return;
            }
            queue.push_back(std::move(e));
            if (l.held[dir]) {
                queue.push_back(std::move(*l.held[dir]));
                l.held[dir].reset();
            }
            return;
        }
        queue.push_back(std::move(e));
    }

    void deliver() {
        for (int round = 0; round < ROUNDS_PER_POLL && !queue.empty(); ++round) {
            std::deque<Event> batch;
            // Handlers push while a batch is running, so the queue is swapped out first and their
            // events wait for the next round: a request in round one is answered in round two.
            // What is left after the last round stays for the next poll.
            batch.swap(queue);
            for (Event& e : batch) handle(e);
        }
    }

    void handle(Event& e) {
        auto it = links.find(e.link);
        if (it == links.end()) return;
        Link& l = it->second;
        switch (e.kind) {
            case Kind::connect: {
                if (!l.client) return;
                if (!server) {
                    // Copied out because erasing the record leaves l dangling.
                    TransportListener* c = l.client;
                    links.erase(it);
                    c->link_failed();
                    return;
                }
                const PeerId peer = server->allocate_peer_id();
                l.peer = peer;
                l.server_side_open = true;
                // Registered before peer_opened, from which the layer sends its handshake through
                // by_peer. The handshake lands in a later round, when link_up has already run.
                by_peer[peer] = e.link;
                l.client->link_up();
                // The client's callback may have closed the server, so it is tested again.
                if (server) server->peer_opened(peer);
                return;
            }
            case Kind::to_server:
                if (!server || !l.server_side_open) return;
                if (!accept_seq(l, e, 0)) return;
                server->frame_received(l.peer, e.channel, e.bytes);
                return;
            case Kind::to_client:
                if (!l.client) return;
                if (!accept_seq(l, e, 1)) return;
                l.client->frame_received(SERVER_PEER_ID, e.channel, e.bytes);
                return;
            case Kind::close_server_side: {
                // The client end went away: the server sees the peer close.
                if (!l.server_side_open) return;
                l.server_side_open = false;
                by_peer.erase(l.peer);
                // Read before the record may be erased, which happens here only if the client end
                // is already closed.
                const PeerId peer = l.peer;
                if (!l.client) links.erase(it);
                if (server) server->peer_closed(peer);
                return;
            }
            case Kind::close_client_side: {
                TransportListener* c = l.client;
                l.client = nullptr;
                // While the server side is still open the record stays, and close_server_side
                // erases it later.
                if (!l.server_side_open) links.erase(it);
                if (c) c->link_lost();
                return;
            }
        }
    }

    bool accept_seq(Link& l, const Event& e, int dir) {
        if (e.channel != CHANNEL_STATE) return true;
        if (e.seq <= l.delivered_seq[dir]) return false;  // older than one already delivered
        l.delivered_seq[dir] = e.seq;
        return true;
    }

};

namespace {

using Hub = MemoryNetwork::Hub;

class MemoryServer final : public Transport {
public:
    explicit MemoryServer(std::shared_ptr<MemoryNetwork::Hub> hub) : _hub(std::move(hub)) {}
    ~MemoryServer() override {
        close();
        _hub->server_exists = false;
    }

    bool is_server() const override { return true; }
    void start(TransportListener& listener) override {
        if (!_closed) _hub->server = &listener;
    }
    bool send(PeerId to, int channel, Delivery, std::span<const uint8_t> frame) override {
        if (_closed) return false;
        auto it = _hub->by_peer.find(to);
        if (it == _hub->by_peer.end()) return false;
        _hub->push({MemoryNetwork::Hub::Kind::to_client, it->second, channel, 0, {frame.begin(), frame.end()}});
        return true;
    }
    void close_peer(PeerId peer) override {
        if (_closed) return;
        auto it = _hub->by_peer.find(peer);
        if (it == _hub->by_peer.end()) return;
        // Both closes queue behind frames already in the queue, so those arrive first. The client
        // side goes first and leaves the record for the second event to erase.
        _hub->push(Hub::control(Hub::Kind::close_client_side, it->second));
        _hub->push(Hub::control(Hub::Kind::close_server_side, it->second));
    }
    void close() override {
        if (_closed) return;
        _closed = true;
        // The server side shuts at once and without peer_closed calls; each client hears link_lost
        // when its queued close is handled.
        _hub->server = nullptr;
        for (auto& [peer, link] : _hub->by_peer) {
            _hub->links[link].server_side_open = false;
            _hub->push(Hub::control(Hub::Kind::close_client_side, link));
        }
        _hub->by_peer.clear();
    }
    std::string label() const override { return "memory"; }

private:
    std::shared_ptr<MemoryNetwork::Hub> _hub;
    bool _closed = false;
};

class MemoryClient final : public Transport {
public:
    explicit MemoryClient(std::shared_ptr<MemoryNetwork::Hub> hub) : _hub(std::move(hub)) {}
    ~MemoryClient() override { close(); }

    bool is_server() const override { return false; }
    void start(TransportListener& listener) override {
        // Link 0 means not started; a client connects once and cannot be restarted.
        if (_link != 0 || _closed) return;
        _link = _hub->next_link++;
        _hub->links[_link].client = &listener;
        _hub->push(Hub::control(Hub::Kind::connect, _link));
    }
    bool send(PeerId, int channel, Delivery, std::span<const uint8_t> frame) override {
        if (_closed || _link == 0) return false;
        _hub->push({MemoryNetwork::Hub::Kind::to_server, _link, channel, 0, {frame.begin(), frame.end()}});
        return true;
    }
    void close_peer(PeerId) override {}
    void close() override {
        if (_closed) return;
        _closed = true;
        if (_link == 0) return;
        auto it = _hub->links.find(_link);
        if (it == _hub->links.end()) return;
        // With the listener cleared, nothing more reaches it. If the server has accepted the link,
        // it hears of the close after frames already queued; otherwise the record is erased and
        // the queued connect finds none.
        it->second.client = nullptr;
        if (it->second.server_side_open) _hub->push(Hub::control(Hub::Kind::close_server_side, _link));
        else _hub->links.erase(it);
    }
    std::string label() const override { return "memory"; }

private:
    std::shared_ptr<MemoryNetwork::Hub> _hub;
    uint32_t _link = 0;
    bool _closed = false;
};

}  // namespace

MemoryNetwork::MemoryNetwork(FrameLoop& loop) : MemoryNetwork(loop, Options{}) {}

MemoryNetwork::MemoryNetwork(FrameLoop& loop, Options options) : _hub(std::make_shared<Hub>(loop, options)) {
    // The callback takes a raw pointer, as a shared one stored in the loop would keep the Hub
    // alive; the destructor disconnects it before letting go of the Hub.
    _hub->poll = loop.on_poll([hub = _hub.get()] { hub->deliver(); });
}

MemoryNetwork::~MemoryNetwork() { _hub->poll.disconnect(); }

void MemoryNetwork::set_options(Options options) {
    _hub->options = options;
    // Reseeding restarts the random sequence, so the same seed, options and sends repeat the same
    // losses.
    _hub->rng.reseed(options.seed);
}

std::unique_ptr<Transport> MemoryNetwork::make_server() {
    if (_hub->server_exists) return nullptr;
    _hub->server_exists = true;
    return std::make_unique<MemoryServer>(_hub);
}

std::unique_ptr<Transport> MemoryNetwork::make_client() { return std::make_unique<MemoryClient>(_hub); }

void MemoryNetwork::cut(PeerId peer) {
    auto it = _hub->by_peer.find(peer);
    if (it == _hub->by_peer.end()) return;
    _hub->push(Hub::control(Hub::Kind::close_client_side, it->second));
    _hub->push(Hub::control(Hub::Kind::close_server_side, it->second));
}

size_t MemoryNetwork::in_flight() const { return _hub->queue.size(); }

uint64_t MemoryNetwork::state_frames_lost() const { return _hub->lost; }

}  // namespace talvor
