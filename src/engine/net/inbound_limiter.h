// Per-peer bounds on incoming frames, kept by a server's multiplayer layer: a token bucket of
// frames (far above what a real client sends: 20 state reports and a few calls a second), and
// a second, smaller bucket of strikes that every refused or excess frame spends. A peer whose
// strikes run out is to be closed. Time is the loop's clock, so tests move it by hand.
#pragma once

#include <cstdint>

#include "engine/net/peer_table.h"
#include "engine/net/transport.h"

namespace talvor {

struct InboundLimits {
    double frames_per_second = 100.0;
    double frame_burst = 200.0;
    double strikes_per_second = 2.0;  // strikes forgiven per second
    double strike_burst = 50.0;       // refused or excess frames in a row that close a peer
};

class InboundLimiter {
public:
    enum class Verdict : uint8_t { accept, drop, close };

    explicit InboundLimiter(InboundLimits limits = {}) : _limits(limits) {}

    const InboundLimits& limits() const { return _limits; }
    // A frame arrived from `peer` at `now_us`: accept it, drop it (over the rate) or close the
    // peer (its strikes are spent).
    Verdict admit(PeerId peer, int64_t now_us);
    // The frame from `peer` was refused by the checks; close when its strikes are spent.
    Verdict refused(PeerId peer, int64_t now_us);
    void forget(PeerId peer) { _peers.erase(peer); }
    void clear() { _peers.clear(); }
    uint64_t closed_peers() const { return _closed; }

private:
    struct Buckets {
        double frames = 0.0;
        double strikes = 0.0;
        int64_t last_us = 0;
        bool known = false;  // false: a peer not seen before
    };
    Buckets& _refill(PeerId peer, int64_t now_us);
    Verdict _strike(Buckets& b);

    InboundLimits _limits;
    PeerTable<Buckets> _peers;
    uint64_t _closed = 0;
};

}  // namespace talvor
