// A server whose record service refuses the last upload: the stop waits STOP_SAVE_WAIT on the
// loop's clock, then exits with 0 and a line that says what may be lost; a second signal ends
// the wait at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "app/startup.h"
#include "core/config.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "server/account_database.h"
#include "server/cloud_store.h"
#include "server/game_server.h"
#include "support/free_port.h"
#include "support/http_get.h"
#include "support/pump.h"
#include "support/record_service_process.h"
#include "support/temp_dir.h"

namespace talvor {
namespace {

// Sets an environment variable for the enclosing scope. The destructor unsets it and does not
// bring back an earlier value. Only the pointer to the name is kept, so the name must outlive the
// object; the callers pass string literals.
struct ScopedEnv {
    ScopedEnv(const char* name, const std::string& value) : _name(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(_name); }
    const char* _name;
};

enum class Ending { time_runs_out, second_signal };

class StartupCloudStop : public ::testing::TestWithParam<Ending> {};

// Runs once for each Ending. Both runs share the path up to the first refused upload; then one
// moves the manual clock to the limit, while the other leaves the clock alone and signals again.
TEST_P(StartupCloudStop, UnstoredLastUploadEndsTheWaitWithALine) {
    test::RecordServiceProcess service("stop-token");
    ASSERT_TRUE(service.ok());
    const test::TempDir home("cloud_stop");
    ScopedEnv data("XDG_DATA_HOME", home.path().string());
    // The record service reaches the server through the environment Config was read from.
    const std::map<std::string, std::string> env = {{"TLV_API_URL", service.url()}, {"TLV_API_TOKEN", service.token()}};
    // Names outside the map answer nullopt, so this lookup never falls back on the environment of
    // the process that runs the tests.
    Config config({}, Config::Platform{}, [&env](const std::string& name) -> std::optional<std::string> {
        const auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    config.is_server = true;
    config.port = 0;
    // The test itself calls the admin port, so its number must be known before the start. The game
    // port can stay 0 because no client connects here.
    config.admin_port = test::free_port(false);
    auto owned_clock = std::make_unique<ManualClock>();
    // The reference is taken before the pointer moves into Startup, and is usable only while
    // startup keeps the clock alive.
    ManualClock& clock = *owned_clock;
    Startup startup(config, {}, std::move(owned_clock));
    testing::internal::CaptureStderr();
    ASSERT_EQ(startup.start(), Startup::RUNNING);
    FrameLoop& loop = startup.loop();
    GameServer* server = startup.game_server();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(test::pump_until(loop, [&] { return server->db_ready(); }));

    // The rule goes in after db_ready, so start-up is over before uploads begin to fail, and the
    // account created next is a change that cannot be stored.
    ASSERT_TRUE(service.add_rule("PUT", "/db", 1000, {{"status", 500}}));
    server->db->create_account("kapanis", "sifre123");
    // Counts from the service's own request log, so a retry shows up only if it reached the
    // service and was answered with 500.
    auto failed_puts = [&] {
        size_t n = 0;
        for (const auto& r : service.requests("PUT", "/db"))
            if (r["status"] == 500) ++n;
        return n;
    };
    loop.step(0.01);
    ASSERT_EQ(test::http_get(config.admin_port, "/readyz").status, 200);
    // start() has replaced the default action of SIGTERM; otherwise this would end the test
    // program itself.
    raise(SIGTERM);
    ASSERT_TRUE(test::pump_until(loop, [&] { return failed_puts() == 1; }));
    // One refused upload must not end the stop: the loop runs on with the change still unsaved.
    EXPECT_FALSE(loop.quit_requested());
    EXPECT_FALSE(server->all_saved());
    // While the stop waits, logins are closed and the balancer is told so.
    EXPECT_TRUE(server->draining());
    EXPECT_EQ(test::http_get(config.admin_port, "/readyz").status, 503);
    EXPECT_EQ(test::http_get(config.admin_port, "/healthz").status, 200);

    std::string expected;
    if (GetParam() == Ending::time_runs_out) {
        // The retries go on while the wait lasts.
        for (int s = 0; s < 14; ++s) {
            // Time moves one second per pass and halts at 14, one short of the limit, so the stop
            // must still be waiting after the loop.
            clock.advance_s(1.0);
            loop.step(1.0);
            // Manual time can outrun a real HTTP exchange, so the upload in flight is allowed to
            // finish before the next second passes.
            ASSERT_TRUE(test::pump_until(loop, [&] { return !server->store->save_in_flight(); }));
        }
        EXPECT_TRUE(test::pump_until(loop, [&] { return failed_puts() >= 4; }));
        EXPECT_FALSE(loop.quit_requested());
        clock.advance_s(1.0);
        // 14 + 1 = 15 seconds reach the limit. The result is not checked here, so the captured
        // output is still collected if the loop fails to quit; the expectations below report that.
        test::pump_until(loop, [&] { return loop.quit_requested(); }, 2.0);
        expected = "[Bulut] Son kayıt 15 saniyede saklanamadı; son değişiklikler kaybolmuş olabilir\n";
    } else {
        // The manual clock has not moved since the first signal, so running out of time cannot be
        // what ends this wait.
        raise(SIGTERM);
        test::pump_until(loop, [&] { return loop.quit_requested(); }, 2.0);
        expected = "[Bulut] Son kayıt saklanmadan kapatıldı; son değişiklikler kaybolmuş olabilir\n";
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(loop.quit_requested());
    EXPECT_EQ(loop.exit_status(), 0);
    EXPECT_NE(err.find(expected), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Endings, StartupCloudStop, ::testing::Values(Ending::time_runs_out, Ending::second_signal));

// A realm of some megabytes, all of it changed just before the stop: the document is assembled
// on the store's thread, sent, and the stop ends once it is stored, saying so.
TEST(StartupCloudStopLarge, FinalDocumentOfALargeRealmIsStoredAndTheLogSaysSo) {
    test::RecordServiceProcess service("stop-token");
    ASSERT_TRUE(service.ok());
    const test::TempDir home("cloud_stop_large");
    ScopedEnv data("XDG_DATA_HOME", home.path().string());
    const std::map<std::string, std::string> env = {{"TLV_API_URL", service.url()}, {"TLV_API_TOKEN", service.token()}};
    Config config({}, Config::Platform{}, [&env](const std::string& name) -> std::optional<std::string> {
        const auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    config.is_server = true;
    config.port = 0;
    Startup startup(config, {}, std::make_unique<SystemClock>());
    ASSERT_EQ(startup.start(), Startup::RUNNING);
    FrameLoop& loop = startup.loop();
    GameServer* server = startup.game_server();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(test::pump_until(loop, [&] { return server->db_ready(); }));

    const nlohmann::json pw = {{"salt", "c2FsdA=="}, {"hash", "aGFzaA=="}, {"iterations", 1}};
    // Makes 8000 accounts with two characters each, 16000 characters in all. No loop step runs
    // between these calls and the signal, so the stop meets the whole batch at once.
    for (int i = 0; i < 8000; ++i) {
        const std::string user = "oyuncu_" + std::to_string(i);
        server->db->create_account_with_record(user, pw);
        server->db->create_character(user, "Kahraman_" + std::to_string(i), i % 2, i % 4, i % 2);
        server->db->create_character(user, "Yardimci_" + std::to_string(i), i % 2, i % 4, i % 2);
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    raise(SIGTERM);
    EXPECT_TRUE(test::pump_until(loop, [&] { return loop.quit_requested(); }, 120.0));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(loop.exit_status(), 0);
    EXPECT_NE(out.find("[Bulut] Son kayıt saklandı\n"), std::string::npos) << out;
    EXPECT_EQ(err.find("saklanamadı"), std::string::npos) << err;
    const std::string expected = server->db->to_json();
    // 5 << 20 is 5242880 bytes. This guards the test's own premise: with a smaller realm it would
    // pass without trying a large document.
    EXPECT_GT(expected.size(), size_t{5} << 20);
    EXPECT_TRUE(server->store->all_saved());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both documents, megabytes each, on
    // a mismatch.
    EXPECT_TRUE(service.state()["document"] == expected) << "the stored document differs from the realm";
}

}  // namespace
}  // namespace talvor
