// Interest management and snapshots, through the real layers on the in-memory network.
//
// Players are placed by writing their accepted position directly: movement validation is
// tested elsewhere, and exact spots make the distance cases exact.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "server_harness.h"
#include "shared/snapshot_codec.h"

namespace talvor {
namespace {

using testing::Client;
using testing::ServerHarness;

class Replication : public ::testing::Test {
protected:
    Client& add(Vec3f pos, int race = 0) {
        const std::string name = "Oyuncu" + std::to_string(_count++);
        Client& c = h.enter(name, name, race);
        h.server->place_for_test(c.id(), pos);
        if (keep_in_layer_one) h.server->move_to_layer_for_test(c.id(), 1);
        return c;
    }
    const GameServer::ServerPlayer& sp(const Client& c) { return h.player(c); }

    void tick() {
        h.advance(0.05);
        h.pump();
    }
    // Ticks until just before c's own rebuild falls due.
    void tick_until_before_rebuild(const Client& c) {
        while ((sp(c).id + h.server->tick_count() + 1) % GameServer::VISIBILITY_EVERY_N_TICKS != 0) tick();
    }
    // Runs exactly the tick at which c's visible set is rebuilt by its phase.
    void tick_to_rebuild(const Client& c) {
        tick_until_before_rebuild(c);
        tick();
    }
    // Enough ticks for every player to have been rebuilt at least once.
    void settle() {
        for (int i = 0; i < GameServer::VISIBILITY_EVERY_N_TICKS; ++i) tick();
    }

    std::vector<PeerId> visible(const Client& c) {
        std::vector<PeerId> out;
        for (const auto& e : sp(c).visible) out.push_back(e.player->id);
        return out;
    }
    std::set<PeerId> visible_set(const Client& c) {
        auto v = visible(c);
        return {v.begin(), v.end()};
    }
    // The view as the client has rebuilt it from the spawns and despawns it received.
    static std::set<PeerId> seen(const Client& c) {
        std::set<PeerId> out;
        for (const auto& call : c.calls) {
            if (const auto* s = std::any_cast<rpc::SpawnPlayer>(&call)) out.insert(static_cast<PeerId>(s->id));
            if (const auto* d = std::any_cast<rpc::DespawnPlayer>(&call)) out.erase(static_cast<PeerId>(d->id));
        }
        return out;
    }
    static std::vector<SnapshotCodec::Decoded> snapshots(const Client& c) {
        std::vector<SnapshotCodec::Decoded> out;
        for (const auto& s : c.all<rpc::ReceiveSnapshot>()) {
            EXPECT_EQ(s.data.size() % SnapshotCodec::ENTRY_SIZE, 0u);
            EXPECT_LE(s.data.size(), GameConstants::AOI_MAX_VISIBLE * SnapshotCodec::ENTRY_SIZE);
            out.push_back(SnapshotCodec::decode(s.data));
        }
        return out;
    }

