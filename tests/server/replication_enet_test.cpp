// Replication over real ENet sockets on 127.0.0.1: fifty clients in one crowd that keeps
// moving, so that views fill up to the cap, players come and go, and snapshots flow on the
// unreliable channel while spawns and despawns take the reliable one.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/enet_transport.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/text/pcg32.h"
#include "server/game_server.h"
#include "server_harness.h"
#include "shared/remote_calls.h"
#include "shared/snapshot_codec.h"
#include "support/pump.h"
#include "support/temp_dir.h"

namespace talvor {
namespace {

constexpr int CLIENTS = 50;

struct EnetClient {
    explicit EnetClient(FrameLoop& loop) : layer(loop) {}

    MultiplayerLayer layer;
    ConnectionSet events;
    bool authed = false;
    int64_t char_id = 0;
    bool in_world = false;
    std::set<PeerId> known;  // rebuilt from spawns and despawns
    size_t snapshots = 0;
    size_t despawns = 0;
    std::vector<std::string> faults;
};

class ReplicationOverEnet : public ::testing::Test {
protected:
    ReplicationOverEnet() : loop(clock), server_layer(loop) {
        dir = test::make_temp_dir("enet_replication");
        std::error_code ec;
        auto t = make_enet_server(loop, {0, CLIENTS + 8, "127.0.0.1", true}, ec);
        EXPECT_FALSE(ec) << ec.message();
        if (t) {
            port = enet_local_port(*t);
            server_layer.install(std::move(t));
        }
        GameServer::Options o;
        o.data_dir = dir.string();
        o.log_info = [](const std::string&) {};
        o.log_error = [](const std::string&) {};
        server = std::make_unique<GameServer>(loop, server_layer, o);
        rpc::route_to_server(server_layer, *server);
        clock.advance_s(1.0);
    }
    ~ReplicationOverEnet() override {
        clients.clear();
        server.reset();
        std::filesystem::remove_all(dir);
    }

    void add_client(const std::string& user) {
        auto c = std::make_unique<EnetClient>(loop);
        EnetClient* raw = c.get();
        std::error_code ec;
        raw->layer.install(make_enet_client(loop, "127.0.0.1", port, 5.0, ec));
        EXPECT_FALSE(ec) << ec.message();
        raw->events += raw->layer.connected_to_server.connect([raw, user] {
            rpc::send(raw->layer, SERVER_PEER_ID,
                      rpc::RequestAuth{user, "sifre123", GameConstants::PROTOCOL_VERSION, true});
        });
        raw->layer.set_receiver([raw](PeerId from, int, std::span<const uint8_t> frame) {
            return rpc::dispatch(frame, from, false, [raw](PeerId, const auto& call) { record(*raw, call); }) ==
                   rpc::DecodeError::none;
        });
        clients.push_back(std::move(c));
    }

    template <class T>
    static void record(EnetClient& c, const T& call) {
        if constexpr (std::is_same_v<T, rpc::AuthResult>) c.authed = call.ok;
        if constexpr (std::is_same_v<T, rpc::CharactersUpdated>) {
            if (!call.character_list.empty()) c.char_id = call.character_list.back().id;
        }
        if constexpr (std::is_same_v<T, rpc::LoginAccepted>) c.in_world = true;
        if constexpr (std::is_same_v<T, rpc::SpawnPlayer>) {
            if (!c.known.insert(static_cast<PeerId>(call.id)).second)
                c.faults.push_back("spawned twice: " + std::to_string(call.id));
        }
        if constexpr (std::is_same_v<T, rpc::DespawnPlayer>) {
            ++c.despawns;
            if (c.known.erase(static_cast<PeerId>(call.id)) == 0)
                c.faults.push_back("despawn of a stranger: " + std::to_string(call.id));
        }
        if constexpr (std::is_same_v<T, rpc::ReceiveSnapshot>) {
            ++c.snapshots;
            if (call.data.empty() || call.data.size() % SnapshotCodec::ENTRY_SIZE != 0 ||
                call.data.size() > GameConstants::AOI_MAX_VISIBLE * SnapshotCodec::ENTRY_SIZE)
                c.faults.push_back("snapshot of " + std::to_string(call.data.size()) + " bytes");
            for (int32_t id : SnapshotCodec::decode(call.data).ids)
                if (!c.known.count(id)) c.faults.push_back("entry of a stranger: " + std::to_string(id));
        }
    }

