// A handoff in the real window under Xvfb, over real sockets on loopback: the first process
// (a scripted WebSocket server) sends the player on to its leader's (a scripted ENet server).
// Screenshots of the status on the way and of the leader's world, taken with ImageMagick, are
// kept under <build>/artifacts/ (handoff_status.png, handoff_world.png).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/client/client_app.h"
#include "app/startup_screen_flow.h"
#include "client/xvfb_display.h"
#include "core/config.h"
#include "core/client_session.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/enet_transport.h"
#include "engine/net/ws_transport.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/window_tools.h"
#include "ui/handoff_screen.h"
#include "world/world_scene.h"

namespace talvor {
namespace {

using test::artifact;
using test::run_pumping;

// Pixels of a rectangle of the read-back within `tolerance` of a colour on each channel.
int count_near(const std::vector<uint8_t>& rgba, int w, int h, Rect r, Color c, int tolerance) {
    // Counts matching pixels and ignores alpha. The right and bottom edges are clipped to the
    // image, but the left and top are not, so the rectangle must start at zero or above.
    int n = 0;
    // Channels go from 0..1 to 0..255. The cast truncates and may land one step low, which the
    // tolerance absorbs.
    const int cr = static_cast<int>(c.r * 255), cg = static_cast<int>(c.g * 255), cb = static_cast<int>(c.b * 255);
    for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.h) && y < h; ++y)
        for (int x = static_cast<int>(r.x); x < static_cast<int>(r.x + r.w) && x < w; ++x) {
            // Rows are stored one after another at four bytes a pixel: with a width of 1280, the
            // pixel x=2, y=1 starts at (1280 + 2) * 4 = 5128.
            const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4;
            if (std::abs(rgba[i] - cr) <= tolerance && std::abs(rgba[i + 1] - cg) <= tolerance &&
                std::abs(rgba[i + 2] - cb) <= tolerance)
                ++n;
        }
    return n;
}

