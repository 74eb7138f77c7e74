// The multiplayer layer over the in-memory network: handshake and peer ids, events, closing,
// several layers in one process, and the state channel under loss and reordering.
#include <gtest/gtest.h>

#include <set>

#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/memory_network.h"
#include "engine/net/multiplayer_layer.h"
#include "net/server_watch.h"
#include "shared/remote_calls.h"

namespace talvor {
namespace {

// Drives one or two server layers and a varying number of client layers over an in-memory network,
// all on one frame loop with a hand-advanced clock, so a test controls when traffic moves. The
// usual order is to install the transports, pump until the handshakes are done, send, and pump
// again before looking at results. Each client counts its own connection events and keeps the
// snapshots and chats it decodes. The server's side of the story collects in the watch base as
// opened, closed, chats and states. The early checks made without a pump pin down what must hold
// at once.
struct Client {
    explicit Client(FrameLoop& loop) : layer(loop) {
        events += layer.connected_to_server.connect([this] { ++connected; });
        events += layer.connection_failed.connect([this] { ++failed; });
        events += layer.server_disconnected.connect([this] { ++lost; });
        layer.set_receiver([this](PeerId from, int channel, std::span<const uint8_t> f) {
            // The false argument makes this the client end, where only server-to-client calls from
            // peer 1 decode. The receiver returns true only for a frame that decoded.
            return rpc::dispatch(f, from, false, [&](PeerId, const auto& call) {
                       using T = std::decay_t<decltype(call)>;
                       // The handler is instantiated for each call type in the catalogue, so the
                       // test must be if constexpr: call.data would not compile for a type without
                       // that member.
                       if constexpr (std::is_same_v<T, rpc::ReceiveSnapshot>) snapshots.push_back(call.data);
                       if constexpr (std::is_same_v<T, rpc::ReceiveChat>) chats.push_back(call.text);
                   }) == rpc::DecodeError::none;
        });
    }
    MultiplayerLayer layer;
    // Declared after layer, so it is destroyed before the layer whose signals it refers to.
    ConnectionSet events;
    int connected = 0, failed = 0, lost = 0;
    std::vector<std::vector<uint8_t>> snapshots;
    std::vector<std::string> chats;
};

class MemoryLayerTest : public ::testing::Test, protected test::ServerWatch {
protected:
    MemoryLayerTest() : loop(clock), net(loop), server(loop) {
        watch(server);
    }
    // Clock and step move by the same 16 ms, so code that reads the clock and code that takes the
    // step's delta agree on elapsed time.
    void pump(int frames = 2) {
        for (int i = 0; i < frames; ++i) {
            clock.advance_ms(16);
            loop.step(0.016);
        }
    }
    // Declaration order matters: the loop is built on the clock, and the network and server on the
    // loop, and destruction runs the other way round.
    ManualClock clock;
    FrameLoop loop;
    MemoryNetwork net;
    MultiplayerLayer server;
};

TEST_F(MemoryLayerTest, HandshakeGivesEachClientAUniqueIdAndOnlyThenConnects) {
    server.install(net.make_server());
    EXPECT_TRUE(server.is_server());
    EXPECT_EQ(server.unique_id(), 1);

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 50; ++i) {
        clients.push_back(std::make_unique<Client>(loop));
        clients.back()->layer.install(net.make_client());
        EXPECT_EQ(clients.back()->layer.status(), ConnectionStatus::connecting);
        EXPECT_EQ(clients.back()->layer.unique_id(), 0);
        // Nothing may be sent before the handshake names the sender.
        EXPECT_FALSE(rpc::send(clients.back()->layer, 1, rpc::SubmitChat{"early"}));
    }
    pump();
    std::set<PeerId> ids;
    for (auto& c : clients) {
        EXPECT_EQ(c->connected, 1);
        EXPECT_EQ(c->layer.status(), ConnectionStatus::connected);
        const PeerId id = c->layer.unique_id();
        // Id 1 is the server and 0 means no id yet, so the first id a client can hold is 2.
        EXPECT_GE(id, 2);
        EXPECT_TRUE(server.has_peer(id));
        ids.insert(id);
    }
    // The set folds duplicates together, so equal sizes prove that the fifty ids differ.
    EXPECT_EQ(ids.size(), clients.size());
    EXPECT_EQ(std::set<PeerId>(opened.begin(), opened.end()), ids);
    // The refused early chats must not have been queued and delivered once the handshake finished.
    EXPECT_TRUE(chats.empty());
}

TEST_F(MemoryLayerTest, CallsCrossBothWaysWithTheSendersId) {
    server.install(net.make_server());
    Client a(loop), b(loop);
    a.layer.install(net.make_client());
    b.layer.install(net.make_client());
    pump();
    ASSERT_TRUE(rpc::send(a.layer, 1, rpc::SubmitChat{"merhaba"}));
    ASSERT_TRUE(rpc::send(b.layer, 1, rpc::SubmitState{{3.5f, 0, 0}, 1.0}));
    ASSERT_TRUE(rpc::send(server, b.layer.unique_id(), rpc::ReceiveChat{"", "sistem"}));
    // Each side sends only what the other side may receive.
    EXPECT_FALSE(rpc::send(server, a.layer.unique_id(), rpc::SubmitChat{"x"}));
    EXPECT_FALSE(rpc::send(a.layer, 1, rpc::ReceiveChat{"", "x"}));
    // A client can address only the server, a server only its peers.
    EXPECT_FALSE(rpc::send(a.layer, b.layer.unique_id(), rpc::SubmitChat{"x"}));
    EXPECT_FALSE(rpc::send(server, 12345, rpc::ReceiveChat{"", "x"}));
    // The refused sends above come before this pump, so the exact counts below also prove that
    // none of them leaked through.
    pump();
    ASSERT_EQ(chats.size(), 1u);
    // The sender's id comes from the connection, since SubmitChat itself carries only text.
    EXPECT_EQ(chats[0], std::make_pair(a.layer.unique_id(), std::string("merhaba")));
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].first, b.layer.unique_id());
    EXPECT_EQ(b.chats, std::vector<std::string>{"sistem"});
    EXPECT_TRUE(a.chats.empty());
}

