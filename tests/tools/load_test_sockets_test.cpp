// The load-test bots over real sockets on loopback: ENet, ws:// and wss:// against a server
// endpoint, and a closed port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/config.h"
#include "core/client_session.h"
#include "core/server_endpoint.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/multiplayer_layer.h"
#include "net/test_certs.h"
#include "server/game_server.h"
#include "support/free_port.h"
#include "support/pump.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "tools/load_test.h"

namespace talvor {
namespace {

namespace fs = std::filesystem;
using test::free_port;

// Runs load-test bots against a real server endpoint over loopback sockets, with the test turning
// the server's loop in real time. A test starts the server with start_server(), or leaves it out
// to see failures, then creates the bots with start_bots() and calls run_until() until a condition
// holds. Results come from the bots' own fields when the driver holds them itself, and from the
// report lines when worker threads do. Certificate, key and server data sit in the fixture's
// temporary folder, so the server must be gone before that folder is removed.
class LoadTestSockets : public ::testing::Test {
protected:
    LoadTestSockets() {
        const test::TestCert cert = test::make_test_cert("talvor-sunucu");
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // complete before anything reads them.
        std::ofstream(dir / "server.key", std::ios::binary) << cert.key_pem;
        std::ofstream(dir / "server.crt", std::ios::binary) << cert.cert_pem;
        // The bots' Nets pin the packaged certificate, found through this variable.
        ::setenv("TALVOR_CERT_PATH", (dir / "server.crt").c_str(), 1);
    }
    ~LoadTestSockets() override {
        // Left alone, members would go in reverse order: lines before the driver that logs into
        // it, and dir before the endpoint whose game server keeps its data there. Resetting both
        // here, bots first, avoids that.
        driver.reset();
        server_net.reset();
        ::unsetenv("TALVOR_CERT_PATH");
    }

    void start_server(int port, bool ws, bool tls) {
        ServerEndpoint::Settings s;
        s.port = port;
        s.use_websocket = ws;
        s.tls_key_path = tls ? (dir / "server.key").string() : "";
        s.cert_path = (dir / "server.crt").string();
        s.log = LogSink{};
        const std::string data = (dir / "server_data").string();
        // data is captured by copy because this callback is moved into the endpoint and outlives
        // the local string.
        s.make_game_server = [data](FrameLoop& l, MultiplayerLayer& layer) {
            GameServer::Options o;
            o.data_dir = data;
            o.log_info = [](const std::string&) {};
            o.log_error = [](const std::string&) {};
            return std::make_unique<GameServer>(l, layer, o);
        };
        server_net = std::make_unique<ServerEndpoint>(loop, server_layer, std::move(s));
        ASSERT_FALSE(server_net->start_server());
    }

