// A state report with a non-finite position or yaw, sent over real loopback sockets, reaches
// the movement check and is answered with a correction to the last accepted position; the
// stored pose keeps its finite value. Once over ENet, once over WebSocket.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "socket_server.h"

namespace talvor {
namespace {

using testing::Client;
using testing::pump_real_time_until;

using Kind = testing::SocketKind;

class NonFiniteReport : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        rig = std::make_unique<testing::SocketServer>(GetParam(), test::make_temp_dir("non_finite"), &info);
        ASSERT_GT(rig->port, 0);
        client = rig->connect();
        ASSERT_EQ(client->layer.status(), ConnectionStatus::connected);
    }

    bool wait(const std::function<bool()>& done) { return pump_real_time_until(rig->loop, done); }

    template <class Call>
    void send(const Call& call) {
        ASSERT_TRUE(rpc::send(client->layer, SERVER_PEER_ID, call)) << Call::spec.name;
    }

    std::vector<std::string> info;  // outlives the server, which logs as it closes
    std::unique_ptr<testing::SocketServer> rig;
    std::unique_ptr<Client> client;
};

TEST_P(NonFiniteReport, IsCorrectedToTheLastAcceptedPose) {
    Client& c = *client;
    send(rpc::RequestAuth{"Sayisiz", "sifre123", GameConstants::PROTOCOL_VERSION, true});
    ASSERT_TRUE(wait([&] { return c.count<rpc::AuthResult>() == 1; }));
    send(rpc::RequestCreateCharacter{"Sayisiz", 1, 0, 0});
    ASSERT_TRUE(wait([&] { return c.count<rpc::CharactersUpdated>() == 1; }));
    send(rpc::RequestEnterWorld{c.last<rpc::CharactersUpdated>().character_list.at(0).id});
    ASSERT_TRUE(wait([&] { return c.count<rpc::LoginAccepted>() == 1; }));
    const Vec3f start = c.last<rpc::LoginAccepted>().pos;
    const double start_yaw = c.last<rpc::LoginAccepted>().rot_y;
    const auto& p = **rig->server->players().find(c.id());

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const double inf_yaw = std::numeric_limits<double>::infinity();
    const rpc::SubmitState reports[] = {
        {{nan, start.y, start.z}, 0.0},
        {{start.x, -inf, start.z}, 0.0},
        {{start.x, start.y, inf}, 0.0},
        {start, inf_yaw},
        {start, std::numeric_limits<double>::quiet_NaN()},
    };
    size_t expected = 0;
    for (const rpc::SubmitState& r : reports) {
        send(r);
        ++expected;
        ASSERT_TRUE(wait([&] { return c.count<rpc::CorrectPosition>() == expected; })) << expected;
        EXPECT_EQ(c.last<rpc::CorrectPosition>().pos, start);
        EXPECT_EQ(p.pos(), start);
        EXPECT_EQ(p.rot_y(), start_yaw);
    }
    EXPECT_EQ(rig->layer.dropped_frames(), 0u);
    EXPECT_EQ(std::count(info.begin(), info.end(), "[Sunucu] Konum düzeltildi: Sayisiz"), 5);

    // The next good report is measured from the last accepted pose, and accepted.
    const Vec3f step{start.x + 1.0f, start.y, start.z};
    send(rpc::SubmitState{step, 0.25});
    ASSERT_TRUE(wait([&] { return p.pos() == step; }));
    EXPECT_EQ(p.rot_y(), 0.25);
    EXPECT_EQ(c.count<rpc::CorrectPosition>(), expected);
}

INSTANTIATE_TEST_SUITE_P(Transports, NonFiniteReport, ::testing::Values(Kind::enet, Kind::ws),
                         [](const auto& info) { return info.param == Kind::enet ? "ENet" : "WebSocket"; });

}  // namespace
}  // namespace talvor
