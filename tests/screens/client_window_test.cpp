// The real client window under Xvfb against a real `talvor --server` on loopback: typing with
// xdotool, registering, creating a character with Turkish letters, entering the world, and the
// way back to the login screen when the server goes away. Screenshots of both screens are kept
// under <build>/artifacts/.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>

#include "app/client/client_app.h"
#include "client/xvfb_display.h"
#include "app/startup_screen_flow.h"
#include "screen_fixture.h"
#include "server/server_process.h"
#include "shared/game_data.h"
#include "support/window_tools.h"
#include "ui/character_select_screen.h"

namespace talvor::screens_test {
namespace {

using test::artifact;
using test::run_pumping;

struct Pixels {
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    // Pixels of the rectangle within `tolerance` of the colour on each channel.
    int count_near(Rect r, Color c, int tolerance) const {
        int n = 0;
        const int cr = static_cast<int>(c.r * 255), cg = static_cast<int>(c.g * 255), cb = static_cast<int>(c.b * 255);
        for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.h) && y < h; ++y)
            for (int x = static_cast<int>(r.x); x < static_cast<int>(r.x + r.w) && x < w; ++x) {
                const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4;
                if (std::abs(rgba[i] - cr) <= tolerance && std::abs(rgba[i + 1] - cg) <= tolerance &&
                    std::abs(rgba[i + 2] - cb) <= tolerance)
                    ++n;
            }
        return n;
    }
};

// Runs the client's frames between a test's steps, and xdotool against its window.
struct Driver {
    FrameLoop& loop;
    ClientApp& app;

    void frame() {
        loop.io().restart();
        loop.io().run_one_for(std::chrono::milliseconds(2));
        app.client_loop().frame(1.0 / 60.0);
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }
    bool until(const std::function<bool()>& pred, double seconds = 20.0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!pred() && std::chrono::steady_clock::now() < deadline) frame();
        return pred();
    }
    void xdo(std::vector<std::string> args) {
        std::vector<std::string> full = {"xdotool", "search", "--sync", "--name", "^Talvor$", "windowfocus", "--sync"};
        full.insert(full.end(), args.begin(), args.end());
        EXPECT_TRUE(run_pumping(full, [this] { frame(); }));
        frames(10);
    }
};

