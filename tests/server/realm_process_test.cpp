// The real program on the realm's bus: TLV_NATS_URL from its environment, a password that
// stays out of its log, rosters and loads while it runs, an empty roster and a closing load when
// it stops.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <variant>

#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "server/realm_bus.h"
#include "server_process.h"
#include "support/nats_server_process.h"
#include "support/pump.h"
#include "support/temp_dir.h"

namespace talvor {
namespace {

TEST(RealmProcess, TheServerJoinsTheBusFromItsEnvironmentAndLeavesItWhenStopped) {
    const char* binary = std::getenv("TALVOR_BINARY");
    if (!binary || !std::filesystem::exists(binary)) GTEST_SKIP() << "the program is not built";
    test::NatsServerProcess nats({"--user", "diyar", "--pass", "gizli-sifre"});
    ASSERT_TRUE(nats.ok());
    const std::string url = "nats://diyar:gizli-sifre@127.0.0.1:" + std::to_string(nats.port());

    // Another process of the realm, only its bus.
    SystemClock clock;
    FrameLoop loop(clock);
    std::vector<realm::Roster> rosters;
    std::vector<realm::Load> loads;
    RealmBus peer(loop, RealmBus::Options{url, 42, {}}, [&](realm::Envelope&& e) {
        if (auto* r = std::get_if<realm::Roster>(&e.message)) rosters.push_back(*r);
        if (auto* l = std::get_if<realm::Load>(&e.message)) loads.push_back(*l);
    });
    ASSERT_TRUE(peer.connected());

    const auto home = test::make_temp_dir("realm_process");
    testing::ServerProcess server;
    ASSERT_TRUE(server.start(home, {{"TLV_NATS_URL", url}}, true));
    const std::string shown = server.wait_for(std::regex("^\\[Diyar\\] Mesaj yoluna bağlanıldı \\((.*)\\)"));
    EXPECT_EQ(shown, "nats://diyar:***@127.0.0.1:" + std::to_string(nats.port())) << server.output;
    const std::string port = server.wait_for(std::regex("(\\d+) portunda dinleniyor"));
    ASSERT_FALSE(port.empty()) << server.output;

    ASSERT_TRUE(test::pump_until(loop, [&] { return !rosters.empty(); }, 10.0));
    EXPECT_TRUE(rosters.back().entries.empty());
    const uint32_t running = rosters.back().generation;
    // Its load, for the directory: where players reach it, and that it takes logins.
    ASSERT_TRUE(test::pump_until(loop, [&] { return !loads.empty() && loads.back().takes_logins; }, 10.0));
    EXPECT_EQ(loads.back().public_url, "127.0.0.1:" + port);
    EXPECT_EQ(loads.back().in_world, 0u);

    kill(server.pid, SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.output;
    ASSERT_TRUE(test::pump_until(loop, [&] { return rosters.back().generation > running; }, 10.0));
    EXPECT_TRUE(rosters.back().entries.empty());
    // Its last load leaves the directory's answer at once.
    EXPECT_FALSE(loads.back().takes_logins);
    EXPECT_EQ(server.output.find("gizli-sifre"), std::string::npos) << server.output;
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace talvor
