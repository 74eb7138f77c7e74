// A state report with a non-finite position or yaw, sent over real loopback sockets, reaches
// the movement check and is answered with a correction to the last accepted position; the
// stored pose keeps its finite value. Once over ENet, once over WebSocket.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/net/enet_transport.h"
#include "engine/net/ws_transport.h"
#include "server_harness.h"

namespace talvor {
namespace {

using testing::Client;
using testing::pump_real_time_until;

enum class Kind { enet, ws };

class NonFiniteReport : public ::testing::TestWithParam<Kind> {
protected:
    NonFiniteReport() : loop(clock), layer(loop) {}

    void SetUp() override {
        std::error_code error;
        if (GetParam() == Kind::enet) {
            layer.install(make_enet_server(loop, {0, 8, "127.0.0.1"}, error));
            port = enet_local_port(layer.transport());
        } else {
            WsServerOptions o;
            o.port = 0;
            o.bind_address = "127.0.0.1";
            layer.install(make_ws_server(loop, o, error));
            port = ws_local_port(layer.transport());
        }
        ASSERT_FALSE(error) << error.message();
        GameServer::Options options;
        options.data_dir = test::make_temp_dir("non_finite").string();
        options.log_info = [this](const std::string& l) { info.push_back(l); };
        options.log_error = [](const std::string&) {};
        server = std::make_unique<GameServer>(loop, layer, options);
        rpc::route_to_server(layer, *server);

        client = std::make_unique<Client>(loop);
        if (GetParam() == Kind::enet) {
            client->layer.install(make_enet_client(loop, "127.0.0.1", port, 5.0, error));
        } else {
            WsClientOptions o;
            o.url = "ws://127.0.0.1:" + std::to_string(port) + "/";
            client->layer.install(make_ws_client(loop, o, error));
        }
        ASSERT_FALSE(error) << error.message();
        testing::record_calls(*client);
        ASSERT_TRUE(wait([&] { return client->layer.status() == ConnectionStatus::connected; }));
        client->peer = client->layer.unique_id();
    }

    bool wait(const std::function<bool()>& done) { return pump_real_time_until(loop, done); }

    template <class Call>
    void send(const Call& call) {
        ASSERT_TRUE(rpc::send(client->layer, SERVER_PEER_ID, call)) << Call::spec.name;
    }

    SystemClock clock;
    FrameLoop loop;
    MultiplayerLayer layer;
    int port = 0;
    std::unique_ptr<GameServer> server;
    std::unique_ptr<Client> client;
    std::vector<std::string> info;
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
    const auto& p = **server->players().find(c.id());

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
        EXPECT_EQ(p.pos, start);
        EXPECT_EQ(p.rot_y, start_yaw);
    }
    EXPECT_EQ(layer.dropped_frames(), 0u);
    EXPECT_EQ(std::count(info.begin(), info.end(), "[Sunucu] Konum düzeltildi: Sayisiz"), 5);

    // The next good report is measured from the last accepted pose, and accepted.
    const Vec3f step{start.x + 1.0f, start.y, start.z};
    send(rpc::SubmitState{step, 0.25});
    ASSERT_TRUE(wait([&] { return p.pos == step; }));
    EXPECT_EQ(p.rot_y, 0.25);
    EXPECT_EQ(c.count<rpc::CorrectPosition>(), expected);
}

INSTANTIATE_TEST_SUITE_P(Transports, NonFiniteReport, ::testing::Values(Kind::enet, Kind::ws),
                         [](const auto& info) { return info.param == Kind::enet ? "ENet" : "WebSocket"; });

}  // namespace
}  // namespace talvor