    // One frame of 50 ms of game time: exactly one network tick.
    void tick() {
        clock.advance_ms(50);
        loop.step(0.05);
        test::pump_for(loop, 0.003);  // the sockets' moment of real time
    }
    template <class F>
    bool all(F&& f) {
        for (auto& c : clients)
            if (!f(*c)) return false;
        return true;
    }
    std::set<PeerId> server_view(const EnetClient& c) {
        std::set<PeerId> out;
        if (const auto* p = server->players().find(c.layer.unique_id()))
            for (const auto& e : (*p)->visible) out.insert(e.player->id);
        return out;
    }

    ManualClock clock;
    FrameLoop loop;
    MultiplayerLayer server_layer;
    std::filesystem::path dir;
    int port = 0;
    std::unique_ptr<GameServer> server;
    std::vector<std::unique_ptr<EnetClient>> clients;
};

TEST_F(ReplicationOverEnet, ClientViewsMatchTheServersVisibleSets) {
    ASSERT_GT(port, 0);
    for (int i = 0; i < CLIENTS; ++i) add_client("enet" + std::to_string(i));
    ASSERT_TRUE(test::pump_until(loop, [&] { return all([](EnetClient& c) { return c.authed; }); }));

    clock.advance_s(0.5);  // clear of the lobby throttle
    for (size_t i = 0; i < clients.size(); ++i)
        rpc::send(clients[i]->layer, SERVER_PEER_ID, rpc::RequestCreateCharacter{"Enet" + std::to_string(i), 0, 0, 0});
    ASSERT_TRUE(test::pump_until(loop, [&] { return all([](EnetClient& c) { return c.char_id > 0; }); }));
    clock.advance_s(0.5);
    for (auto& c : clients) rpc::send(c->layer, SERVER_PEER_ID, rpc::RequestEnterWorld{c->char_id});
    ASSERT_TRUE(test::pump_until(loop, [&] { return all([](EnetClient& c) { return c.in_world; }); }));
    ASSERT_EQ(server->players().size(), static_cast<size_t>(CLIENTS));

    // All in one layer, on a 100 m square: dense enough to fill central views to the cap, wide
    // enough that players at the corners keep crossing the radii.
    Pcg32 rng(2026);
    std::map<PeerId, Vec3f> heading;
    for (PeerId id : server->players().keys()) {
        server->move_to_layer_for_test(id, 1);
        server->place_for_test(id, Vec3f{rng.uniformf(-50, 50), 1.0f, rng.uniformf(-50, 50)});
        heading[id] = Vec3f{rng.uniformf(-3, 3), 0.0f, rng.uniformf(-3, 3)};
    }
    size_t max_view = 0;
    for (int t = 0; t < 160; ++t) {
        for (auto& [id, p] : server->players()) {
            Vec3f& v = heading[id];
            Vec3f pos = p->pos();
            pos.x += v.x;
            pos.z += v.z;
            if (pos.x < -50 || pos.x > 50) v.x = -v.x;
            if (pos.z < -50 || pos.z > 50) v.z = -v.z;
            server->place_for_test(id, pos, p->rot_y() + 0.1);
        }
        tick();
        for (auto& [id, p] : server->players()) max_view = std::max(max_view, p->visible.size());
    }
    EXPECT_EQ(max_view, static_cast<size_t>(GameConstants::AOI_MAX_VISIBLE)) << "the crowd never filled a view";

    EXPECT_TRUE(test::pump_until(loop, [&] { return all([&](EnetClient& c) { return c.known == server_view(c); }); }));
    size_t snapshots = 0;
    size_t despawns = 0;
    for (auto& c : clients) {
        EXPECT_EQ(c->known, server_view(*c)) << "client " << c->layer.unique_id();
        EXPECT_TRUE(c->faults.empty()) << c->faults.size() << " faults, first: " << c->faults.front();
        snapshots += c->snapshots;
        despawns += c->despawns;
    }
    EXPECT_GT(snapshots, static_cast<size_t>(CLIENTS) * 100);
    EXPECT_GT(despawns, static_cast<size_t>(CLIENTS)) << "players never left each other's views";
}

}  // namespace
}  // namespace talvor
