// The real program as a server: SIGTERM with a player in the world stores its position and
// exits with 0.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <regex>

#include "engine/net/enet_transport.h"
#include "server_harness.h"
#include "server_process.h"

namespace talvor {
namespace {

using testing::Client;
using testing::pump_real_time_until;
using testing::ServerProcess;

TEST(GameServerProcess, SigtermWithAPlayerInTheWorldStoresItsPositionAndExitsZero) {
    const char* binary = std::getenv("TALVOR_BINARY");
    if (!binary || !std::filesystem::exists(binary)) GTEST_SKIP() << "the program is not built";
    const auto home = test::make_temp_dir("process");
    ServerProcess server;
    ASSERT_TRUE(server.start(home));
    const std::string port = server.wait_for(std::regex("^\\[Sunucu\\] (\\d+) portunda dinleniyor"));
    ASSERT_FALSE(port.empty()) << server.output;

    SystemClock clock;
    FrameLoop loop(clock);
    Client c(loop);
    std::error_code error;
    c.layer.install(make_enet_client(loop, "127.0.0.1", std::stoi(port), 5.0, error));
    ASSERT_FALSE(error);
    testing::record_calls(c);
    ASSERT_TRUE(pump_real_time_until(loop, [&] { return c.layer.status() == ConnectionStatus::connected; }));
    auto request = [&](const auto& call, const std::function<bool()>& answered) {
        EXPECT_TRUE(rpc::send(c.layer, SERVER_PEER_ID, call));
        return pump_real_time_until(loop, answered);
    };
    ASSERT_TRUE(request(rpc::RequestAuth{"kapanis", "sifre123", GameConstants::PROTOCOL_VERSION, true},
                        [&] { return c.count<rpc::AuthResult>() == 1; }));
    ASSERT_TRUE(c.last<rpc::AuthResult>().ok);
    ASSERT_TRUE(request(rpc::RequestCreateCharacter{"Kapanis", 0, 1, 0},
                        [&] { return c.count<rpc::CharactersUpdated>() == 1; }));
    const auto list = c.last<rpc::CharactersUpdated>().character_list;
    ASSERT_EQ(list.size(), 1u);
    ASSERT_TRUE(request(rpc::RequestEnterWorld{list[0].id}, [&] { return c.count<rpc::LoginAccepted>() == 1; }));

    Vec3f pos = c.last<rpc::LoginAccepted>().pos;
    for (int i = 0; i < 5; ++i) {
        pos.x += 0.5f;
        EXPECT_TRUE(rpc::send(c.layer, SERVER_PEER_ID, rpc::SubmitState{pos, 1.5}));
        pump_real_time_until(loop, [] { return false; }, 0.06);
    }
    pump_real_time_until(loop, [] { return false; }, 0.3);  // let the last report arrive
    ASSERT_EQ(c.count<rpc::CorrectPosition>(), 0u);

    kill(server.pid, SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);

    AccountDatabase db(clock, home / "talvor" / "server_data", {[](const std::string&) {}, [](const std::string&) {}});
    db.load_local();
    const auto rec = db.character_record(list[0].id);
    EXPECT_FLOAT_EQ(rec.value("x", 0.0f), pos.x);
    EXPECT_DOUBLE_EQ(rec.value("rot", 0.0), 1.5);
    EXPECT_NE(rec.value("last_seen", std::string()), "");
}

}  // namespace
}  // namespace talvor
