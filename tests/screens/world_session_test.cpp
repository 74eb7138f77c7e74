// The world scene on a real client session, against a scripted server layer on the in-memory
// network: the local id comes from the handshake, replication calls become avatars, and the
// local avatar's reports reach the server as submit_state.
#include <gtest/gtest.h>

#include "client_rig.h"
#include "shared/remote_calls.h"
#include "shared/snapshot_codec.h"
#include "world/world_scene.h"

namespace talvor {
namespace {

class WorldSessionTest : public ::testing::Test, protected test::ClientRig<ManualClock> {
protected:
    WorldSessionTest() : server(loop) {
        server.install(network.make_server());
        server.set_receiver([this](PeerId from, int, std::span<const uint8_t> f) {
            return rpc::dispatch(f, from, true, [&](PeerId, const auto& call) {
                       using T = std::decay_t<decltype(call)>;
                       if constexpr (std::is_same_v<T, rpc::SubmitState>) states.push_back(call);
                   }) == rpc::DecodeError::none;
        });
        events += session.login_succeeded.connect([this] {
            scene = std::make_unique<WorldScene>(context);
            scene->start();
        });
        events += loop.on_physics([this](double dt) {
            if (scene) scene->physics_step(dt);
        });
    }

    void pump(int frames = 2) {
        for (int i = 0; i < frames; ++i) {
            clock.advance_us(16667);
            loop.step(1.0 / 60.0);
            if (scene) scene->frame(1.0 / 60.0);
        }
    }

    template <class Call>
    void say(const Call& c) {
        ASSERT_TRUE(rpc::send(server, id, c));
    }

    void enter() {
        ASSERT_FALSE(session.connect_and_auth_with(network.make_client(), "Ayşe", "gizli-123", false));
        pump();
        ASSERT_TRUE(session.is_online());
        id = client_layer.unique_id();
        say(rpc::LoginAccepted{"Ayşe", {0, 1, -60}, 0.25, GameData::pack_look(0, 1, 1)});
        pump();
        ASSERT_NE(scene, nullptr);
    }

    MultiplayerLayer server;
    std::unique_ptr<WorldScene> scene;
    ConnectionSet events;
    PeerId id = 0;
    std::vector<rpc::SubmitState> states;
};

TEST_F(WorldSessionTest, ReplicationBecomesAvatarsAndReportsReachTheServer) {
    enter();
    EXPECT_EQ(scene->local_id(), static_cast<int64_t>(id));
    Player* local = scene->local_player();
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->player_name, "Ayşe");
    EXPECT_EQ(local->look.gender, 1);

    say(rpc::SpawnPlayer{77, "Mert", {4, 0, -58}, 0.0, GameData::pack_look(1, 0, 0)});
    pump();
    ASSERT_NE(scene->player(77), nullptr);

    // One snapshot naming the local player and the other: only the other gets a sample.
    std::vector<uint8_t> payload(2 * SnapshotCodec::ENTRY_SIZE);
    SnapshotCodec::write(payload, 0, id, SnapshotCodec::quantize({9, 9, 9}, 0));
    SnapshotCodec::write(payload, 1, 77, SnapshotCodec::quantize({5, 0, -58}, 1.0));
    say(rpc::ReceiveSnapshot{payload});
    pump(30);
    EXPECT_NEAR(scene->player(77)->position().x, 5.0f, 1e-4f);
    EXPECT_NEAR(local->position().x, 0.0f, 1e-4f);

    // The local avatar landed and stands still: its reports went out, then one a second.
    const size_t before = states.size();
    EXPECT_GE(before, 1u);
    EXPECT_NEAR(states.back().pos.z, -60.0f, 1e-3f);
    EXPECT_NEAR(states.back().rot_y, 0.25, 1e-6);

    say(rpc::CorrectPosition{{1, 0, -61}});
    pump(6);
    EXPECT_EQ(scene->corrections_received(), 1u);
    ASSERT_GT(states.size(), before);
    EXPECT_NEAR(states.back().pos.x, 1.0f, 1e-4f) << "the next slot reports the corrected place";

    say(rpc::DespawnPlayer{77});
    pump();
    EXPECT_EQ(scene->player(77), nullptr);
}

}  // namespace
}  // namespace talvor
