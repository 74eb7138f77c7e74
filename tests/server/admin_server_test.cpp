// The operators' endpoint against a GameServer on the in-memory network: the figures it
// publishes, health and readiness (a frozen game thread, a drain) and who may ask.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "server/admin_server.h"
#include "server/figures_board.h"
#include "server/metrics_text.h"
#include "server_harness.h"
#include "support/http_get.h"
#include "support/temp_dir.h"

namespace talvor {
namespace {

using testing::Client;
using testing::ServerHarness;

struct AdminRig {
    ServerHarness h;
    std::unique_ptr<AdminServer> admin;

    explicit AdminRig(AdminServer::Options o = {}) {
        o.log = LogSink{};
        admin = std::make_unique<AdminServer>(h.server->figures_board(), std::move(o));
        EXPECT_FALSE(admin->start());
    }
    test::GetAnswer get(const std::string& target) { return test::http_get(admin->port(), target); }
};

// The value of one sample line ("name{labels} value"), or -1 when the line is missing.
double sample(const std::string& text, const std::string& name) {
    const size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) return -1.0;
    return std::stod(text.substr(at + name.size() + 2));
}

TEST(AdminAccess, LoopbackNeedsNothingAnyoneElseTheBearerToken) {
    struct Case {
        const char* peer;
        const char* authorization;
        const char* token;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", "", "", true},
        {"127.3.4.5", "", "geheim-123", true},
        {"::1", "", "", true},
        {"::ffff:127.0.0.1", "", "", true},
        {"203.0.113.7", "", "", false},                            // no token configured: nobody else
        {"203.0.113.7", "Bearer geheim-123", "", false},
        {"203.0.113.7", "", "geheim-123", false},
        {"203.0.113.7", "Bearer geheim-123", "geheim-123", true},
        {"10.0.0.2", "Bearer geheim-12", "geheim-123", false},     // a prefix of the token
        {"10.0.0.2", "Bearer geheim-1234", "geheim-123", false},
        {"10.0.0.2", "bearer geheim-123", "geheim-123", false},
        {"10.0.0.2", "Basic geheim-123", "geheim-123", false},
        {"", "", "geheim-123", false},                             // unknown peer
    };
    for (const Case& c : cases)
        EXPECT_EQ(AdminServer::request_allowed(c.peer, c.authorization, c.token), c.allowed)
            << c.peer << " / " << c.authorization << " / " << c.token;
}

TEST(AdminAccess, AnAddressOutsideLoopbackWithoutATokenIsNotOpened) {
    ServerHarness h;
    std::vector<std::string> errors;
    AdminServer::Options o;
    o.address = "0.0.0.0";
    o.log = LogSink{nullptr, [&](const std::string& l) { errors.push_back(l); }};
    AdminServer admin(h.server->figures_board(), o);
    EXPECT_TRUE(admin.start());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("TLV_ADMIN_TOKEN"), std::string::npos) << errors[0];
}

TEST(AdminEndpoint, MetricsCountWhatHappenedAndPassPromtool) {
    AdminRig rig;
    ServerHarness& h = rig.h;
    Client& a = h.enter("ayse", "Ayse", 0);
    h.enter("bora", "Bora", 0);  // beside Ayse, so both get snapshots
    Client& wrong = h.login("ayse", "yanlis99", false);
    EXPECT_FALSE(wrong.last<rpc::AuthResult>().ok);
    h.login("ayse", "x", false);  // refused by the validators
    h.advance(0.1);
    h.send(a, rpc::SubmitState{Vec3f{500.0f, 1.0f, 500.0f}, 0.0});  // far beyond the budget
    h.pump();
    for (int i = 0; i < 50; ++i) {  // ticks with keyframes, and publications
        h.advance(0.05);
        h.pump();
    }

    const test::GetAnswer m = rig.get("/metrics");
    ASSERT_EQ(m.status, 200);
    EXPECT_NE(m.content_type.find("version=0.0.4"), std::string::npos);
    const std::string& t = m.body;
    EXPECT_EQ(sample(t, "talvor_players_online{layer=\"1\",transport=\"memory\"}"), 2.0) << t;
    EXPECT_EQ(sample(t, "talvor_connections{state=\"world\"}"), 2.0);
    EXPECT_EQ(sample(t, "talvor_registrations_total{outcome=\"ok\"}"), 2.0);
    EXPECT_EQ(sample(t, "talvor_logins_total{outcome=\"wrong_password\"}"), 1.0);
    EXPECT_EQ(sample(t, "talvor_logins_total{outcome=\"invalid\"}"), 1.0);
    EXPECT_EQ(sample(t, "talvor_logins_total{outcome=\"ok\"}"), 0.0);
    // Only answered logins are timed: the two registrations, not the refusals.
    EXPECT_EQ(sample(t, "talvor_login_duration_seconds_count"), 2.0);
    EXPECT_EQ(sample(t, "talvor_login_duration_seconds_bucket{le=\"+Inf\"}"), 2.0);
    EXPECT_EQ(sample(t, "talvor_position_corrections_total"), 1.0);
    EXPECT_EQ(sample(t, "talvor_ready"), 1.0);
    EXPECT_EQ(sample(t, "talvor_failed_login_entries"), 1.0);
    // Standing still, each sees the other once a second: one 11-byte entry per snapshot.
    const double snapshots = sample(t, "talvor_snapshots_sent_total");
    EXPECT_GT(snapshots, 0.0);
    EXPECT_EQ(sample(t, "talvor_snapshot_bytes_sent_total"), snapshots * SnapshotCodec::ENTRY_SIZE);
    EXPECT_GT(sample(t, "process_resident_memory_bytes"), 1e6);
    // Histograms end in +Inf with the count, and the buckets never fall.
    const double ticks = sample(t, "talvor_network_tick_duration_seconds_count");
    EXPECT_GT(ticks, 10.0);
    EXPECT_EQ(sample(t, "talvor_network_tick_duration_seconds_bucket{le=\"+Inf\"}"), ticks);
    EXPECT_EQ(sample(t, "talvor_network_ticks_total"), ticks);

    // The figures are the newest publication's, whatever the game thread does meanwhile.
    EXPECT_EQ(rig.get("/metrics").body.find("talvor_position_corrections_total 1\n") != std::string::npos, true);

    const char* promtool = "/usr/bin/promtool";
    if (access(promtool, X_OK) != 0) GTEST_SKIP() << "promtool (package prometheus) is not installed";
    test::TempDir dir("metrics");
    const auto file = dir.path() / "metrics.txt";
    std::ofstream(file) << t;
    const std::string command = std::string(promtool) + " check metrics < " + file.string() + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string said;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) said += buf;
    EXPECT_EQ(pclose(p), 0) << said;
    EXPECT_EQ(said, "") << said;
}