TEST(ClientWindowTest, RegisterCreateEnterAndBackToLoginWhenTheServerStops) {
    test::XvfbDisplay display;
    if (!display.available()) GTEST_SKIP() << "no display and no Xvfb";
    if (!run_pumping({"xdotool", "version"}, [] {})) GTEST_SKIP() << "xdotool not installed";

    const auto dir = test::make_temp_dir("screens_window");
    testing::ServerProcess server;
    ASSERT_TRUE(server.start(dir));
    const std::string port = server.wait_for(std::regex(R"(\[Sunucu\] (\d+) portunda dinleniyor)"));
    ASSERT_FALSE(port.empty()) << server.output;

    Config::Platform platform;
    platform.touch_screen = true;  // what the window finds replaces it
    Config config({"--client", "--address=127.0.0.1", "--port=" + port}, platform,
                  [](const std::string&) { return std::nullopt; });
    SystemClock clock;
    FrameLoop loop(clock);
    MultiplayerLayer layer(loop);
    ClientSession session(loop, layer);
    ClientApp::Options options;
    options.window.vsync = false;
    options.login.settings_path = dir / "client.cfg";
    ClientApp app(loop, session, config, options);
    std::string error;
    ASSERT_TRUE(app.open(&error)) << error;
    EXPECT_EQ(app.window().title(), "Talvor");
    EXPECT_EQ(config.platform.touch_screen, app.window().has_touch_screen());
    EXPECT_EQ(app.context().touch_controls, config.use_touch_controls());
    ScreenFlow flow(loop, session, app, config.autologin_name);
    flow.start();

    bool shoot = false;
    std::string shot_name;
    Pixels shot;
    auto capture = app.client_loop().frame_drawn.connect([&] {
        if (!shoot) return;
        shoot = false;
        shot.rgba = app.window().read_pixels(shot.w, shot.h);
        app.window().save_screenshot_png(artifact(shot_name));
    });
    Driver drive{loop, app};
    // One character at a time with a pause: xdotool maps each letter to a spare key code.
    auto type = [&](const std::vector<std::string>& chars) {
        for (const std::string& c : chars) drive.xdo({"type", "--delay", "200", c});
    };
    auto take = [&](const std::string& name) {
        shot_name = name;
        shoot = true;
        drive.frames(2);
    };
    drive.frames(5);

    // The name field has the focus at start; Enter moves it to the password field.
    auto* login = dynamic_cast<LoginScreen*>(app.current());
    ASSERT_NE(login, nullptr);
    type({"a", "y", "s", "e"});
    drive.xdo({"key", "Return"});
    type({"g", "i", "z", "l", "i", "-", "1", "2", "3"});
    EXPECT_EQ(login->name_field().text, "ayse");
    EXPECT_EQ(login->password_field().text, "gizli-123");
    take("screens_login.png");
    // "Kayıt ol", right of the two buttons in the centred panel.
    drive.xdo({"mousemove", "--window", "%1", "744", "418", "click", "1"});
    ASSERT_TRUE(drive.until([&] { return dynamic_cast<CharacterSelectScreen*>(app.current()) != nullptr; }))
        << login->status();
    auto* select = dynamic_cast<CharacterSelectScreen*>(app.current());
    EXPECT_TRUE(select->creating());
    drive.frames(5);

    // Ejderan, then the name field, then "Oluştur".
    drive.xdo({"mousemove", "--window", "%1", "700", "226", "click", "1"});
    EXPECT_EQ(select->new_race(), GameData::RACE_EJDERAN);
    drive.xdo({"mousemove", "--window", "%1", "1000", "474", "click", "1"});
    // xdotool types a letter outside the keyboard map by mapping a spare key to it for a
    // moment; a client that reads the key before the new map can miss it (seen once on a busy
    // machine). So a letter that did not arrive is typed again, up to three times.
    for (const std::string c : {"Ş", "ı", "ğ", "İ", "n"}) {
        const std::string before = select->name_field().text;
        for (int attempt = 0; attempt < 3 && select->name_field().text == before; ++attempt) type({c});
    }
    EXPECT_EQ(select->name_field().text, "Şığİn");
    drive.xdo({"mousemove", "--window", "%1", "604", "554", "click", "1"});
    ASSERT_TRUE(drive.until([&] { return session.characters.size() == 1; })) << select->status();
    EXPECT_EQ(select->status(), "Şığİn oluşturuldu.");
    drive.frames(5);
    take("screens_character_select.png");

    // The card's text carries the race's colour; the name's Turkish letters have glyphs.
    const Color ejderan = CharacterSelectScreen::race_color(GameData::RACE_EJDERAN);
    EXPECT_GT(shot.count_near({30, 104, 420, 88}, ejderan, 40), 60) << "no race colour on the card";
    EXPECT_GT(shot.count_near({495, 120, 300, 44}, ejderan, 40), 60) << "no race colour on the name";
    EXPECT_TRUE(app.context().gui.has_glyphs("ğ ş ı İ"));
    EXPECT_EQ(shot.count_near({30, 104, 420, 88}, CharacterSelectScreen::race_color(GameData::RACE_ELVAN), 20), 0);

    // "Oyuna gir": the server logs the entry.
    drive.xdo({"mousemove", "--window", "%1", "868", "290", "click", "1"});
    EXPECT_FALSE(server.wait_for(std::regex("Şığİn giriş yaptı"), 10).empty()) << server.output;
    ASSERT_TRUE(drive.until([&] { return session.local_name == "Şığİn"; }));
    EXPECT_EQ(dynamic_cast<LoginScreen*>(app.current()), nullptr);

    // The server goes away: the login screen comes back with the reason, the pointer freed.
    app.window().set_mouse_captured(true);
    kill(server.pid, SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
    ASSERT_TRUE(drive.until([&] { return dynamic_cast<LoginScreen*>(app.current()) != nullptr; }));
    login = dynamic_cast<LoginScreen*>(app.current());
    EXPECT_FALSE(login->status().empty());
    EXPECT_EQ(login->name_field().text, "ayse");
    EXPECT_FALSE(app.window().mouse_captured());
    take("screens_login_disconnected.png");
    EXPECT_GT(shot.count_near({430, 460, 420, 40}, Color::rgb(0xf2d27a), 40), 40) << "no status text";

    capture.disconnect();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// A window smaller than the screens were laid out for (a netbook, a phone-sized window): the
// GUI keeps its room and is drawn scaled down, and the pointer lands where the panel shows.
TEST(ClientWindowTest, ASmallWindowShowsTheWholeLoginPanelAndItsButtonsWork) {
    test::XvfbDisplay display;
    if (!display.available()) GTEST_SKIP() << "no display and no Xvfb";
    if (!run_pumping({"xdotool", "version"}, [] {})) GTEST_SKIP() << "xdotool not installed";

    const auto dir = test::make_temp_dir("screens_small_window");
    testing::ServerProcess server;
    ASSERT_TRUE(server.start(dir));
    const std::string port = server.wait_for(std::regex(R"(\[Sunucu\] (\d+) portunda dinleniyor)"));
    ASSERT_FALSE(port.empty()) << server.output;

    Config::Platform platform;
    Config config({"--client", "--address=127.0.0.1", "--port=" + port}, platform,
                  [](const std::string&) { return std::nullopt; });
    SystemClock clock;
    FrameLoop loop(clock);
    MultiplayerLayer layer(loop);
    ClientSession session(loop, layer);
    ClientApp::Options options;
    options.window.vsync = false;
    options.window.width = 800;
    options.window.height = 480;
    options.login.settings_path = dir / "client.cfg";
    ClientApp app(loop, session, config, options);
    std::string error;
    ASSERT_TRUE(app.open(&error)) << error;
    ScreenFlow flow(loop, session, app, config.autologin_name);
    flow.start();

    bool shoot = false;
    Pixels shot;
    auto capture = app.client_loop().frame_drawn.connect([&] {
        if (!shoot) return;
        shoot = false;
        shot.rgba = app.window().read_pixels(shot.w, shot.h);
        app.window().save_screenshot_png(artifact("screens_small_login.png"));
    });
    Driver drive{loop, app};
    drive.frames(5);

    const Viewport view = app.window().viewport();
    ASSERT_EQ(view.window_width, 800);
    ASSERT_EQ(view.window_height, 480);
    EXPECT_EQ(view.width, 1200);
    EXPECT_EQ(view.height, 720);
    // A point of the GUI where the window system (and xdotool) has it.
    auto window_point = [&](float x, float y) {
        const Vec2f f = view.gui_per_window();
        return std::vector<std::string>{std::to_string(std::lround(x / f.x)), std::to_string(std::lround(y / f.y))};
    };

    auto* login = dynamic_cast<LoginScreen*>(app.current());
    ASSERT_NE(login, nullptr);
    for (const char* c : {"a", "y", "s", "e"}) drive.xdo({"type", "--delay", "200", c});
    drive.xdo({"key", "Return"});
    for (const char* c : {"g", "i", "z", "l", "i", "-", "1", "2", "3"}) drive.xdo({"type", "--delay", "200", c});
    EXPECT_EQ(login->password_field().text, "gizli-123");
    shoot = true;
    drive.frames(2);
    ASSERT_EQ(shot.w, 800);
    ASSERT_EQ(shot.h, 480);
    // The panel (460×460 GUI units, centred, placed for its taller form) is whole inside the
    // window: its colour fills its rectangle in window pixels, and the rows under it are the
    // backdrop.
    const float unit = 1.0f / view.gui_per_window().x;  // window pixels per GUI unit
    const float left = std::floor((1200 - 460) * 0.5f), top = std::floor((720 - 520) * 0.5f);
    const Color panel = Color::rgb(0x1c2230);
    const Rect inside{left * unit + 8, top * unit + 8, 460 * unit - 16, 460 * unit - 16};
    EXPECT_GT(shot.count_near(inside, panel, 24), static_cast<int>(inside.w * inside.h * 0.5f)) << "the panel is not whole";
    const Rect below{inside.x, (top + 460) * unit + 6, inside.w, 30};
    EXPECT_LT(shot.count_near(below, panel, 6), static_cast<int>(below.w * below.h * 0.1f));

    // "Kayıt ol", the right of the two buttons: 334, 318 from the panel's corner in GUI units.
    std::vector<std::string> click = {"mousemove", "--window", "%1"};
    for (const std::string& v : window_point(left + 334, top + 318)) click.push_back(v);
    click.insert(click.end(), {"click", "1"});
    drive.xdo(click);
    EXPECT_TRUE(drive.until([&] { return dynamic_cast<CharacterSelectScreen*>(app.current()) != nullptr; })) << login->status();

    capture.disconnect();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace talvor::screens_test
