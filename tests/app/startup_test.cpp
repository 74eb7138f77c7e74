// The start-up object's roles and the client's screen flow, without a window: fake screens
// record what the flow does to them, and a scripted server talks to the session in memory.
#include <gtest/gtest.h>

#include "core/client_session.h"
#include "core/server_endpoint.h"
#include "app/startup.h"
#include "app/startup_screen_flow.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/enet_transport.h"
#include "engine/net/memory_network.h"
#include "shared/remote_calls.h"

namespace talvor {
namespace {

// One ordered log shared by the screens and their factory, so a test can compare the order of
// events between different screens.
struct Journal {
    std::vector<std::string> lines;
    void add(const std::string& l) { lines.push_back(l); }
};

class FakeScreen : public Screen {
public:
    FakeScreen(std::string kind, Journal& j, ClientSession& net) : _kind(std::move(kind)), _j(j), _net(net) {}
    // Logging the destruction lets the tests see when the flow lets go of a screen, relative to
    // the start of the next one.
    ~FakeScreen() override { _j.add("release " + _kind); }
    // The account name is read at this moment, so the line shows what the session knew when the
    // screen started. The world screen also subscribes here, which means that a count sent before
    // its start would not be logged.
    void start() override {
        _j.add("start " + _kind + " account=" + _net.account_name);
        if (_kind == "world")
            _listen = _net.online_count_changed.connect([this](int64_t n) { _j.add("hud online " + std::to_string(n)); });
        if (_kind == "login") _j.add("login status: own text");
    }
    void show_message(const std::string& m) override { _j.add("message " + _kind + ": " + m); }

private:
    std::string _kind;
    Journal& _j;
    ClientSession& _net;
    Connection _listen;
};

class FakeScreens : public ScreenFactory {
public:
    FakeScreens(Journal& j, ClientSession& net) : _j(j), _net(net) {}
    std::unique_ptr<Screen> make_login() override { return std::make_unique<FakeScreen>("login", _j, _net); }
    std::unique_ptr<Screen> make_character_select() override {
        return std::make_unique<FakeScreen>("select", _j, _net);
    }
    std::unique_ptr<Screen> make_world() override { return std::make_unique<FakeScreen>("world", _j, _net); }
    void free_pointer() override { _j.add("pointer free"); }

private:
    Journal& _j;
    ClientSession& _net;
};

// Joins a scripted server and a client session through an in-memory network on one loop. say()
// sends from the server, pump() runs the frames that deliver it, and take() returns what the flow
// did to the screens meanwhile.
class ScreenFlowTest : public ::testing::Test {
protected:
    ScreenFlowTest()
        : loop(clock), memory(loop), server(loop), layer(loop), net(loop, layer), screens(journal, net),
          flow(loop, net, screens, autologin) {
        server.install(memory.make_server());
    }
    // The clock and the step advance by the same 16 ms, so code that reads the clock and code that
    // uses the step length agree.
    void pump(int frames = 2) {
        for (int i = 0; i < frames; ++i) {
            clock.advance_ms(16);
            loop.step(0.016);
        }
    }
    void online() {
        // A false result means that the connection attempt began without an error; the outcome
        // arrives in later frames.
        ASSERT_FALSE(net.connect_and_auth_with(memory.make_client(), "Ayşe", "gizli-123", false));
        pump();
        // Read after the frames have run, because say() and cut() need the id that the client has
        // once it is connected.
        id = layer.unique_id();
    }
    template <class Call>
    void say(const Call& c) {
        ASSERT_TRUE(rpc::send(server, id, c));
    }
    // Empties the journal as it returns it, so the next expectation sees only what happened after
    // this call.
    std::vector<std::string> take() { return std::exchange(journal.lines, {}); }

