// The real program as a server with its database in the record service: players register and
// play while the service fails a share of the requests, then SIGTERM. The program must exit 0
// only after the service holds every account, character and last position the server held.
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
#include "support/record_service_process.h"

namespace talvor {
namespace {

using testing::Client;
using testing::pump_real_time_until;
using testing::pump_real_time_for;
using testing::ServerProcess;

struct Player {
    std::string name;
    std::unique_ptr<Client> client;
    int64_t char_id = 0;
    Vec3f pos;
    double rot = 0.0;
};

TEST(CloudEndToEnd, PlayThroughFailingServiceThenSigtermStoresEverything) {
    const char* binary = std::getenv("TALVOR_BINARY");
    if (!binary || !std::filesystem::exists(binary)) GTEST_SKIP() << "the program is not built";
    test::RecordServiceProcess service("e2e-token");
    ASSERT_TRUE(service.ok());
    const auto home = test::make_temp_dir("cloud_e2e");
    ServerProcess server;
    ASSERT_TRUE(server.start(home, {{"TLV_API_URL", service.url() + "/"}, {"TLV_API_TOKEN", service.token()}}, true));
    const std::string port = server.wait_for(std::regex("^\\[Sunucu\\] (\\d+) portunda dinleniyor"));
    ASSERT_FALSE(port.empty()) << server.output;
    ASSERT_FALSE(server.wait_for(std::regex("^\\[DB\\] Bulutta kayıt yok")).empty()) << server.output;

    // From here on 30 % of the service's answers are 503.
    ASSERT_TRUE(service.control({{"fail_ratio", 0.3}, {"seed", 11}}));

    SystemClock clock;
    FrameLoop loop(clock);
    std::vector<Player> players;
    for (const char* name : {"Bulutcu", "Yagmur", "Simsek"}) {
        Player p;
        p.name = name;
        p.client = std::make_unique<Client>(loop);
        Client& c = *p.client;
        std::error_code error;
        c.layer.install(make_enet_client(loop, "127.0.0.1", std::stoi(port), 5.0, error));
        ASSERT_FALSE(error);
        testing::record_calls(c);
        ASSERT_TRUE(pump_real_time_until(loop, [&] { return c.layer.status() == ConnectionStatus::connected; }));
        ASSERT_TRUE(rpc::send(c.layer, SERVER_PEER_ID,
                              rpc::RequestAuth{p.name, "sifre123", GameConstants::PROTOCOL_VERSION, true}));
        ASSERT_TRUE(pump_real_time_until(loop, [&] { return c.count<rpc::AuthResult>() == 1; }));
        ASSERT_TRUE(c.last<rpc::AuthResult>().ok) << c.last<rpc::AuthResult>().message;
        ASSERT_TRUE(rpc::send(c.layer, SERVER_PEER_ID, rpc::RequestCreateCharacter{p.name, 0, 1, 0}));
        ASSERT_TRUE(pump_real_time_until(loop, [&] { return c.count<rpc::CharactersUpdated>() == 1; }));
        const auto list = c.last<rpc::CharactersUpdated>().character_list;
        ASSERT_EQ(list.size(), 1u);
        p.char_id = list[0].id;
        ASSERT_TRUE(rpc::send(c.layer, SERVER_PEER_ID, rpc::RequestEnterWorld{p.char_id}));
        ASSERT_TRUE(pump_real_time_until(loop, [&] { return c.count<rpc::LoginAccepted>() == 1; }));
        p.pos = c.last<rpc::LoginAccepted>().pos;
        players.push_back(std::move(p));
    }

    for (int step = 0; step < 6; ++step) {
        for (size_t i = 0; i < players.size(); ++i) {
            Player& p = players[i];
            p.pos.x += 0.4f;
            p.pos.z -= 0.2f * static_cast<float>(i);
            p.rot = 0.25 * static_cast<double>(step + static_cast<int>(i));
            EXPECT_TRUE(rpc::send(p.client->layer, SERVER_PEER_ID, rpc::SubmitState{p.pos, p.rot}));
        }
        pump_real_time_for(loop, 0.06);
    }
    pump_real_time_for(loop, 0.3);  // let the last reports arrive
    for (const Player& p : players) ASSERT_EQ(p.client->count<rpc::CorrectPosition>(), 0u) << p.name;

    // One player leaves before the stop: the server stores its position as it leaves.
    players[0].client->layer.close();
    pump_real_time_for(loop, 0.5);

    // The failures ran long enough to have hit uploads; the service then answers again, once
    // the uploads that were still being retried are done.
    ASSERT_FALSE(server.wait_for(std::regex("^\\[Bulut\\] Kayıt yazılamadı"), 15.0).empty()) << server.output;
    ASSERT_TRUE(service.control({{"fail_ratio", 0.0}}));
    auto last_put_stored = [&] {
        const auto puts = service.requests("PUT", "/db");
        return !puts.empty() && puts.back()["status"] == 200;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!last_put_stored() && std::chrono::steady_clock::now() < until) pump_real_time_for(loop, 0.2);
    ASSERT_TRUE(last_put_stored());
    const size_t puts_before_stop = service.requests("PUT", "/db").size();

    // The final upload fails once: the program must retry it before it exits.
    ASSERT_TRUE(service.add_rule("PUT", "/db", 1, {{"status", 503}}));
    kill(server.pid, SIGTERM);
    EXPECT_EQ(server.wait_exit(20.0), 0) << server.output;
    EXPECT_NE(server.output.find("[Bulut] Kapanmadan önce son kayıt bekleniyor"), std::string::npos) << server.output;
    EXPECT_EQ(server.output.find("saklanamadı"), std::string::npos) << server.output;

    const auto puts = service.requests("PUT", "/db");
    ASSERT_GE(puts.size(), puts_before_stop + 2);
    EXPECT_EQ(puts[puts_before_stop]["status"], 503);
    EXPECT_EQ(puts.back()["status"], 200);

    const nlohmann::json state = service.state();
    ASSERT_TRUE(state["document"].is_string());
    AccountDatabase db(clock, home / "unused", {[](const std::string&) {}, [](const std::string&) {}});
    ASSERT_TRUE(db.load_json(state["document"].get<std::string>()));
    EXPECT_EQ(db.account_count(), 3);
    EXPECT_EQ(db.total_characters(), 3);
    for (const Player& p : players) {
        SCOPED_TRACE(p.name);
        EXPECT_TRUE(db.has_account(p.name));
        const auto rec = db.character_record(p.char_id);
        EXPECT_EQ(rec.value("name", std::string()), p.name);
        EXPECT_FLOAT_EQ(rec.value("x", 0.0f), p.pos.x);
        EXPECT_FLOAT_EQ(rec.value("z", 0.0f), p.pos.z);
        EXPECT_DOUBLE_EQ(rec.value("rot", 0.0), p.rot);
    }
    // The local record store was not used at all.
    EXPECT_FALSE(std::filesystem::exists(home / "talvor" / "server_data" / "accounts"));
}

}  // namespace
}  // namespace talvor