TEST_F(MemoryLayerTest, ServerToClientCallFromAClientIsDroppedAndCounted) {
    server.install(net.make_server());
    Client a(loop);
    a.layer.install(net.make_client());
    pump();
    std::vector<uint8_t> frame;
    ASSERT_TRUE(rpc::encode(rpc::LoginAccepted{"sahte", {}, 0.0, 0}, frame));
    // Sent through the layer directly, because rpc::send would refuse a call in the wrong
    // direction and the server's own check would never run.
    ASSERT_TRUE(a.layer.send(1, CHANNEL_RELIABLE, Delivery::reliable, frame));
    // A forged handshake from a client is no better.
    ASSERT_TRUE(a.layer.send(1, CHANNEL_RELIABLE, Delivery::reliable, wire::encode_handshake(7)));
    pump();
    // One drop for the misdirected call and one for the handshake; neither costs the peer its
    // connection.
    EXPECT_EQ(server.dropped_frames(), 2u);
    EXPECT_TRUE(server.has_peer(a.layer.unique_id()));
}

// A well-behaved client at twenty state reports a second is never touched; one over the rate
// loses the excess, and one that keeps sending garbage is closed, once, with the event first.
TEST_F(MemoryLayerTest, InboundLimitsDropExcessAndCloseAPeerThatKeepsMisbehaving) {
    InboundLimits limits;
    limits.frames_per_second = 50;
    limits.frame_burst = 10;
    limits.strikes_per_second = 1;
    limits.strike_burst = 20;
    server.set_inbound_limits(limits);
    server.install(net.make_server());
    std::vector<PeerId> misbehaved;
    events += server.peer_misbehaved.connect([&](PeerId p) {
        // The handler runs while closed is still empty, which proves that the event comes before
        // the close.
        misbehaved.push_back(p);
        EXPECT_TRUE(closed.empty());
    });
    Client calm(loop), eager(loop), garbage(loop);
    for (Client* c : {&calm, &eager, &garbage}) c->layer.install(net.make_client());
    pump();

    // Reports are 48 ms apart, in which 50 frames a second gives back 2.4 frames for each one
    // spent, so the calm client never uses up its burst.
    for (int second = 0; second < 3; ++second) {
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(rpc::send(calm.layer, 1, rpc::SubmitState{{1, 0, 0}, 0}));
            pump(3);  // 20 a second over 60 frames
        }
    }
    EXPECT_EQ(states.size(), 60u);
    EXPECT_EQ(server.dropped_frames(), 0u);

    // Fifteen at once: the burst of ten passes, five are dropped, and the peer stays.
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(rpc::send(eager.layer, 1, rpc::SubmitChat{"x"}));
    // All fifteen arrive within one step, during which the manual clock stands still, so no
    // allowance comes back between them.
    pump(1);
    EXPECT_EQ(chats.size(), 10u);
    EXPECT_EQ(server.dropped_frames(), 5u);
    EXPECT_TRUE(server.has_peer(eager.layer.unique_id()));

    const PeerId g = garbage.layer.unique_id();
    // 0xee is 238, far past the last catalogue index, so the frame cannot decode as a call.
    const std::vector<uint8_t> tiny{0xee};
    // Forty is twice the strike burst. The frames left after the limit is reached must not raise
    // the event or close the peer again, hence the single entries below.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(garbage.layer.send(1, CHANNEL_RELIABLE, Delivery::reliable, tiny));
    pump();
    EXPECT_EQ(misbehaved, std::vector<PeerId>{g});
    EXPECT_EQ(closed, std::vector<PeerId>{g});
    EXPECT_EQ(garbage.lost, 1);
    EXPECT_TRUE(server.has_peer(calm.layer.unique_id()));
    EXPECT_TRUE(server.has_peer(eager.layer.unique_id()));
}

