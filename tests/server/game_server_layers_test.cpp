// Layer choice for players entering the world.
#include <gtest/gtest.h>

#include "server_harness.h"

namespace talvor {
namespace {

using testing::Client;
using testing::ServerHarness;

TEST(GameServerLayers, SoloEntryPicksTheFullestLayerBelowTheCap) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> counts;  // layer_counts in table order
        int expected;
    } cases[] = {
        {"empty world", {}, 1},
        {"20 and 5", {{1, 20}, {2, 5}}, 2},
        {"19 and 5", {{1, 19}, {2, 5}}, 1},
        {"equal: first opened wins", {{2, 5}, {1, 5}}, 2},
        {"over the cap through parties", {{1, 80}, {2, 3}}, 2},
        {"all full: smallest free number", {{1, 20}, {3, 20}}, 2},
        {"all full, no gap", {{2, 20}, {1, 25}, {3, 20}}, 4},
    };
    ServerHarness h;
    int n = 0;
    std::vector<PeerId> bots;
    Client* entered = nullptr;
    for (const Case& k : cases) {
        // Everyone of the last case leaves; bots make the layers of this one, in table order.
        h.remove(bots);
        bots.clear();
        if (entered) h.net.cut(entered->id());
        h.pump();
        ASSERT_TRUE(h.server->layer_counts().empty()) << k.what;
        for (auto [layer, count] : k.counts) {
            auto more = h.fill_layer(layer, count);
            bots.insert(bots.end(), more.begin(), more.end());
        }
        const int before = h.server->layer_counts().find(k.expected) ? *h.server->layer_counts().find(k.expected) : 0;
        const std::string name = "Oyuncu" + std::to_string(n++);
        Client& c = h.enter(name, name);
        entered = &c;
        EXPECT_EQ(h.player(c).layer, k.expected) << k.what;
        EXPECT_EQ(*h.server->layer_counts().find(k.expected), before + 1) << k.what;
        EXPECT_EQ(c.last<rpc::ReceiveLayer>().layer, k.expected) << k.what;
        EXPECT_EQ(c.last<rpc::ReceiveLayer>().population, before + 1) << k.what;
    }
}

// A layer that empties loses its place in the table; opened again, it comes last.
TEST(GameServerLayers, AReopenedLayerCountsFromItsReopening) {
    ServerHarness h;
    Client& a = h.enter("ilk", "Ilk");  // layer 1
    h.fill_layer(2, 1);                 // layer 2 opened after it, as full as layer 1
    h.net.cut(a.id());
    h.pump();
    EXPECT_FALSE(h.server->layer_counts().contains(1));
    h.fill_layer(1, 1);  // reopened: now after layer 2
    Client& b = h.enter("sonra", "Sonra");
    EXPECT_EQ(h.player(b).layer, 2);
}

TEST(GameServerLayers, EntryAnnouncesTheNewPopulationToTheWholeLayerOnly) {
    ServerHarness h;
    Client& a = h.enter("birinci", "Birinci");
    auto crowd = h.fill_layer(1, 20);  // layer 1 full for solo entries
    Client& b = h.enter("ikinci", "Ikinci");
    ASSERT_EQ(h.player(b).layer, 2);
    h.remove(crowd);
    a.clear();
    b.clear();
    Client& c = h.enter("ucuncu", "Ucuncu");  // the fullest below the cap: layer 2 with 1
    EXPECT_EQ(h.player(c).layer, 1);          // 1 and 1: layer 1 opened first
    EXPECT_EQ(a.last<rpc::ReceiveLayer>().population, 2);
    EXPECT_EQ(b.count<rpc::ReceiveLayer>(), 0u);
    EXPECT_EQ(b.last<rpc::ReceiveOnlineCount>().count, 3);
}

}  // namespace
}  // namespace talvor

namespace talvor {
namespace {

using testing::Client;
using testing::ServerHarness;

// A party join is the one way to change layer: the mover's viewers lose it at once and both
// layers hear their new populations, the old one first.
TEST(GameServerLayers, JoiningALeaderElsewhereMovesThePlayer) {
    ServerHarness h;
    Client& leader = h.enter("lider", "Lider");  // layer 1
    auto crowd = h.fill_layer(1, 20);
    Client& mover = h.enter("gocmen", "Gocmen");  // layer 2
    Client& viewer = h.enter("bakan", "Bakan");   // layer 2
    h.remove(crowd);
    ASSERT_EQ(h.player(mover).layer, 2);
    ASSERT_EQ(h.player(viewer).layer, 2);
    h.advance(0.05);  // a tick: both rebuilt, side by side at the spawn point
    h.pump();
    ASSERT_TRUE(h.player(viewer).visible.contains_id(mover.id()));
    ASSERT_FALSE(h.player(mover).fresh);

    h.send(leader, rpc::RequestParty{"invite", "gocmen"});
    h.pump();
    leader.clear();
    mover.clear();
    viewer.clear();
    h.send(mover, rpc::RequestParty{"accept", ""});
    h.pump();

    EXPECT_EQ(h.player(mover).layer, 1);
    EXPECT_TRUE(h.player(mover).fresh);
    EXPECT_EQ(*h.server->layer_counts().find(1), 2);
    EXPECT_EQ(*h.server->layer_counts().find(2), 1);
    EXPECT_EQ(viewer.names.at(0), "despawn_player");
    EXPECT_EQ(viewer.last<rpc::DespawnPlayer>().id, mover.id());
    EXPECT_TRUE(h.player(viewer).visible.empty());
    EXPECT_EQ(viewer.all<rpc::ReceiveLayer>().size(), 1u);
    EXPECT_EQ(viewer.last<rpc::ReceiveLayer>().population, 1);
    auto mover_layers = mover.all<rpc::ReceiveLayer>();
    ASSERT_EQ(mover_layers.size(), 1u);
    EXPECT_EQ(mover_layers[0].layer, 1);
    EXPECT_EQ(mover_layers[0].population, 2);
    EXPECT_EQ(leader.last<rpc::ReceiveLayer>().population, 2);
    EXPECT_TRUE(h.logged("[Sunucu] Gocmen katman 2 -> 1"));

    // Joining within one's own layer moves nothing and tells nobody about layers.
    Client& local = h.enter("yerel", "Yerel");
    ASSERT_EQ(h.player(local).layer, 1);
    h.advance(0.5);
    h.send(leader, rpc::RequestParty{"invite", "yerel"});
    h.pump();
    leader.clear();
    local.clear();
    h.info.clear();
    h.send(local, rpc::RequestParty{"accept", ""});
    h.pump();
    EXPECT_TRUE(h.player(local).party != nullptr);
    EXPECT_EQ(local.count<rpc::ReceiveLayer>(), 0u);
    EXPECT_EQ(leader.count<rpc::ReceiveLayer>(), 0u);
    for (const auto& line : h.info) EXPECT_EQ(line.find("katman"), std::string::npos) << line;
}

}  // namespace
}  // namespace talvor
