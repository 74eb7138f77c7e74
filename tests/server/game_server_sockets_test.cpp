// The whole flow over real loopback sockets and the real local store: register, create a
// character, enter the world, walk, disconnect; restart the server on the same folder, log
// in again and find the character where it was left. Once over ENet, once over WebSocket.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

#include "socket_server.h"

namespace talvor {
namespace {

using testing::Client;
using testing::pump_real_time_until;

using Kind = testing::SocketKind;
using RealServer = testing::SocketServer;

// The fixture holds no state. Its parameter picks the transport, so each instantiation runs the
// same body over one kind of socket.
class GameServerSockets : public ::testing::TestWithParam<Kind> {};

TEST_P(GameServerSockets, ACharacterIsWhereItWasLeftAfterARestart) {
    const Kind kind = GetParam();
    const auto dir = test::make_temp_dir("sockets");
    Vec3f left_at;
    {
        // The first server lives in this inner scope, so it is destroyed before a second one opens
        // the same folder. What the second server knows can then only come from disk.
        RealServer s(kind, dir);
        ASSERT_GT(s.port, 0);
        auto c = s.connect();
        ASSERT_TRUE(s.request(*c, rpc::RequestAuth{"Gezgin", "sifre123", GameConstants::PROTOCOL_VERSION, true},
                              [&] { return c->count<rpc::AuthResult>() == 1; }));
        ASSERT_TRUE(c->last<rpc::AuthResult>().ok);
        ASSERT_TRUE(s.request(*c, rpc::RequestCreateCharacter{"Gezgin", 1, 2, 0},
                              [&] { return c->count<rpc::CharactersUpdated>() == 1; }));
        const auto list = c->last<rpc::CharactersUpdated>().character_list;
        ASSERT_EQ(list.size(), 1u);
        ASSERT_TRUE(s.request(*c, rpc::RequestEnterWorld{list[0].id},
                              [&] { return c->count<rpc::LoginAccepted>() == 1; }));
        Vec3f pos = c->last<rpc::LoginAccepted>().pos;
        // This reference points at the server's own player, so the waits below see what the server
        // stored, not what the client sent. It must not be used once the player has left.
        auto& p = **s.server->players().find(c->id());
        for (int i = 0; i < 10; ++i) {
            pos.x += 0.2f;
            pos.z -= 0.1f;
            const Vec3f target = pos;
            // Waiting for each step keeps reports from piling up. The last one has i = 9 and so
            // yaw 0.9, the value expected after the restart.
            ASSERT_TRUE(s.request(*c, rpc::SubmitState{target, 0.1 * i}, [&] { return p.pos() == target; }));
        }
        left_at = pos;
        EXPECT_EQ(c->count<rpc::CorrectPosition>(), 0u);
        c->layer.close();
        // The server has to notice the closed connection while its loop is still pumped, so that
        // the player leaves by a disconnect and not by the server's shutdown.
        ASSERT_TRUE(pump_real_time_until(s.loop, [&] { return s.server->players().empty(); }));
    }
    RealServer s(kind, dir);
    auto c = s.connect();
    // The lower-case name must find the account registered as "Gezgin", and the reply must carry
    // the registered spelling.
    ASSERT_TRUE(s.request(*c, rpc::RequestAuth{"gezgin", "sifre123", GameConstants::PROTOCOL_VERSION, false},
                          [&] { return c->count<rpc::AuthResult>() == 1; }));
    const auto auth = c->last<rpc::AuthResult>();
    ASSERT_TRUE(auth.ok) << auth.message;
    EXPECT_EQ(auth.account, "Gezgin");
    ASSERT_EQ(auth.character_list.size(), 1u);
    ASSERT_TRUE(s.request(*c, rpc::RequestEnterWorld{auth.character_list[0].id},
                          [&] { return c->count<rpc::LoginAccepted>() == 1; }));
    // The position is compared exactly: storing and loading it may not round any coordinate.
    EXPECT_EQ(c->last<rpc::LoginAccepted>().pos, left_at);
    EXPECT_DOUBLE_EQ(c->last<rpc::LoginAccepted>().rot_y, 0.9);
}

INSTANTIATE_TEST_SUITE_P(Transports, GameServerSockets, ::testing::Values(Kind::enet, Kind::ws),
                         [](const auto& info) { return info.param == Kind::enet ? "ENet" : "WebSocket"; });

}  // namespace
}  // namespace talvor
