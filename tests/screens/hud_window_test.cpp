// The HUD in a real window under Xvfb, with the mouse acting as one finger (the "--touch"
// mode): a drag in the left zone presses the movement actions, a press on the jump button
// presses "jump", and the screenshots under <build>/artifacts/ show the controls and panels.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "client/test_scene.h"
#include "client/xvfb_display.h"
#include "core/config.h"
#include "core/client_session.h"
#include "engine/gui/gui.h"
#include "engine/input/input_chain.h"
#include "engine/input/input_map.h"
#include "engine/net/memory_network.h"
#include "engine/client/client_loop.h"
#include "engine/window/window.h"
#include "shared/remote_calls.h"
#include "support/window_tools.h"
#include "ui/hud.h"

namespace talvor {
namespace {

using test::artifact;
using test::run_pumping;

// A real window with the GUI, the input map and the HUD on a client loop with a manual clock,
// and a session logged in against a scripted server on the in-memory network that keeps the
// chat lines it is sent.
class HudWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display.available()) GTEST_SKIP() << "no display and no Xvfb";
        if (!run_pumping({"xdotool", "version"}, [] {})) GTEST_SKIP() << "xdotool not installed";
    }

    // `touch`: the "--touch" mode, with a 3D scene behind the HUD.
    void open(const std::string& title, bool touch) {
        _title = title;
        std::string error;
        WindowOptions options;
        options.title = title;
        options.vsync = false;
        options.mouse_as_touch = touch;
        ASSERT_FALSE(window.open(options, &error)) << error;
        if (touch) {
            // The scene is made before the renderer's init, which uploads its meshes.
            renderer = std::make_unique<Renderer>();
            scene.build(*renderer, 200, 8);
            ASSERT_TRUE(renderer->init(&error)) << error;
        }
        ASSERT_FALSE(gui.init(window.native_window(), window.gl_context(), &error)) << error;
        for (const Config::KeyBinding& b : Config::INPUT_BINDINGS) input.add_key(std::string(b.action), b.scancode);
        client = std::make_unique<ClientLoop>(loop, window, renderer.get(), &gui, &input);

        server.install(network.make_server());
        server.set_receiver([this](PeerId from, int, std::span<const uint8_t> f) {
            return rpc::dispatch(f, from, true, [this](PeerId, const auto& call) {
                       if constexpr (std::is_same_v<std::decay_t<decltype(call)>, rpc::SubmitChat>)
                           chats.push_back(call.text);
                   }) == rpc::DecodeError::none;
        });
        ASSERT_FALSE(session.connect_and_auth_with(network.make_client(), "Ayşe", "x", false));
        for (int i = 0; i < 3; ++i) pump();
        session.local_name = "Ayşe";

        // The composition's order: the GUI first (it consumes what it captured), then the HUD's.
        gui_stage = chain.add(InputStage::GUI, [](const InputEvent& e) { return e.gui_captured; });
        feed = window.input_event.connect([this](const InputEvent& e) { chain.dispatch(e); });
        hud = std::make_unique<Hud>(Hud::Parts{session, loop, input, chain, touch, &window});
        drawing = client->gui_frame.connect([this] { hud->build_gui(); });
    }

    void pump() {
        clock.advance_ms(16);
        client->frame(1.0 / 60.0);
    }

    // Runs xdotool on the focused test window, then lets `settle` frames pass.
    void xdo(std::vector<std::string> args) {
        std::vector<std::string> full = {"xdotool", "search", "--sync", "--name", "^" + _title + "$",
                                         "windowfocus", "--sync"};
        full.insert(full.end(), args.begin(), args.end());
        EXPECT_TRUE(run_pumping(full, [this] { pump(); }));
        for (int i = 0; i < settle; ++i) pump();
    }

    test::XvfbDisplay display;
    Window window;
    std::unique_ptr<Renderer> renderer;
    test::TestScene scene;
    Gui gui;
    InputMap input;
    ManualClock clock;
    FrameLoop loop{clock};
    std::unique_ptr<ClientLoop> client;
    MemoryNetwork network{loop};
    MultiplayerLayer server{loop}, client_layer{loop};
    ClientSession session{loop, client_layer};
    InputChain chain;
    Connection gui_stage, feed, drawing;
    std::unique_ptr<Hud> hud;
    std::vector<std::string> chats;  // what the session sent with SubmitChat
    int settle = 5;

private:
    std::string _title;
};

