// A process of the realm lost: two real server processes on one database and one bus, the
// directory in realm mode, and bots that log in through it and come back through it. One
// process is killed with SIGKILL; its bots are back in the world on the other within seconds
// (its leases, still live, keep nobody out), the other's bots never notice, and the database
// holds each bot's one character afterwards.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <set>

#include "core/config.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "postgres/pg_fixture.h"
#include "server/pg_connection.h"
#include "server/server_process.h"
#include "support/nats_server_process.h"
#include "support/pump.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "tools/load_test.h"

namespace talvor {
namespace {

using testing::ServerProcess;

TEST(RealmKill, TheBotsOfAKilledProcessComeBackThroughTheDirectory) {
    const char* binary = std::getenv("TALVOR_BINARY");
    if (!binary || !std::filesystem::exists(binary)) GTEST_SKIP() << "the program is not built";
    if (!std::filesystem::exists(test::PgServer::BIN)) GTEST_SKIP() << "PostgreSQL is not installed";
    ASSERT_TRUE(testing::shared_pg().ok());
    const std::string db = testing::shared_pg().new_database();
    test::NatsServerProcess nats;
    ASSERT_TRUE(nats.ok());
    test::TempDir home{"realm_kill"};

    ServerProcess servers[2];
    std::string urls[2];
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(servers[k].start(home.path() / std::to_string(k),
                                     {{"TLV_DATABASE_URL", db}, {"TLV_NATS_URL", nats.url()},
                                      {"TLV_LAYER_OFFSET", std::to_string(100 * k)}},
                                     false, {"--ws"}));
        const std::string port = servers[k].wait_for(std::regex("^\\[Sunucu\\] (\\d+) portunda dinleniyor"));
        ASSERT_FALSE(port.empty()) << servers[k].output;
        urls[k] = "ws://127.0.0.1:" + port;
    }
    test::ServiceProcess directory(
        {TALVOR_TEST_BINARY_DIR "/talvor-directory-service", "--port", "0", "--nats=" + nats.url()});
    ASSERT_TRUE(directory.ok());
    // Both processes in the answer before the bots come.
    std::set<std::string> named;
    for (int n = 0; n < 400 && named.size() < 2; ++n) {
        const test::HttpAnswer a = test::blocking_request("GET", directory.url() + "/control");
        if (a.body.find("\"processes\":2") != std::string::npos) named = {urls[0], urls[1]};
        else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(named.size(), 2u);

    constexpr int BOTS = 6;
    SystemClock clock;
    FrameLoop loop(clock);
    Config config({"--client", "--loadtest=" + std::to_string(BOTS), "--loadtest-reconnect",
                   "--loadtest-directory=" + directory.url() + "/adres"},
                  Config::Platform{}, [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    LoadTest::Options options;
    options.log = {};
    auto driver = std::make_unique<LoadTest>(loop, config, std::move(options));
    const auto all_online = [&] {
        if (driver->bots().size() < BOTS) return false;
        for (const auto& bot : driver->bots())
            if (!bot->online) return false;
        return true;
    };
    ASSERT_TRUE(test::pump_until(loop, all_online, 20.0, test::REAL_FRAME_TIME));
    // The directory spread them over both processes.
    int on_victim = 0;
    for (const auto& bot : driver->bots()) on_victim += bot->server_address == urls[0] ? 1 : 0;
    ASSERT_GT(on_victim, 0);
    ASSERT_LT(on_victim, BOTS);

    kill(servers[0].pid, SIGKILL);
    const auto returned = [&] {
        int64_t n = 0;
        for (const auto& bot : driver->bots()) n += bot->returns;
        return n;
    };
    ASSERT_TRUE(test::pump_until(loop, [&] { return returned() == on_victim && all_online(); }, 20.0,
                                 test::REAL_FRAME_TIME));
    int64_t lost = 0;
    for (const auto& bot : driver->bots()) {
        EXPECT_EQ(bot->server_address, urls[1]) << bot->bot_name;
        EXPECT_TRUE(bot->failed.empty()) << bot->failed;
        EXPECT_EQ(bot->corrections, 0);
        lost += bot->links_lost;
    }
    EXPECT_EQ(lost, on_victim);  // nobody on the live process lost its link

    // Stopped, the live process saves; the database holds one character per bot.
    driver.reset();
    test::pump_for(loop, 0.3);
    kill(servers[1].pid, SIGTERM);
    EXPECT_EQ(servers[1].wait_exit(), 0) << servers[1].output;
    PgConnection c;
    ASSERT_TRUE(c.open(db));
    PgResult r = c.exec(
        "SELECT (SELECT count(*) FROM accounts), (SELECT count(*) FROM characters), "
        "(SELECT count(DISTINCT account) FROM characters)",
        {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.int64(0, 0), BOTS);
    EXPECT_EQ(r.int64(0, 1), BOTS);
    EXPECT_EQ(r.int64(0, 2), BOTS);
}

}  // namespace
}  // namespace talvor
