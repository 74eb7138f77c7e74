// ENet links through a relay on 127.0.0.1 that can cut the link or add jitter: a cut of a few
// seconds is survived and a dead link still ends in bounded time.
#include <gtest/gtest.h>

#include <chrono>

#include "engine/loop/clock.h"
#include "engine/net/enet_host.h"
#include "engine/net/enet_transport.h"
#include "engine/net/multiplayer_layer.h"
#include "shared/remote_calls.h"
#include "support/pump.h"
#include "support/udp_relay.h"

namespace talvor {
namespace {

using test::pump_for;
using test::pump_until;
using Clock = std::chrono::steady_clock;

struct End {
    End(FrameLoop& loop, bool server) : layer(loop) {
        events += layer.connected_to_server.connect([this] { ++connected; });
        events += layer.server_disconnected.connect([this] { ++lost; });
        events += layer.connection_failed.connect([this] { ++lost; });
        events += layer.peer_connected.connect([this](PeerId p) { peer = p; });
        events += layer.peer_disconnected.connect([this](PeerId) { ++lost; });
        layer.set_receiver([this, server](PeerId from, int, std::span<const uint8_t> f) {
            return rpc::dispatch(f, from, server, [&](PeerId, const auto& call) {
                       using T = std::decay_t<decltype(call)>;
                       if constexpr (std::is_same_v<T, rpc::SubmitChat> || std::is_same_v<T, rpc::ReceiveChat>)
                           texts.push_back(call.text);
                   }) == rpc::DecodeError::none;
        });
    }
    MultiplayerLayer layer;
    ConnectionSet events;
    PeerId peer = 0;
    int connected = 0, lost = 0;
    std::vector<std::string> texts;
};

class EnetOutageTest : public ::testing::Test {
protected:
    EnetOutageTest() : loop(clock), server(loop, true), client(loop, false) {
        std::error_code ec;
        auto s = make_enet_server(loop, {0, 8, "127.0.0.1", false}, ec);
        EXPECT_FALSE(ec) << ec.message();
        relay = std::make_unique<test::UdpRelay>(loop.io(), enet_local_port(*s));
        server.layer.install(std::move(s));
    }
    void connect() {
        std::error_code ec;
        auto c = make_enet_client(loop, "127.0.0.1", relay->port(), 5.0, ec);
        ASSERT_FALSE(ec) << ec.message();
        client.layer.install(std::move(c));
        ASSERT_TRUE(pump_until(loop, [&] { return client.connected == 1 && server.layer.peer_confirmed(server.peer); }));
    }
    SystemClock clock;
    FrameLoop loop;
    End server, client;
    std::unique_ptr<test::UdpRelay> relay;
};

TEST_F(EnetOutageTest, CutOfSixSecondsThenBackKeepsTheLinkAndDeliversWhatWasSentMeanwhile) {
    connect();
    relay->cut();
    // Reliable calls in flight throughout the cut, so both ends back off their resends.
    ASSERT_TRUE(rpc::send(server.layer, server.peer, rpc::ReceiveChat{"", "kesintide"}));
    ASSERT_TRUE(rpc::send(client.layer, SERVER_PEER_ID, rpc::SubmitChat{"buradayim"}));
    // Longer than the 5 s a cut must be survived: ENet's own back-off would put the next resend
    // past the link time-out from here.
    pump_for(loop, 6.0);
    ASSERT_GT(relay->dropped(), 0u);
    relay->heal();
    const auto healed = Clock::now();
    ASSERT_TRUE(pump_until(loop, [&] { return !client.texts.empty() && !server.texts.empty(); }, 8.0));
    // Found within a resend or so, not after a back-off of seconds.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - healed).count(), 2.0);
    pump_for(loop, 3.0);
    EXPECT_EQ(client.lost + server.lost, 0);
    ASSERT_TRUE(rpc::send(client.layer, SERVER_PEER_ID, rpc::SubmitChat{"hala"}));
    ASSERT_TRUE(pump_until(loop, [&] { return server.texts.size() == 2; }));
}

TEST_F(EnetOutageTest, LinkThatStaysDeadEndsAtBothEndsWithinItsBound) {
    connect();
    relay->cut();
    const auto start = Clock::now();
    ASSERT_TRUE(pump_until(loop, [&] { return client.lost == 1 && server.lost == 1; }, 30.0));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // The idle ping goes out within half a second; lost after the link time-out plus one resend.
    EXPECT_GE(took, LINK_TIMEOUT_MS / 1000.0 - 0.5);
    EXPECT_LE(took, (LINK_TIMEOUT_MS + RETRANSMIT_CAP_MS) / 1000.0 + 2.0);
    EXPECT_EQ(client.layer.status(), ConnectionStatus::disconnected);
}

}  // namespace
}  // namespace talvor