TEST_F(HudWindowTest, MouseAsTouchDrivesTheJoystickAndTheJumpButton) {
    ASSERT_NO_FATAL_FAILURE(open("talvor-hud-test", true));

    const PeerId me = client_layer.unique_id();
    rpc::send(server, me, rpc::ReceiveOnlineCount{14});
    rpc::send(server, me, rpc::ReceiveLayer{1, 6});
    rpc::send(server, me, rpc::ReceiveLayer{2, 9});
    for (int i = 1; i <= 30; ++i) rpc::send(server, me, rpc::ReceiveChat{"Çağrı", "eski satır " + std::to_string(i)});
    rpc::send(server, me, rpc::ReceiveChat{"Veli", "Selam! [b]bu kalın değil[/b] — şöyle güzel bir gün"});
    rpc::send(server, me, rpc::ReceiveChat{"", "Oyuncular (3): Ayşe, Veli, Çağrı"});
    rpc::send(server, me, rpc::ReceiveParty{"Veli", {"Veli", "Ayşe", "Çağrı"}});
    rpc::send(server, me, rpc::ReceivePartyInvite{"Gülşen"});
    for (int i = 0; i < 5; ++i) pump();
    ASSERT_TRUE(hud->invite_panel_visible());
    ASSERT_TRUE(hud->party_panel_visible());

    std::string shot;
    Connection capture = client->frame_drawn.connect([&] {
        if (!shot.empty()) window.save_screenshot_png(artifact(shot));
        shot.clear();
    });
    auto vector = [&] { return input.vector("move_left", "move_right", "move_forward", "move_back"); };

    // A drag up and to the right from a press in the left zone.
    xdo({"mousemove", "--window", "%1", "220", "520", "mousedown", "1"});
    EXPECT_EQ(hud->touch_controls.joystick_finger(), 0);
    xdo({"mousemove", "--window", "%1", "268", "484"});
    EXPECT_NEAR(input.strength("move_right"), 0.6f, 0.02f);
    EXPECT_NEAR(input.strength("move_forward"), 0.45f, 0.02f);
    EXPECT_GT(vector().x, 0.0f);
    EXPECT_LT(vector().y, 0.0f);
    shot = "hud_touch_joystick.png";
    pump();
    xdo({"mouseup", "1"});
    EXPECT_EQ(hud->touch_controls.joystick_finger(), -1);
    EXPECT_EQ(vector(), Vec2f(0, 0));

    // The jump button, pressed a little outside its drawn circle.
    xdo({"mousemove", "--window", "%1", "1160", "660", "mousedown", "1"});
    EXPECT_EQ(input.strength("jump"), 1.0f);
    shot = "hud_touch_jump.png";
    pump();
    xdo({"mouseup", "1"});
    EXPECT_EQ(input.strength("jump"), 0.0f);

    // The window losing the focus mid-press lets go of everything the controls pressed.
    xdo({"mousemove", "--window", "%1", "1160", "590", "mousedown", "1"});
    ASSERT_EQ(input.strength("jump"), 1.0f);
    window.focus_lost.emit();
    EXPECT_EQ(input.strength("jump"), 0.0f);
    EXPECT_EQ(hud->touch_controls.jump_finger(), -1);
    xdo({"mouseup", "1"});

    // A press on the invitation's button belongs to the GUI, not to the controls.
    const Rect invite = hud->invite_panel().rect;
    xdo({"mousemove", "--window", "%1", std::to_string(static_cast<int>(invite.x + 60)),
         std::to_string(static_cast<int>(invite.y + invite.h - 30)), "click", "1"});
    EXPECT_FALSE(hud->invite_panel_visible()) << "\"Kabul et\" answered the invitation";
    EXPECT_TRUE(hud->touch_controls.look_fingers().empty());
    EXPECT_EQ(hud->touch_controls.joystick_finger(), -1);
    shot = "hud_touch_after_accept.png";
    pump();
    EXPECT_TRUE(std::filesystem::exists(artifact("hud_touch_joystick.png")));
}

// On the desktop: Enter takes the chat field, typed text is sent with Enter, which also gives
// the focus up; Escape and a click on the 3D view give it up too.
TEST_F(HudWindowTest, EnterTypesAndSendsAChatLineOnTheDesktop) {
    ASSERT_NO_FATAL_FAILURE(open("talvor-hud-desktop-test", false));
    settle = 8;
    bool shot = false;
    Connection capture = client->frame_drawn.connect([&] {
        if (shot) window.save_screenshot_png(artifact("hud_desktop_typing.png"));
        shot = false;
    });
    for (int i = 0; i < 5; ++i) pump();

    xdo({"key", "Return"});
    EXPECT_TRUE(hud->chat_focused());
    EXPECT_TRUE(gui.typing()) << "the field has the keyboard";
    EXPECT_TRUE(chats.empty()) << "the Enter that opened the field sent nothing";
    xdo({"type", "--delay", "60", "selam millet"});
    EXPECT_EQ(hud->chat_input().text, "selam millet");
    shot = true;
    pump();
    xdo({"key", "Return"});
    for (int i = 0; i < 3; ++i) pump();
    EXPECT_EQ(chats, std::vector<std::string>{"selam millet"});
    EXPECT_TRUE(hud->chat_input().text.empty());
    EXPECT_FALSE(hud->chat_focused());
    EXPECT_FALSE(gui.typing());

    xdo({"key", "Return"});
    EXPECT_TRUE(gui.typing());
    xdo({"key", "Escape"});
    EXPECT_FALSE(hud->chat_focused());
    EXPECT_FALSE(gui.typing());

    xdo({"key", "KP_Enter"});
    EXPECT_TRUE(gui.typing());
    xdo({"mousemove", "--window", "%1", "800", "500", "click", "1"});
    EXPECT_FALSE(hud->chat_focused());
    EXPECT_FALSE(gui.typing());
    EXPECT_EQ(chats.size(), 1u);
}

}  // namespace
}  // namespace talvor