TEST_F(MemoryLayerTest, ClosePeerEndsOneConnectionAndIsHarmlessTwice) {
    server.install(net.make_server());
    Client a(loop), b(loop);
    a.layer.install(net.make_client());
    b.layer.install(net.make_client());
    pump();
    const PeerId ida = a.layer.unique_id();
    // Data sent before the close still arrives before it.
    ASSERT_TRUE(rpc::send(server, ida, rpc::ReceiveChat{"", "hoşça kal"}));
    server.close_peer(ida);
    // The second close comes before any frame has run, so it meets a connection that is already
    // closing.
    server.close_peer(ida);
    pump();
    EXPECT_EQ(a.chats, std::vector<std::string>{"hoşça kal"});
    EXPECT_EQ(a.lost, 1);
    EXPECT_EQ(a.failed, 0);
    EXPECT_EQ(closed, std::vector<PeerId>{ida});
    // Now the close has fully completed, and closing the same id again must still add no event.
    server.close_peer(ida);
    server.close_peer(999);
    pump();
    EXPECT_EQ(closed.size(), 1u);
    EXPECT_EQ(b.lost, 0);
    EXPECT_TRUE(server.has_peer(b.layer.unique_id()));
}

TEST_F(MemoryLayerTest, ClientCloseAndServerLossAndNoServer) {
    // No server: the attempt fails.
    Client lonely(loop);
    lonely.layer.install(net.make_client());
    // The failure is reported from the loop, so the attempt needs a pump before it counts as
    // failed.
    pump();
    EXPECT_EQ(lonely.failed, 1);
    EXPECT_EQ(lonely.connected, 0);
    EXPECT_EQ(lonely.layer.status(), ConnectionStatus::disconnected);

    server.install(net.make_server());
    Client a(loop), b(loop);
    a.layer.install(net.make_client());
    b.layer.install(net.make_client());
    pump();
    const PeerId ida = a.layer.unique_id();
    a.layer.close();  // no event on the closing side, peer_disconnected on the other
    EXPECT_TRUE(a.layer.is_offline());
    pump();
    // Both counters only go up, so a zero sum means neither event fired.
    EXPECT_EQ(a.lost + a.failed, 0);
    EXPECT_EQ(closed, std::vector<PeerId>{ida});

    server.close();
    pump();
    EXPECT_EQ(b.lost, 1);
    EXPECT_EQ(b.layer.unique_id(), 0);
}