    ServerHarness h;
    bool keep_in_layer_one = true;
    int _count = 0;
};

TEST_F(Replication, NothingIsCountedWithNobodyInTheWorld) {
    for (int i = 0; i < 20; ++i) tick();
    h.advance(GameConstants::STATS_INTERVAL);
    EXPECT_EQ(h.server->tick_count(), 0);
    for (const std::string& line : h.info) EXPECT_FALSE(line.starts_with("[Durum]")) << line;

    Client& a = add({0, 0, 0});
    tick();
    EXPECT_EQ(h.server->tick_count(), 1);
    h.net.cut(a.id());
    h.pump();
    tick();
    EXPECT_EQ(h.server->tick_count(), 1);
}

TEST_F(Replication, DifferentLayersAtOneSpotNeverSeeEachOther) {
    keep_in_layer_one = false;
    Client& a = add({5, 0, 5});
    h.fill_layer(1, GameConstants::LAYER_SOLO_CAP);  // the next entry opens layer 2
    Client& b = add({5, 0, 5});
    Client& c = add({5, 0, 5});  // joins b in layer 2
    ASSERT_EQ(sp(a).layer, 1);
    ASSERT_EQ(sp(b).layer, 2);
    settle();
    EXPECT_TRUE(visible(a).empty());
    EXPECT_EQ(visible(b), std::vector<PeerId>{c.id()});
    EXPECT_EQ(visible(c), std::vector<PeerId>{b.id()});
    EXPECT_TRUE(seen(a).empty());
    EXPECT_TRUE(a.all<rpc::ReceiveSnapshot>().empty());
}

// Enter within 60 m, stay within 70 m, distance over all three axes.
TEST_F(Replication, EnterAndLeaveRadii) {
    Client& p = add({0, 0, 0});
    Client& far = add({65, 0, 0});
    Client& high = add({59, 20, 0});  // about 62.3 m
    Client& edge = add({0, 0, -60});
    settle();
    EXPECT_EQ(visible_set(p), (std::set<PeerId>{edge.id()}));

    // Already in view at 65 m: kept.
    h.server->place_for_test(far.id(), {30, 0, 0});
    tick_to_rebuild(p);
    ASSERT_TRUE(visible_set(p).count(far.id()));
    h.server->place_for_test(far.id(), {65, 0, 0});
    tick_to_rebuild(p);
    EXPECT_TRUE(visible_set(p).count(far.id()));
    h.server->place_for_test(far.id(), {70, 0, 0});
    tick_to_rebuild(p);
    EXPECT_TRUE(visible_set(p).count(far.id()));

    // Beyond 70 m: gone at p's first rebuild, not before.
    h.server->place_for_test(far.id(), {70.1f, 0, 0});
    tick_until_before_rebuild(p);
    EXPECT_TRUE(visible_set(p).count(far.id()));
    tick();
    EXPECT_FALSE(visible_set(p).count(far.id()));
    EXPECT_FALSE(visible_set(p).count(high.id()));
    EXPECT_EQ(seen(p), visible_set(p));
    EXPECT_EQ(p.last<rpc::DespawnPlayer>().id, far.id());
}

TEST_F(Replication, FortyOneCandidatesAdmitTheFortyNearest) {
    Client& p = add({0, 0, 0});
    std::vector<Client*> others;
    for (int i = 0; i < 41; ++i) others.push_back(&add({10.0f + static_cast<float>(i), 0, 0}));
    settle();
    std::set<PeerId> expected;
    for (int i = 0; i < 40; ++i) expected.insert(others[i]->id());
    EXPECT_EQ(visible_set(p), expected);
    EXPECT_EQ(seen(p), expected);  // the 41st was never spawned

    // The nearest walks off to 69 m: as a kept player it scores 0.64 × 69², above the
    // outsider's 50², so the outsider takes its place.
    h.server->place_for_test(others[0]->id(), {69, 0, 0});
    tick_to_rebuild(p);
    expected.erase(others[0]->id());
    expected.insert(others[40]->id());
    EXPECT_EQ(visible_set(p), expected);
    EXPECT_EQ(seen(p), expected);
    EXPECT_EQ(p.last<rpc::DespawnPlayer>().id, others[0]->id());
}

// One place left: a player in view at 50 m keeps it against a newcomer at 45 m and loses it
// to one at 39 m.
TEST_F(Replication, KeptPlayerCountsAtPointEightOfItsDistance) {
    Client& p = add({0, 0, 0});
    for (int i = 0; i < 39; ++i) add({0, 0, 5.0f + static_cast<float>(i) * 0.1f});
    Client& kept = add({50, 0, 0});
    settle();
    ASSERT_EQ(visible(p).size(), 40u);
    ASSERT_TRUE(visible_set(p).count(kept.id()));

    Client& newcomer = add({45, 0, 0});
    settle();
    EXPECT_TRUE(visible_set(p).count(kept.id()));
    EXPECT_FALSE(visible_set(p).count(newcomer.id()));

    h.server->place_for_test(newcomer.id(), {39, 0, 0});
    tick_to_rebuild(p);
    EXPECT_FALSE(visible_set(p).count(kept.id()));
    EXPECT_TRUE(visible_set(p).count(newcomer.id()));
    EXPECT_EQ(seen(p), visible_set(p));
}

// All 45 score 0: the first 40 in candidate order win, whoever p saw before.
TEST_F(Replication, CrowdOnOneSpotAdmitsTheFirstFortyInPlayersOrder) {
    Client& p = add({3, 0, 3});
    std::vector<PeerId> crowd;
    for (int i = 0; i < 45; ++i) crowd.push_back(add({3, 0, 3}).id());
    // First let p see the last 40: the first five stand far away.
    for (int i = 0; i < 5; ++i) h.server->place_for_test(crowd[i], {300, 0, 300});
    settle();
    ASSERT_EQ(visible(p), std::vector<PeerId>(crowd.begin() + 5, crowd.end()));

    for (int i = 0; i < 5; ++i) h.server->place_for_test(crowd[i], {3, 0, 3});
    tick_to_rebuild(p);
    EXPECT_EQ(visible(p), std::vector<PeerId>(crowd.begin(), crowd.begin() + 40));
    EXPECT_EQ(seen(p), visible_set(p));
}

// Ties across cells go by column (ascending cell x), then cell (ascending cell z), then
// players order: the first to enter loses its place for standing in a later column.
TEST_F(Replication, TiesAcrossCellsFollowColumnsThenCells) {
    // p comes last, so that its first rebuild meets all 41 at once. (Had it been rebuilt while
    // the crowd was still arriving, east would already be in view and, with its score of
    // 0.64 × 40², rightly keep its place against a newcomer at 40 m.)
    Client& east = add({40.5f, 0, 0.5f});          // cell x 1
    Client& north = add({0.5f, 0, 40.5f});         // cell x 0, z 1
    std::vector<PeerId> west;
    for (int i = 0; i < 39; ++i) west.push_back(add({-39.5f, 0, 0.5f}).id());  // cell x -2
    Client& p = add({0.5f, 0, 0.5f});
    settle();
    std::vector<PeerId> expected = west;
    expected.push_back(north.id());
    EXPECT_EQ(visible(p), expected);
    EXPECT_FALSE(visible_set(p).count(east.id()));
}

TEST_F(Replication, SnapshotsCarryChangesAndAKeyframeOncePerSecond) {
    Client& p = add({0, 0, 0});
    Client& o = add({10, 0, 0});
    settle();
    ASSERT_EQ(seen(p), (std::set<PeerId>{o.id()}));
    p.clear();

    // Standing still: the spawn counts as the first sending, then one entry per second.
    for (int i = 0; i < 60; ++i) tick();
    auto snaps = snapshots(p);
    ASSERT_EQ(snaps.size(), 3u);
    for (const auto& s : snaps) {
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s.ids[0], o.id());
        EXPECT_FLOAT_EQ(s.positions[0].x, 10.0f);
    }

