// An in-memory network for tests and tools: one server transport and any number of client
// transports in one process, joined without sockets. Frames go through the same layer,
// handshake and framing code as on a real connection, and arrive on the frame loop's poll
// step, in order. The reliable channel never loses or reorders; the state channel can be told
// to lose and reorder frames, and then behaves as sequenced delivery does (a frame older than
// one already delivered on that link is dropped).
//
//   MemoryNetwork net(loop);
//   server_layer.install(net.make_server());
//   client_layer.install(net.make_client());   // connects at the next poll
//   loop.step(0.016);                          // client now connected, with its id
#pragma once

#include <cstdint>
#include <memory>

#include "engine/net/transport.h"

namespace talvor {

class FrameLoop;

class MemoryNetwork {
public:
    struct Options {
        double state_loss = 0.0;     // chance that a state-channel frame is lost
        double state_reorder = 0.0;  // chance that a state-channel frame is held back behind the next one
        uint64_t seed = 1;
    };

    explicit MemoryNetwork(FrameLoop& loop);
    MemoryNetwork(FrameLoop& loop, Options options);
    ~MemoryNetwork();
    MemoryNetwork(const MemoryNetwork&) = delete;
    MemoryNetwork& operator=(const MemoryNetwork&) = delete;

    void set_options(Options options);

    // The listening end; one at a time (a second returns null while the first exists).
    std::unique_ptr<Transport> make_server();
    // A client that connects to the server at the next poll; with no server its link fails.
    std::unique_ptr<Transport> make_client();

    // Cuts a client's link as a network fault would: both ends see it drop (the client as a
    // lost link, the server as a closed peer) at the next poll. `peer` is the server's id for it.
    void cut(PeerId peer);

    // Frames sent and not yet delivered.
    size_t in_flight() const;
    uint64_t state_frames_lost() const;

    struct Hub;

private:
    std::shared_ptr<Hub> _hub;
};

}  // namespace talvor
