// The screen flow through a handoff, with the real screens (no window): the world on the first
// process, the status screen on the way, and the leader's world with the party shown, or the
// login screen with the reason when the handoff fails. Two scripted servers on the in-memory
// network; the address picks the network.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/client/client_app.h"
#include "app/startup_screen_flow.h"
#include "core/config.h"
#include "core/client_session.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/memory_network.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "ui/character_select_screen.h"
#include "ui/handoff_screen.h"
#include "ui/login_screen.h"
#include "world/world_scene.h"

namespace talvor {
namespace {

// One constant serves as the reason the leader's server sends and as the text the login screen
// must show, so the comparison proves the reason arrives unaltered.
constexpr const char* REFUSED = "Geçiş bileti geçersiz ya da süresi dolmuş; yeniden giriş yap.";

class HandoffFlowTest : public ::testing::Test {
protected:
    // The members are built in declaration order, not in the order written here, so the loop
    // exists before the networks, servers and layer that take it.
    HandoffFlowTest() : dir("handoff_flow"), net_a(loop), net_b(loop), a(loop), b(loop), layer(loop) {
        a.listen(net_a.make_server());
        b.listen(net_b.make_server());
        ClientSession::Settings settings;
        // The host is ignored and only the port counts: 7001 reaches server a, and any other port,
        // such as the 7002 in the handoff address, reaches server b.
        settings.make_transport = [this](const std::string&, int port) -> std::unique_ptr<Transport> {
            return port == 7001 ? net_a.make_client() : net_b.make_client();
        };
        session = std::make_unique<ClientSession>(loop, layer, settings);
        config.DIRECTORY_URL.clear();
        ClientApp::Options options;
        options.login.settings_path = dir.path() / "client.cfg";
        app = std::make_unique<ClientApp>(loop, *session, config, options);
        flow = std::make_unique<ScreenFlow>(loop, *session, *app, config.autologin_name);
        flow->start();
    }
    // Takes the objects down from the top: the flow was built on the session and the app, and the
    // app on the session. The loop, layer and networks are still alive while this runs.
    ~HandoffFlowTest() override {
        flow.reset();
        app.reset();
        session.reset();
    }
    void pump(int frames = 3) {
        for (int i = 0; i < frames; ++i) {
            clock.advance_ms(16);
            loop.step(0.016);
        }
    }
    // Takes the client from login through character selection into the first world. Each server
    // line is followed by a pump, and last_peer is read only after the connection has been pumped.
    // An ASSERT here ends only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void in_world() {
        ASSERT_FALSE(session->connect_and_auth("127.0.0.1", 7001, "ayse", "gizli-123", false));
        pump();
        a.say(a.last_peer, rpc::AuthResult{true, "", "Ayşe", {{4, "Ayşe", 0, 1, 1, 1}}});
        pump();
        ASSERT_NE(dynamic_cast<CharacterSelectScreen*>(app->current()), nullptr);
        a.admit(a.last_peer, "Ayşe", {0, 1, -60});
        pump();
        ASSERT_NE(dynamic_cast<WorldScene*>(app->current()), nullptr);
    }
    // Leaves the client waiting: port 7002 leads to server b, which records the ticket but answers
    // nothing until the test tells it to.
    void hand_off() {
        a.say(a.last_peer, rpc::ReceiveHandoff{"127.0.0.1:7002", "bilet"});
        pump();
    }

    // The clock must stay above the loop, which is built from it.
    ManualClock clock;
    FrameLoop loop{clock};
    test::TempDir dir;
    MemoryNetwork net_a, net_b;
    test::ScriptedServer a, b;
    MultiplayerLayer layer;
    std::unique_ptr<ClientSession> session;
    Config config;
    std::unique_ptr<ClientApp> app;
    std::unique_ptr<ScreenFlow> flow;
};

TEST_F(HandoffFlowTest, TheStatusShowsOnTheWayAndTheLeadersWorldComesWithTheParty) {
    ASSERT_NO_FATAL_FAILURE(in_world());
    // The id is copied now because the handoff replaces this scene, and a pointer to it would not
    // survive.
    const int64_t first_id = dynamic_cast<WorldScene*>(app->current())->local_id();
    // Captured on purpose, so that the released mouse checked below is the work of the handoff.
    app->window().set_mouse_captured(true);
    hand_off();
    auto* status = dynamic_cast<HandoffScreen*>(app->current());
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->status(), "Partiye geçiliyor...");
    EXPECT_FALSE(app->window().mouse_captured());
    ASSERT_EQ(b.tickets.size(), 1u);

    b.say(b.last_peer, rpc::AuthResult{true, "", "Ayşe", {{4, "Ayşe", 0, 1, 1, 1}}});
    // Nothing in this test sends a layer or a count before the status line is checked, so its
    // numbers come from this admission.
    b.admit(b.last_peer, "Ayşe", {3, 1, -58}, {"Veli", "Ayşe"});
    pump();
    auto* world = dynamic_cast<WorldScene*>(app->current());
    ASSERT_NE(world, nullptr) << "straight into the world, no character selection";
    // A new scene, for the id the leader's process gave.
    EXPECT_NE(world->local_id(), first_id);
    EXPECT_EQ(world->local_id(), layer.unique_id());
    ASSERT_NE(world->local_player(), nullptr);
    EXPECT_TRUE(world->hud().party_panel_visible());
    EXPECT_EQ(world->hud().party_members(), "★ Veli\n• Ayşe");
    EXPECT_EQ(world->hud().status_text(), "Katman 101 (3/80) · Çevrimiçi: 3");

    // Chat and the count go on with the leader's process.
    b.say(b.last_peer, rpc::ReceiveChat{"Veli", "hoş geldin"});
    // Four differs from the three already on screen, so only a fresh report can satisfy the check.
    b.say(b.last_peer, rpc::ReceiveOnlineCount{4});
    pump();
    EXPECT_EQ(world->hud().online_count(), 4);
    world->hud().chat_input().text = "selam";
    world->hud().submit_chat();
    pump();
    // The chat must leave through the new connection, and exactly once.
    EXPECT_EQ(b.chats, std::vector<std::string>{"selam"});
}

TEST_F(HandoffFlowTest, AFailedHandoffLandsOnTheLoginScreenWithTheReason) {
    ASSERT_NO_FATAL_FAILURE(in_world());
    hand_off();
    ASSERT_NE(dynamic_cast<HandoffScreen*>(app->current()), nullptr);
    b.say(b.last_peer, rpc::AuthResult{false, REFUSED, "", {}});
    pump();
    auto* login = dynamic_cast<LoginScreen*>(app->current());
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->status(), REFUSED);
    EXPECT_FALSE(session->is_online());

    // The leader's process gone: the connection's own text.
    ASSERT_NO_FATAL_FAILURE(in_world());
    // With its transport gone, nobody answers on the second network and the connection itself
    // fails, where the first half of the test had a refusal.
    b.listen(nullptr);
    hand_off();
    pump();
    login = dynamic_cast<LoginScreen*>(app->current());
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->status(), ClientSession::CONNECT_FAILED);
}

}  // namespace
}  // namespace talvor