TEST_F(MemoryLayerTest, ReinstallingFromInsideAnEventIsSafe) {
    server.install(net.make_server());
    Client a(loop);
    // Replaces the transport while the old one's loss is still being reported. The connection is
    // declared after the client, so it goes first when the test ends.
    Connection c = a.layer.server_disconnected.connect([&] { a.layer.install(net.make_client()); });
    a.layer.install(net.make_client());
    pump();
    const PeerId first = a.layer.unique_id();
    net.cut(first);
    // One frame more than usual, since the loss has to be seen before the second handshake can
    // begin.
    pump(3);
    EXPECT_EQ(a.lost, 1);
    EXPECT_EQ(a.connected, 2);
    EXPECT_NE(a.layer.unique_id(), first);
}

TEST_F(MemoryLayerTest, StateChannelUnderLossAndReorderingStaysInOrder) {
    net.set_options({0.2, 0.3, 42});
    server.install(net.make_server());
    Client a(loop);
    a.layer.install(net.make_client());
    pump();
    const PeerId id = a.layer.unique_id();
    for (int i = 0; i < 400; ++i) {
        // The index is split into two bytes, high byte first, because one byte would wrap at 256:
        // 300 travels as 1 and 44, and is read back as 1 * 256 + 44.
        ASSERT_TRUE(rpc::send(server, id, rpc::ReceiveSnapshot{{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}}));
        ASSERT_TRUE(rpc::send(server, id, rpc::ReceiveChat{"", std::to_string(i)}));
        // Up to seven sends of each kind share a frame, which gives the network neighbours to
        // reorder.
        if (i % 7 == 0) pump(1);
    }
    pump();
    // Reliable calls: all of them, in order.
    ASSERT_EQ(a.chats.size(), 400u);
    for (int i = 0; i < 400; ++i) EXPECT_EQ(a.chats[i], std::to_string(i));
    // State calls: some lost, the rest strictly increasing (a late frame is dropped).
    EXPECT_GT(net.state_frames_lost(), 0u);
    // The added 1 makes this "at most": received plus lost may equal 400, and frames dropped for
    // being late lower the count further.
    EXPECT_LT(a.snapshots.size(), 400u - net.state_frames_lost() + 1);
    EXPECT_GT(a.snapshots.size(), 200u);
    // Starts below zero so that snapshot 0 passes the strict comparison.
    int last = -1;
    for (const auto& s : a.snapshots) {
        const int v = s[0] << 8 | s[1];
        EXPECT_GT(v, last);
        last = v;
    }
}

TEST_F(MemoryLayerTest, SeveralServerLayersInOneProcessStayApart) {
    // A separate network with its own server; declared before server2, so it outlives that layer.
    MemoryNetwork net2(loop);
    MultiplayerLayer server2(loop);
    int server2_chats = 0;
    server.install(net.make_server());
    server2.install(net2.make_server());
    // The watch covers only the fixture's server, so this one needs its own receiver, with true
    // for the server end.
    server2.set_receiver([&](PeerId from, int, std::span<const uint8_t> f) {
        return rpc::dispatch(f, from, true, [&](PeerId, const auto&) { ++server2_chats; }) == rpc::DecodeError::none;
    });
    Client a(loop), b(loop);
    a.layer.install(net.make_client());
    b.layer.install(net2.make_client());
    pump();
    ASSERT_TRUE(rpc::send(a.layer, 1, rpc::SubmitChat{"bir"}));
    pump();
    EXPECT_EQ(chats.size(), 1u);
    EXPECT_EQ(server2_chats, 0);
    EXPECT_EQ(server2.peers().size(), 1u);
    EXPECT_EQ(server.peers().size(), 1u);
}

}  // namespace
}  // namespace talvor
