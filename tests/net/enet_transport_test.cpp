// ENet on 127.0.0.1 with real sockets: the two channels, the player cap, and failures.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/loop/clock.h"
#include "engine/net/enet_transport.h"
#include "engine/net/multiplayer_layer.h"
#include "shared/remote_calls.h"
#include "support/pump.h"

namespace talvor {
namespace {

using test::pump_until;

// One end of a link, server or client: a layer plus a record of its events and of the calls it
// accepted, which the tests poll while pumping.
struct Peerish {
    explicit Peerish(FrameLoop& loop, bool server) : layer(loop) {
        events += layer.connected_to_server.connect([this] { ++connected; });
        events += layer.connection_failed.connect([this] { ++failed; });
        events += layer.server_disconnected.connect([this] { ++lost; });
        events += layer.peer_connected.connect([this](PeerId p) { opened.push_back(p); });
        events += layer.peer_disconnected.connect([this](PeerId p) { closed.push_back(p); });
        layer.set_receiver([this, server](PeerId from, int channel, std::span<const uint8_t> f) {
            // The server flag tells dispatch which end this is, and so which direction of calls to
            // accept. A refused frame returns false and shows up in the layer's dropped_frames().
            return rpc::dispatch(f, from, server, [&](PeerId p, const auto& call) {
                       using T = std::decay_t<decltype(call)>;
                       if constexpr (std::is_same_v<T, rpc::SubmitChat>) texts.push_back(call.text);
                       if constexpr (std::is_same_v<T, rpc::ReceiveChat>) texts.push_back(call.text);
                       if constexpr (std::is_same_v<T, rpc::SubmitState>) {
                           ++states;
                           state_x.push_back(call.pos.x);
                       }
                       // Snapshots share the counter with client states but leave state_x alone,
                       // so a client's states counts snapshots and a server's counts positions.
                       if constexpr (std::is_same_v<T, rpc::ReceiveSnapshot>) ++states;
                       // Runs for every accepted call, so senders and channels stay parallel, in
                       // order of arrival.
                       senders.push_back(p);
                       channels.push_back(channel);
                   }) == rpc::DecodeError::none;
        });
    }
    MultiplayerLayer layer;
    // Declared after layer so that it is destroyed before the layer whose signals it is connected
    // to.
    ConnectionSet events;
    int connected = 0, failed = 0, lost = 0, states = 0;
    std::vector<PeerId> opened, closed, senders;
    std::vector<int> channels;
    std::vector<std::string> texts;
    std::vector<float> state_x;
};

// The parameter: the server's host on a network thread of its own.
class EnetTransportTest : public ::testing::TestWithParam<bool> {
protected:
    EnetTransportTest() : loop(clock) {}
    // Listens on a port the system picks, so tests do not collide over a fixed number, and returns
    // it. The port is read before the transport moves into the layer.
    int listen(Peerish& server, size_t max_peers = 8) {
        std::error_code ec;
        auto t = make_enet_server(loop, {0, max_peers, "127.0.0.1", GetParam()}, ec);
        EXPECT_FALSE(ec) << ec.message();
        const int port = enet_local_port(*t);
        server.layer.install(std::move(t));
        return port;
    }
    // Returns nothing because ASSERT macros can only be used in void functions. It only starts the
    // attempt; callers pump until connected or failed changes.
    void connect(Peerish& client, int port, double timeout = 5.0) {
        std::error_code ec;
        auto t = make_enet_client(loop, "127.0.0.1", port, timeout, ec);
        ASSERT_FALSE(ec) << ec.message();
        client.layer.install(std::move(t));
    }
    SystemClock clock;
    FrameLoop loop;
};

TEST_P(EnetTransportTest, CallsCrossOnBothChannelsWithPeerIds) {
    Peerish server(loop, true), client(loop, false);
    const int port = listen(server);
    ASSERT_GT(port, 0);
    connect(client, port);
    // The two ends learn of the connection at different moments, so both are awaited before the id
    // is compared.
    ASSERT_TRUE(pump_until(loop, [&] { return client.connected == 1 && server.opened.size() == 1; }));
    const PeerId id = client.layer.unique_id();
    EXPECT_EQ(server.opened[0], id);
    EXPECT_GE(id, 2);

    ASSERT_TRUE(rpc::send(client.layer, 1, rpc::SubmitChat{"merhaba"}));
    ASSERT_TRUE(rpc::send(client.layer, 1, rpc::SubmitState{{1, 2, 3}, 0.5}));
    ASSERT_TRUE(rpc::send(server.layer, id, rpc::ReceiveChat{"", "selam"}));
    ASSERT_TRUE(rpc::send(server.layer, id, rpc::ReceiveSnapshot{std::vector<uint8_t>(440, 1)}));
    // Two states at the server from a single send, since a client's state goes out again in the
    // next frame.
    ASSERT_TRUE(pump_until(loop, [&] { return server.states == 2 && client.states == 1 && client.texts.size() == 1; }));
    EXPECT_EQ(server.texts, std::vector<std::string>{"merhaba"});
    // The client's state went out twice (below); the server's snapshot once.
    EXPECT_EQ(server.senders, (std::vector<PeerId>{id, id, id}));
    EXPECT_EQ(std::count(server.channels.begin(), server.channels.end(), CHANNEL_STATE), 2);
    EXPECT_EQ(client.texts, std::vector<std::string>{"selam"});
    EXPECT_EQ(client.senders, (std::vector<PeerId>{1, 1}));

    // A server-to-client call from a client is dropped by the server.
    std::vector<uint8_t> forged;
    // Encoded by hand and given to the layer as a raw frame, so it reaches the server as a
    // well-formed call in the wrong direction.
    ASSERT_TRUE(rpc::encode(rpc::ReceiveChat{"", "sahte"}, forged));
    ASSERT_TRUE(client.layer.send(1, CHANNEL_RELIABLE, Delivery::reliable, forged));
    ASSERT_TRUE(pump_until(loop, [&] { return server.layer.dropped_frames() == 1; }));
    EXPECT_EQ(server.texts.size(), 1u);

    // Closing the peer from the server: the client loses its connection.
    server.layer.close_peer(id);
    ASSERT_TRUE(pump_until(loop, [&] { return client.lost == 1 && server.closed.size() == 1; }));
    // The peer is already gone, so closing it again must not report a second disconnect; the short
    // pump gives one time to appear.
    server.layer.close_peer(id);
    test::pump_for(loop, 0.05);
    EXPECT_EQ(server.closed.size(), 1u);
}

TEST_P(EnetTransportTest, AClientsStateGoesOutAgainInTheNextFrameUnlessANewerOneWent) {
    Peerish server(loop, true), client(loop, false);
    const int port = listen(server);
    connect(client, port);
    ASSERT_TRUE(pump_until(loop, [&] { return client.connected == 1 && server.opened.size() == 1; }));

    ASSERT_TRUE(rpc::send(client.layer, 1, rpc::SubmitState{{1, 0, 0}, 0.0}));
    ASSERT_TRUE(pump_until(loop, [&] { return server.states == 2; }));
    // Pumping on after the second arrival shows that no third copy follows.
    test::pump_for(loop, 0.1);
    EXPECT_EQ(server.state_x, (std::vector<float>{1, 1}));  // the copy, once

    // Two states in one frame: the older one's copy is dropped for the newer one's.
    ASSERT_TRUE(rpc::send(client.layer, 1, rpc::SubmitState{{2, 0, 0}, 0.0}));
    ASSERT_TRUE(rpc::send(client.layer, 1, rpc::SubmitState{{3, 0, 0}, 0.0}));
    // Two from before plus 2, 3 and 3 make five. State 2 goes out once, because state 3 takes its
    // place as the one to repeat before the next frame.
    ASSERT_TRUE(pump_until(loop, [&] { return server.states == 5; }));
    test::pump_for(loop, 0.1);
    EXPECT_EQ(server.state_x, (std::vector<float>{1, 1, 2, 3, 3}));

    // Reliable calls go once.
    ASSERT_TRUE(rpc::send(client.layer, 1, rpc::SubmitChat{"bir kez"}));
    ASSERT_TRUE(pump_until(loop, [&] { return server.texts.size() == 1; }));
    test::pump_for(loop, 0.1);
    EXPECT_EQ(server.texts.size(), 1u);
}

TEST_P(EnetTransportTest, ServerShutdownIsALostConnectionAndClientCloseIsSeenAtTheServer) {
    Peerish server(loop, true), a(loop, false), b(loop, false);
    const int port = listen(server);
    connect(a, port);
    connect(b, port);
    ASSERT_TRUE(pump_until(loop, [&] { return a.connected == 1 && b.connected == 1; }));
    const PeerId ida = a.layer.unique_id();
    a.layer.close();
    ASSERT_TRUE(pump_until(loop, [&] { return server.closed.size() == 1; }));
    EXPECT_EQ(server.closed[0], ida);
    // Closing one's own end raises neither a lost nor a failed event there; only the other side is
    // told.
    EXPECT_EQ(a.lost + a.failed, 0);
    server.layer.close();
    ASSERT_TRUE(pump_until(loop, [&] { return b.lost == 1; }));
    EXPECT_EQ(b.failed, 0);
}

TEST_P(EnetTransportTest, NoServerFailsTheAttemptAfterTheTimeout) {
    Peerish server(loop, true), client(loop, false);
    // Listening first and closing again yields a port number that was free a moment ago.
    const int port = listen(server);
    server.layer.close();  // the port is now silent
    connect(client, port, 0.3);
    // The attempt gives up after 0.3 s; the pump's 5 s is only an upper bound for the test.
    ASSERT_TRUE(pump_until(loop, [&] { return client.failed == 1; }, 5.0));
    EXPECT_EQ(client.connected, 0);
    // An attempt that never connected counts as failed, not as a lost connection.
    EXPECT_EQ(client.lost, 0);
}

TEST_P(EnetTransportTest, ServerAcceptsAtMostItsPeerCount) {
    Peerish server(loop, true), a(loop, false), b(loop, false);
    // Room for a single peer, which a takes before b tries.
    const int port = listen(server, 1);
    connect(a, port);
    ASSERT_TRUE(pump_until(loop, [&] { return a.connected == 1; }));
    connect(b, port, 0.5);
    ASSERT_TRUE(pump_until(loop, [&] { return b.failed == 1; }, 5.0));
    // The refused client never appears at the server as a peer.
    EXPECT_EQ(server.opened.size(), 1u);
}

TEST_P(EnetTransportTest, IdleServerSleepsUntilADatagramArrives) {
    Peerish server(loop, true);
    const int port = listen(server);
    // Runs what the set-up left queued, so that it is not mistaken for activity below.
    loop.step(0.0);
    // An io_context that has stopped returns from its run functions at once until it is restarted.
    // Without this the check below would see 0 handlers without having waited.
    loop.io().restart();
    // Nothing to do: the reactor runs no handler at all (no polling timer).
    EXPECT_EQ(loop.io().run_one_for(std::chrono::milliseconds(200)), 0u);
    Peerish client(loop, false);
    connect(client, port);
    ASSERT_TRUE(pump_until(loop, [&] { return client.connected == 1; }));
    client.layer.close();
    ASSERT_TRUE(pump_until(loop, [&] { return server.closed.size() == 1; }));
    // Once the last peer is gone, the server goes back to sleep.
    test::pump_for(loop, 0.1);
    // Restarted for the same reason as above: the pumping may have left the context stopped.
    loop.io().restart();
    EXPECT_EQ(loop.io().run_one_for(std::chrono::milliseconds(200)), 0u);
}

TEST_P(EnetTransportTest, CreationErrors) {
    Peerish server(loop, true);
    const int port = listen(server);
    std::error_code ec;
    // The first server still holds this port, so binding it again fails.
    EXPECT_EQ(make_enet_server(loop, {port, 4, "127.0.0.1", GetParam()}, ec), nullptr);
    EXPECT_EQ(ec, std::errc::address_in_use) << ec.message();
    // Ports end at 65535, so 70000 is rejected as an argument.
    EXPECT_EQ(make_enet_server(loop, {70000, 4, "", GetParam()}, ec), nullptr);
    EXPECT_EQ(ec, std::errc::invalid_argument);
    // Port 0 means "pick one" only when binding; as a destination it is an error.
    EXPECT_EQ(make_enet_client(loop, "127.0.0.1", 0, 1.0, ec), nullptr);
    EXPECT_TRUE(ec);
    // An empty host gives no address to connect to.
    EXPECT_EQ(make_enet_client(loop, "", 7777, 1.0, ec), nullptr);
    EXPECT_TRUE(ec);
}

TEST_P(EnetTransportTest, TwoClientLayersInOneProcessFailAndConnectIndependently) {
    Peerish server(loop, true), good(loop, false), bad(loop, false);
    const int port = listen(server);
    // Opened and closed to get a port where nobody answers, while the real server keeps running.
    Peerish gone(loop, true);
    const int dead_port = listen(gone);
    gone.layer.close();
    connect(good, port);
    connect(bad, dead_port, 0.3);
    // Both attempts run on one loop at the same time, and the failure of one must not disturb the
    // other.
    ASSERT_TRUE(pump_until(loop, [&] { return good.connected == 1 && bad.failed == 1; }));
    EXPECT_EQ(good.failed, 0);
    EXPECT_EQ(bad.connected, 0);
    ASSERT_TRUE(rpc::send(good.layer, 1, rpc::SubmitChat{"tek"}));
    ASSERT_TRUE(pump_until(loop, [&] { return server.texts.size() == 1; }));
}

// Bool() yields false and true, so each test runs with the server's host on the game thread and
// again on a network thread; the lambda puts that into the test name.
INSTANTIATE_TEST_SUITE_P(Loopback, EnetTransportTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "network_thread" : "game_thread"); });

}  // namespace
}  // namespace talvor