    // A turn that changes only the quantized yaw goes out at the next tick.
    p.clear();
    h.server->place_for_test(o.id(), sp(o).pos(), 2.0 * std::numbers::pi / 256.0);
    tick();
    snaps = snapshots(p);
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(SnapshotCodec::quantize(snaps[0].positions[0], snaps[0].rotations[0]).w, 1);

    // A move below a centimetre changes nothing on the wire.
    p.clear();
    h.server->place_for_test(o.id(), sp(o).pos() + Vec3f{0.001f, 0.0f, 0.0f});
    tick();
    EXPECT_TRUE(snapshots(p).empty());
    // o's own pose never appears in its own snapshots.
    for (const auto& s : snapshots(o))
        for (int32_t id : s.ids) EXPECT_NE(id, o.id());
}

// A crowd of 202 whose snapshots carry 40 entries each makes some 90 KB of frames a tick, more
// than the part of the outbox that the snapshot pass hands over at once: the viewers before
// and after that hand-over each get one whole snapshot a tick, of their view in its order.
TEST_F(Replication, ATickOfManyFramesReachesEveryViewerWhole) {
    Client& first = add({0, 0, 0});
    const std::vector<PeerId> bots = h.fill_layer(1, 201);
    for (size_t i = 0; i < bots.size(); ++i)
        h.server->place_for_test(bots[i], Vec3f{static_cast<float>(i % 15), 0.0f, static_cast<float>(i / 15)});
    Client& last = add({1, 0, 1});
    settle();
    for (int round = 0; round < 3; ++round) {
        first.clear();
        last.clear();
        h.server->shift_all_for_test(Vec3f{round % 2 ? -0.02f : 0.02f, 0.0f, 0.0f});
        tick();
        for (Client* c : {&first, &last}) {
            const auto snaps = snapshots(*c);
            ASSERT_EQ(snaps.size(), 1u) << round;
            const std::vector<PeerId> view = visible(*c);
            ASSERT_EQ(view.size(), GameConstants::AOI_MAX_VISIBLE);
            ASSERT_EQ(std::vector<PeerId>(snaps[0].ids.begin(), snaps[0].ids.end()), view) << round;
            for (size_t i = 0; i < view.size(); ++i) {
                const Vec3f at = h.server->find_player(view[i])->pos();
                EXPECT_NEAR(snaps[0].positions[i].x, at.x, 0.006f) << round;
                EXPECT_NEAR(snaps[0].positions[i].z, at.z, 0.006f) << round;
            }
        }
    }
}

TEST_F(Replication, NewcomerGetsSpawnsAtOnceAndIsSeenAtTheOthersRebuild) {
    Client& a = add({0, 0, 0});
    Client& b = add({1, 0, 0});
    settle();
    a.clear();
    b.clear();

    Client& c = add({2, 0, 2});
    tick();
    EXPECT_EQ(seen(c), (std::set<PeerId>{a.id(), b.id()}));
    for (const auto& s : c.all<rpc::SpawnPlayer>()) {
        const Client& who = s.id == a.id() ? a : b;
        EXPECT_EQ(s.player_name, sp(who).name);
        EXPECT_EQ(s.pos, sp(who).pos());
        EXPECT_EQ(s.look, sp(who).look);
    }
    // The others see c from their own next rebuild on, at most four ticks after its entry.
    const int64_t entry_tick = h.server->tick_count();
    for (int i = 0; i < GameServer::VISIBILITY_EVERY_N_TICKS; ++i) {
        const int64_t now_tick = h.server->tick_count();
        for (Client* viewer : {&a, &b}) {
            bool rebuilt = false;
            for (int64_t t = entry_tick; t <= now_tick; ++t)
                rebuilt = rebuilt || (sp(*viewer).id + t) % GameServer::VISIBILITY_EVERY_N_TICKS == 0;
            EXPECT_EQ(seen(*viewer).count(c.id()) == 1, rebuilt) << "tick " << now_tick;
        }
        tick();
    }
    EXPECT_TRUE(seen(a).count(c.id()));
    EXPECT_TRUE(seen(b).count(c.id()));
}

TEST_F(Replication, StatisticsLineReportsTheLastInterval) {
    Client& a = add({0, 0, 0});
    Client& b = add({5, 0, 0});
    Client& far = add({300, 0, 300});
    auto stats_lines = [&] {
        std::vector<std::string> out;
        for (const std::string& l : h.info)
            if (l.starts_with("[Durum]")) out.push_back(l);
        return out;
    };
    while (stats_lines().empty()) tick();
    for (Client* c : {&a, &b, &far}) c->clear();
    const size_t before = stats_lines().size();
    int64_t ticks = 0;
    while (stats_lines().size() == before) {
        // a walks: b gets an entry every tick
        h.send(a, rpc::SubmitState{sp(a).pos() + Vec3f{0.05f, 0.0f, 0.0f}, sp(a).rot_y()});
        tick();
        ++ticks;
    }
    size_t bytes = 0;
    size_t packets = 0;
    for (Client* c : {&a, &b, &far}) {
        for (const auto& s : c->all<rpc::ReceiveSnapshot>()) {
            bytes += s.data.size();
            ++packets;
        }
    }
    ASSERT_GT(ticks, 0);
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "[Durum] 3 oyuncu, 1 katman | ort. görünen %.1f | ağ tick 0.00 ms (görünürlük 0.00) | "
                  "snapshot %.1f KB/s (%d paket/s)",
                  2.0 / 3.0, static_cast<double>(bytes) / 1024.0 / 30.0,
                  static_cast<int>(std::llround(static_cast<double>(packets) / 30.0)));
    // The longest frame of the interval closes the line.
    const std::string line = stats_lines().back();
    EXPECT_EQ(line.substr(0, std::strlen(expected)), expected);
    EXPECT_TRUE(std::regex_match(line.substr(std::strlen(expected)), std::regex(R"( \| en uzun kare [0-9]+\.[0-9] ms)")))
        << line;
}

}  // namespace
}  // namespace talvor