TEST(HandoffWindowTest, TheStatusThenTheLeadersWorldWithTheParty) {
    // Declared first so that the display is there before the window opens and goes away after it.
    test::XvfbDisplay display;
    if (!display.available()) GTEST_SKIP() << "no display and no Xvfb";
    test::TempDir dir("handoff_window");

    SystemClock clock;
    FrameLoop loop(clock);
    // Both servers run on the client's own loop, so the frame helper below drives all three ends
    // from one thread.
    test::ScriptedServer first(loop), leader(loop);
    std::error_code error;
    WsServerOptions ws;
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The real number
    // is read back below, once the server listens.
    ws.port = 0;
    ws.bind_address = "127.0.0.1";
    first.listen(make_ws_server(loop, ws, error));
    ASSERT_FALSE(error) << error.message();
    EnetServerOptions enet;
    enet.port = 0;
    enet.bind_address = "127.0.0.1";
    leader.listen(make_enet_server(loop, enet, error));
    ASSERT_FALSE(error) << error.message();
    const std::string first_url = "ws://127.0.0.1:" + std::to_string(ws_local_port(first.layer.transport()));
    const std::string leader_address = "127.0.0.1:" + std::to_string(enet_local_port(leader.layer.transport()));

    // The lookup answers nullopt for every name, so it adds no setting to the two arguments given
    // here.
    Config config({"--client", "--address=" + first_url}, Config::Platform{}, [](const std::string&) { return std::nullopt; });
    MultiplayerLayer layer(loop);
    ClientSession session(loop, layer);
    ClientApp::Options options;
    options.window.vsync = false;
    options.login.settings_path = dir.path() / "client.cfg";
    ClientApp app(loop, session, config, options);
    std::string why;
    ASSERT_TRUE(app.open(&why)) << why;
    ScreenFlow flow(loop, session, app, config.autologin_name);
    flow.start();

    // Runs at most one network handler, waiting up to 2 ms for it, then one client frame. An
    // io_context that ran out of work stays stopped until restart(), so without that call later
    // frames would handle no traffic. The frame is told 1/60 s whatever time really passed.
    auto frame = [&] {
        loop.io().restart();
        loop.io().run_one_for(std::chrono::milliseconds(2));
        app.client_loop().frame(1.0 / 60.0);
    };
    // Runs frames until the condition holds or 20 real seconds pass. The condition is asked once
    // more at the end, so one that comes true in the last frame still counts.
    auto until = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < end) frame();
        return done();
    };
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    // Draws 20 frames so the picture can settle, then reads the window's pixels for the colour
    // checks and has ImageMagick grab the whole root window. Frames keep running while that tool
    // works. The pixels and their size stay in the outer variables for the caller.
    auto shoot = [&](const std::string& name) {
        for (int i = 0; i < 20; ++i) frame();
        pixels = app.window().read_pixels(w, h);
        EXPECT_TRUE(run_pumping({"import", "-window", "root", artifact(name)}, frame)) << "ImageMagick import";
    };

    // The URL already carries its port, hence the 0.
    ASSERT_FALSE(session.connect_and_auth(first_url, 0, "ayse", "gizli-123", false));
    ASSERT_TRUE(until([&] { return !first.auths.empty(); }));
    first.say(first.last_peer, rpc::AuthResult{true, "", "Ayşe", {{4, "Ayşe", 0, 1, 1, 1}}});
    first.admit(first.last_peer, "Ayşe", {0, 1, -60});
    ASSERT_TRUE(until([&] { return dynamic_cast<WorldScene*>(app.current()) != nullptr; }));

    // The leader's process takes its time to answer, so the status stays up for the picture.
    first.say(first.last_peer, rpc::ReceiveHandoff{leader_address, "b1l3t-42"});
    // Once the ticket is in, the leader stays silent, and that holds the status screen in place
    // for the screenshot.
    ASSERT_TRUE(until([&] { return !leader.tickets.empty(); }));
    ASSERT_NE(dynamic_cast<HandoffScreen*>(app.current()), nullptr);
    shoot("handoff_status.png");
    // The detail line's colour inside the centred panel: the text is drawn.
    const Rect panel{(w - HandoffScreen::PANEL_WIDTH) * 0.5f, (h - HandoffScreen::PANEL_HEIGHT) * 0.5f,
                     HandoffScreen::PANEL_WIDTH, HandoffScreen::PANEL_HEIGHT};
    // The two counts cannot share a pixel: within 30 of 0x9a (154) red reaches 184 at most, while
    // within 40 of white it starts at 215.
    EXPECT_GT(count_near(pixels, w, h, panel, Color::rgb(0x9aa6bd), 30), 100) << "no detail line";
    EXPECT_GT(count_near(pixels, w, h, panel, Color::rgb(0xffffff), 40), 100) << "no status line";

    // The leader's lines are sent one by one here, so that the layer, party, chat and second
    // player are all chosen by this test.
    const PeerId me = leader.last_peer;
    leader.say(me, rpc::AuthResult{true, "", "Ayşe", {{4, "Ayşe", 0, 1, 1, 1}}});
    leader.say(me, rpc::LoginAccepted{"Ayşe", {2, 1, -57}, 0.0, 0x110});
    leader.say(me, rpc::ReceiveOnlineCount{3});
    leader.say(me, rpc::ReceiveLayer{101, 2});
    leader.say(me, rpc::ReceiveParty{"Veli", {"Veli", "Ayşe"}});
    leader.say(me, rpc::ReceiveChat{"", "Ayşe partiye katıldı."});
    leader.say(me, rpc::SpawnPlayer{77, "Veli", {0, 1, -64}, 0.0, 0x030});
    leader.say(me, rpc::ReceiveChat{"Veli", "Hoş geldin, şu ağacın yanındayım."});
    // The cast gives null until the world scene is up, so it is tested first. The count of two is
    // the player and Veli, spawned above.
    ASSERT_TRUE(until([&] {
        auto* world = dynamic_cast<WorldScene*>(app.current());
        return world && world->hud().party_panel_visible() && world->player_count() == 2;
    }));
    auto* world = dynamic_cast<WorldScene*>(app.current());
    EXPECT_EQ(world->hud().status_text(), "Katman 101 (2/80) · Çevrimiçi: 3");
    shoot("handoff_world.png");
    EXPECT_EQ(session.handoffs_followed(), 1u);
    // The old connection must be gone too: the first server saw exactly one peer leave.
    EXPECT_TRUE(first.left.size() == 1u);
    session.close();
}

}  // namespace
}  // namespace talvor