    // The order of these members matters: they are built from top to bottom and destroyed in
    // reverse. The flow goes before the screens' journal, so a screen released at that point can
    // still write its line.
    ManualClock clock;
    FrameLoop loop;
    MemoryNetwork memory;
    MultiplayerLayer server;
    MultiplayerLayer layer;
    ClientSession net;
    Journal journal;
    FakeScreens screens;
    std::string autologin = "Ayşe";
    ScreenFlow flow;
    PeerId id = 0;
};

TEST_F(ScreenFlowTest, EachEventShowsItsScreenStartedBeforeTheNextCall) {
    flow.start();
    flow.start();  // once
    EXPECT_EQ(take(), (std::vector<std::string>{"pointer free", "start login account=", "login status: own text"}));
    online();
    say(rpc::AuthResult{true, "", "Ayşe", {}});
    pump(1);
    // The old screen stays until the end of the frame in which the new one started.
    EXPECT_EQ(take(), (std::vector<std::string>{"start select account=Ayşe", "release login"}));

    // The online count right behind the entry finds the world's listener already there.
    say(rpc::LoginAccepted{"Kara", {}, 0.0, 0});
    // Sent before any frame runs, so the entry and the count are handled in the same pump(1). A
    // world screen started only at the end of the frame would miss the 3.
    say(rpc::ReceiveOnlineCount{3});
    pump(1);
    EXPECT_EQ(take(), (std::vector<std::string>{"start world account=Ayşe", "hud online 3", "release select"}));

    // The message has to follow "own text": start() writes the login screen's own status, which
    // would otherwise replace the reason.
    say(rpc::LoginRejected{"Sunucudan atıldınız."});
    pump(1);
    EXPECT_EQ(take(), (std::vector<std::string>{"pointer free", "start login account=Ayşe", "login status: own text",
                                                "message login: Sunucudan atıldınız.", "release world"}));
    // The flow works on the fixture's own string, so its clearing of the name is visible here.
    EXPECT_EQ(autologin, "");
}

TEST_F(ScreenFlowTest, EventsInUnexpectedStatesStillShowTheirScreen) {
    flow.start();
    online();
    take();
    // No AuthResult has come yet, so the world starts with an empty account name; the selection
    // after it already shows the name.
    say(rpc::LoginAccepted{"Kara", {}, 0.0, 0});  // world straight from login
    pump(1);
    say(rpc::AuthResult{true, "", "Ayşe", {}});  // selection from the world
    pump(1);
    EXPECT_EQ(take(), (std::vector<std::string>{"start world account=", "release login", "start select account=Ayşe",
                                                "release world"}));
}

TEST_F(ScreenFlowTest, EmptyReasonShowsNoMessageAndLostConnectionShowsItsReason) {
    flow.start();
    online();
    take();
    net.close();
    // Emitted by hand with an empty reason after the session is closed. The login screen comes
    // back, but no "message" line follows its own status.
    net.disconnected.emit("");  // the selection screen's log-out
    pump(1);
    EXPECT_EQ(take(), (std::vector<std::string>{"pointer free", "start login account=", "login status: own text",
                                                "release login"}));
    online();
    // Ends the connection from the network's side, so the session has to notice the loss and
    // supply the reason itself.
    memory.cut(id);
    pump();
    const auto lines = take();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], "message login: Sunucu bağlantısı koptu.");
    // A failed login is the login screen's own business.
    server.close();
    // The attempt starts without an error and fails later. The journal must stay empty, which
    // shows that the flow neither restarts the login screen nor adds a message.
    ASSERT_FALSE(net.connect_and_auth_with(memory.make_client(), "Ayşe", "x", false));
    pump();
    EXPECT_TRUE(take().empty());
}

TEST(StartupRoles, LoadTestMakesTheDriverAndConnectsNothing) {
    Config config;
    config.is_server = false;
    config.loadtest_count = 5;
    int made = 0;
    Startup::Parts parts;
    parts.load_test = [&](FrameLoop&, Config& c) {
        ++made;
        EXPECT_EQ(c.loadtest_count, 5);
        // A shared int is enough as the driver: the start-up object only has to hold it for
        // has_load_test() to answer true.
        return std::make_shared<int>(1);
    };
    bool screens_asked = false;
    parts.screens = [&](Startup&) -> std::unique_ptr<ScreenFactory> {
        screens_asked = true;
        return nullptr;
    };
    Startup startup(config, parts, std::make_unique<ManualClock>());
    EXPECT_EQ(startup.start(), Startup::RUNNING);
    EXPECT_EQ(startup.title(), "Talvor");
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(startup.has_load_test());
    EXPECT_FALSE(screens_asked);
    EXPECT_EQ(startup.screen_flow(), nullptr);
    // The bots bring sessions of their own: the start-up object makes none, so nothing listens.
    EXPECT_EQ(startup.session(), nullptr);
    EXPECT_EQ(startup.endpoint(), nullptr);
}

// Each role lacks the one part it needs: the player has no screen factory, and the bots have no
// load-test driver.
TEST(StartupRoles, ClientWithoutScreensOrDriverEndsAtOnce) {
    Config config;
    config.is_server = false;
    Startup player(config, {}, std::make_unique<ManualClock>());
    EXPECT_EQ(player.start(), Startup::EXIT_NO_CLIENT);
    config.loadtest_count = 2;
    Startup bots(config, {}, std::make_unique<ManualClock>());
    EXPECT_EQ(bots.start(), Startup::EXIT_NO_CLIENT);
}

TEST(StartupRoles, ServerOnATakenPortEndsWithStatusOne) {
    SystemClock clock;
    FrameLoop loop(clock);
    std::error_code ec;
    // Port 0 lets the system choose a free port, which the config then asks for again. holder must
    // stay alive until start() has failed, or the port would be free.
    auto holder = make_enet_server(loop, {0, 1, ""}, ec);
    ASSERT_TRUE(holder);
    Config config;
    config.is_server = true;
    config.port = enet_local_port(*holder);
    Startup startup(config, {}, std::make_unique<ManualClock>());
    testing::internal::CaptureStderr();
    EXPECT_EQ(startup.start(), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    // The whole output is compared, so a second line about the same failure would also fail the
    // test.
    EXPECT_EQ(err, "Sunucu başlatılamadı (port " + std::to_string(config.port) + "): Address already in use\n");
    EXPECT_EQ(startup.title(), "Talvor Sunucu");
    // After the failure the endpoint object exists but holds no server, so callers must check
    // server() and not just endpoint().
    ASSERT_NE(startup.endpoint(), nullptr);
    EXPECT_EQ(startup.endpoint()->server(), nullptr);
    EXPECT_EQ(startup.game_server(), nullptr);
}

}  // namespace
}  // namespace talvor