TEST(AdminEndpoint, HealthFailsWithinTwoSecondsOfAFrozenGameThread) {
    AdminRig rig;
    rig.h.advance(0.01);
    ASSERT_EQ(rig.get("/healthz").status, 200);
    ASSERT_EQ(rig.get("/readyz").status, 200);
    // The game thread (this one) stops running frames; the admin thread still answers.
    const auto frozen = std::chrono::steady_clock::now();
    int status = 200;
    while (status == 200 && std::chrono::steady_clock::now() - frozen < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = rig.get("/healthz").status;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - frozen).count();
    EXPECT_EQ(status, 503);
    EXPECT_LT(took, 2.0);
    EXPECT_GE(took, 0.9);
    EXPECT_EQ(rig.get("/readyz").status, 503);
    EXPECT_EQ(sample(rig.get("/metrics").body, "talvor_up"), 0.0);
    // A frame brings it back.
    rig.h.advance(0.01);
    EXPECT_EQ(rig.get("/healthz").status, 200);
}

TEST(AdminEndpoint, DrainTurnsReadinessOffAtOnceAndRefusesNewLogins) {
    AdminRig rig;
    ServerHarness& h = rig.h;
    Client& inside = h.enter("ayse", "Ayse");
    h.advance(0.01);
    ASSERT_EQ(rig.get("/readyz").status, 200);

    h.server->begin_drain();
    // No frame has run since: the admin thread learns of the drain at once.
    const test::GetAnswer ready = rig.get("/readyz");
    EXPECT_EQ(ready.status, 503);
    EXPECT_NE(ready.body.find("kapanıyor"), std::string::npos) << ready.body;
    EXPECT_EQ(rig.get("/healthz").status, 200);

    Client& late = h.login("bora", "sifre123", true);
    EXPECT_FALSE(late.last<rpc::AuthResult>().ok);
    EXPECT_EQ(late.last<rpc::AuthResult>().message, GameServer::DRAINING_MESSAGE);
    EXPECT_FALSE(h.server->db->has_account("bora"));
    EXPECT_TRUE(h.server->players().contains(inside.id()));  // who is in stays until the stop

    h.advance(1.0);
    const std::string t = rig.get("/metrics").body;
    EXPECT_EQ(sample(t, "talvor_draining"), 1.0);
    EXPECT_EQ(sample(t, "talvor_ready"), 0.0);
    EXPECT_EQ(sample(t, "talvor_registrations_total{outcome=\"draining\"}"), 1.0);
}

TEST(AdminEndpoint, LiveViewPageAndItsData) {
    AdminRig rig;
    ServerHarness& h = rig.h;
    h.fill_layer(1, 3);
    h.fill_layer(2, 2);
    h.advance(1.0);

    const test::GetAnswer page = rig.get("/");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.content_type.find("text/html"), std::string::npos);
    // It stands alone: nothing is fetched from elsewhere.
    EXPECT_EQ(page.body.find("http://"), std::string::npos);
    EXPECT_EQ(page.body.find("https://"), std::string::npos);
    EXPECT_EQ(page.body.find("src="), std::string::npos);

    const test::GetAnswer view = rig.get("/view.json");
    ASSERT_EQ(view.status, 200);
    const auto j = nlohmann::json::parse(view.body);
    EXPECT_EQ(j["online"], 5);
    ASSERT_EQ(j["layers"].size(), 2u);
    EXPECT_EQ(j["layers"][0]["layer"], 1);
    EXPECT_EQ(j["layers"][0]["dots"].size(), 9u);  // x, z and race per player
    EXPECT_EQ(j["layers"][1]["count"], 2);
    EXPECT_EQ(j["layers"][1]["dots"][0], -5000.0);
    EXPECT_EQ(rig.get("/nothing").status, 404);
}

}  // namespace
}  // namespace talvor