    void start_bots(std::vector<std::string> args, int threads = 1) {
        args.insert(args.begin(), "--client");
        // The driver is built from *config, so config sits in a member declared earlier and thus
        // destroyed later. A second call replaces config before driver, so an old driver has to be
        // reset beforehand.
        config = std::make_unique<Config>(args, Config::Platform{},
                                          [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
        LoadTest::Options options;
        options.password = "yuk-testi-007";
        options.log = [this](const std::string& l) { lines.push_back(l); };
        options.threads = threads;
        driver = std::make_unique<LoadTest>(loop, *config, std::move(options));
    }

    // Frames with their real durations, until `done` holds or `seconds` pass.
    bool run_until(const std::function<bool()>& done, double seconds) {
        return test::pump_until(loop, done, seconds, test::REAL_FRAME_TIME);
    }

    int online() const {
        int n = 0;
        for (const auto& bot : driver->bots()) n += bot->online ? 1 : 0;
        return n;
    }

    SystemClock clock;
    FrameLoop loop{clock};
    MultiplayerLayer server_layer{loop};
    std::unique_ptr<ServerEndpoint> server_net;
    test::TempDir dir{"load_sockets"};
    std::unique_ptr<Config> config;
    std::unique_ptr<LoadTest> driver;
    std::vector<std::string> lines;
};

TEST_F(LoadTestSockets, BotsGoOnlineAndWalkOverEveryTransport) {
    struct Case {
        const char* label;
        bool ws;
        bool tls;
    };
    for (const Case& c : {Case{"ENet", false, false}, Case{"ws", true, false}, Case{"wss", true, true}}) {
        SCOPED_TRACE(c.label);
        const int port = free_port(!c.ws);
        start_server(port, c.ws, c.tls);
        const std::string p = std::to_string(port);
        if (!c.ws)
            start_bots({"--loadtest=3", "--loadtest-party=2", "--address=127.0.0.1", "--port=" + p});
        else
            start_bots({"--loadtest=3", "--loadtest-party=2",
                        std::string("--address=") + (c.tls ? "wss" : "ws") + "://127.0.0.1:" + p});
        ASSERT_TRUE(run_until([&] { return driver->bots().size() == 3 && online() == 3; }, 10.0))
            << driver->bots().front()->failed;
        // Walking and reporting over the real connection: snapshots arrive, nothing is corrected.
        int64_t snapshots = 0;
        int64_t corrections = 0;
        std::vector<Connection> counted;
        for (const auto& bot : driver->bots()) {
            counted.push_back(bot->session().snapshot_received.connect(
                [&](const std::vector<int32_t>&, const std::vector<Vec3f>&, const std::vector<float>&) { ++snapshots; }));
            counted.push_back(bot->session().position_corrected.connect([&](Vec3f) { ++corrections; }));
        }
        // snapshots adds up all three bots, counted from the connections made above, so the group
        // has to pass 20, not each bot.
        EXPECT_TRUE(run_until([&] { return driver->bots()[0]->party_size == 2 && snapshots > 20; }, 10.0));
        EXPECT_EQ(corrections, 0);
        for (const auto& bot : driver->bots()) EXPECT_TRUE(bot->failed.empty()) << bot->failed;
        // The loop and server_layer are shared by the three cases, so each case takes itself down
        // in order: the handlers that write to this round's locals, the bots, the endpoint, then
        // the layer's transport.
        counted.clear();
        driver.reset();
        server_net.reset();
        server_layer.install(nullptr);
    }
}

// The report lines of the driver's own loop, merged from the workers.
TEST_F(LoadTestSockets, BotsOnWorkerThreadsReportAsOneProcess) {
    const int port = free_port(false);
    start_server(port, true, false);
    start_bots({"--loadtest=6", "--loadtest-party=2", "--address=ws://127.0.0.1:" + std::to_string(port)}, 3);
    ASSERT_EQ(driver->worker_count(), 3);
    EXPECT_TRUE(driver->bots().empty()) << "the bots live on the workers";
    // Searches from the newest line back, so it gives the latest match, and an empty string while
    // there is none.
    const auto last_with = [&](const std::string& part) {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->find(part) != std::string::npos) return *it;
        return std::string();
    };
    // The first report may come before the parties stand; wait for one where they do.
    ASSERT_TRUE(run_until([&] { return last_with("partide").starts_with("[Yük]   partide 6 |"); }, 16.0))
        << last_with("çevrimiçi") << " / " << last_with("partide");
    const std::string report = last_with("çevrimiçi");
    EXPECT_TRUE(report.starts_with("[Yük] çevrimiçi 6/6 | ort. görünen ")) << report;
    EXPECT_NE(report.find("| düzeltme 0 | FPS "), std::string::npos) << report;
    EXPECT_EQ(report.find("hatalar"), std::string::npos) << report;
    EXPECT_EQ(report.find("(0.0 paket/s)"), std::string::npos) << report;
    EXPECT_NE(last_with("partide").find("katmanlar K"), std::string::npos);
    EXPECT_NE(last_with("yürüyen oyuncudan snapshot"), "");
    driver.reset();  // joins the workers while the server still runs
}

// No server is started on this port, so each bot fails with the same text. Five bots over two
// workers must still show as one entry with the count 5, which takes adding up the workers' counts
// per reason.
TEST_F(LoadTestSockets, WorkerFailuresAreCountedUnderOneReason) {
    const int port = free_port(false);
    start_bots({"--loadtest=5", "--address=ws://127.0.0.1:" + std::to_string(port)}, 2);
    // The "partide" line follows the main report line, so once it is the last one, the main line
    // of the same report is at size() - 2; no frame runs between this wait and the read.
    ASSERT_TRUE(run_until([&] { return !lines.empty() && lines.back().find("partide") != std::string::npos; }, 8.0));
    const std::string report = lines[lines.size() - 2];
    EXPECT_TRUE(report.starts_with(
        "[Yük] çevrimiçi 0/5 | ort. görünen 0.0 | bot başı snapshot 0.00 KB/s (0.0 paket/s) | düzeltme 0 | FPS "))
        << report;
    EXPECT_TRUE(report.ends_with(" | hatalar: {\"Sunucuya bağlanılamadı.\": 5}")) << report;
}

TEST_F(LoadTestSockets, ClosedWebSocketPortFailsEveryBotWithTheConnectionMessage) {
    const int port = free_port(false);  // nobody listens there any more
    start_bots({"--loadtest=4", "--address=ws://127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(run_until(
        [&] {
            // Bots can appear over several frames; without this check a short list of failed bots
            // would pass for the full four.
            if (driver->bots().size() < 4) return false;
            for (const auto& bot : driver->bots())
                if (bot->failed.empty()) return false;
            return true;
        },
        10.0));
    for (const auto& bot : driver->bots()) {
        EXPECT_FALSE(bot->online);
        EXPECT_EQ(bot->failed, "Sunucuya bağlanılamadı.");
    }
}

// The directory names the server: the bots go there, not to their --address, and a directory
// that cannot be reached yet is asked again after the jittered delay.
TEST_F(LoadTestSockets, BotsWithADirectoryLandWhereItSays) {
    const int port = free_port(false);
    start_server(port, true, false);
    const int directory_port = free_port(false);
    const std::string server_url = "ws://127.0.0.1:" + std::to_string(port);
    // --address points to another port where this test starts nothing, so getting online shows
    // that a bot used the directory's answer.
    start_bots({"--loadtest=3", "--address=ws://127.0.0.1:" + std::to_string(free_port(false)),
                "--loadtest-directory=http://127.0.0.1:" + std::to_string(directory_port) + "/adres"});
    EXPECT_NE(lines.back().find("-> dizin http://127.0.0.1:"), std::string::npos) << lines.back();
    // The directory is not running yet, so a failed query has to show up first. The size is tested
    // before bots()[2] is read, since the third bot may not exist yet.
    ASSERT_TRUE(run_until([&] { return driver->bots().size() == 3 && driver->bots()[2]->directory_failures > 0; }, 5.0));
    EXPECT_EQ(online(), 0);

    // The constructor blocks until the service prints its first line. The test turns no frame
    // meanwhile, so the bots ask again only afterwards.
    test::ServiceProcess directory({TALVOR_TEST_BINARY_DIR "/talvor-directory-service", "--port",
                                    std::to_string(directory_port), "--url", server_url});
    ASSERT_TRUE(directory.ok());
    ASSERT_TRUE(run_until([&] { return online() == 3; }, 10.0)) << driver->bots().front()->failed;
    for (const auto& bot : driver->bots()) {
        EXPECT_EQ(bot->server_address, server_url);
        EXPECT_TRUE(bot->failed.empty()) << bot->failed;
    }
    const auto report = [&] {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->find("sunucular") != std::string::npos) return *it;
        return std::string();
    };
    // The number after "dizin hatası" is left open, as it depends on how many queries failed
    // before the service was up.
    ASSERT_TRUE(run_until([&] { return report().starts_with("[Yük]   sunucular " + server_url + " 3 | dizin hatası "); },
                          8.0))
        << report();
}

TEST_F(LoadTestSockets, AddressThatCannotBeUsedLeavesTheErrorTextAndNoRetry) {
    start_bots({"--loadtest=2", "--address=ws://"});
    run_until([&] { return driver->bots().size() == 2; }, 5.0);
    ASSERT_EQ(driver->bots().size(), 2u);
    // A copy, so that the comparison further down would notice if a retry changed or cleared the
    // text.
    const std::string reason = driver->bots()[0]->failed;
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(driver->bots()[1]->failed, reason);
    // The condition never holds, so this spends the full 0.3 s and gives a retry time to show
    // itself.
    run_until([] { return false; }, 0.3);
    EXPECT_EQ(driver->bots()[0]->failed, reason);
    EXPECT_FALSE(driver->bots()[0]->online);
}

}  // namespace
}  // namespace talvor
