// The server's peer check under churn: many links opening and closing in mixed order must leave
// has_peer() and send() agreeing exactly with peers(), and a new transport starts empty.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/memory_network.h"
#include "engine/net/multiplayer_layer.h"

namespace talvor {
namespace {

class PeerChurnTest : public ::testing::Test {
protected:
    PeerChurnTest() : loop(clock), net(loop), server(loop) { server.install(net.make_server()); }
    void pump() {
        for (int i = 0; i < 2; ++i) {
            clock.advance_ms(16);
            loop.step(0.016);
        }
    }
    void connect(int count) {
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<MultiplayerLayer>(loop));
            clients.back()->install(net.make_client());
        }
        pump();
    }
    // Every id ever handed out, open or closed, must match the set the server reports.
    void expect_consistent() {
        const std::vector<uint8_t> frame{1, 2, 3};
        size_t open = 0;
        for (const auto& c : clients) {
            const PeerId id = c->unique_id();
            const bool held = server.peers().count(id) != 0;
            open += held;
            ASSERT_EQ(server.has_peer(id), held) << id;
            ASSERT_EQ(server.send(id, 0, Delivery::reliable, frame), held) << id;
        }
        EXPECT_EQ(open, server.peers().size());
    }
    ManualClock clock;
    FrameLoop loop;
    MemoryNetwork net;
    MultiplayerLayer server;
    std::vector<std::unique_ptr<MultiplayerLayer>> clients;
};

TEST_F(PeerChurnTest, PeerCheckMatchesThePeerSetThroughGrowthAndMixedCloses) {
    connect(300);
    ASSERT_EQ(server.peers().size(), 300u);
    expect_consistent();

    // Close two of every three, in an order unrelated to the table's layout.
    std::vector<PeerId> ids;
    for (const auto& c : clients) ids.push_back(c->unique_id());
    for (size_t i = 0; i < ids.size(); ++i) {
        if ((i * 7) % 3 != 0) server.close_peer(ids[(i * 97) % ids.size()]);
    }
    pump();
    EXPECT_EQ(server.peers().size(), 100u);
    expect_consistent();

    connect(200);
    EXPECT_EQ(server.peers().size(), 300u);
    expect_consistent();

    EXPECT_FALSE(server.has_peer(0));
    EXPECT_FALSE(server.has_peer(1));

    const PeerId kept = *server.peers().begin();
    server.install(net.make_server());
    EXPECT_TRUE(server.peers().empty());
    EXPECT_FALSE(server.has_peer(kept));
}

}  // namespace
}  // namespace talvor
