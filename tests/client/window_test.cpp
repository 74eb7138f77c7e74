// Real-window tests: an SDL window with GL 3.3 under Xvfb (Mesa's software GL).
#include <SDL.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/gui/gui.h"
#include "engine/gui/widgets.h"
#include "engine/input/input_map.h"
#include "engine/client/client_loop.h"
#include "engine/window/window.h"
#include "support/window_tools.h"
#include "test_scene.h"
#include "xvfb_display.h"

namespace talvor {
namespace {

using test::artifact;
using test::run_pumping;

const char* const TURKISH = "Merhaba ğüşöçıİ ★ • · ✓";
const Rect PANEL{40, 40, 440, 240};
const Color PANEL_BG = Color::rgb(0x1c2230);

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display = new test::XvfbDisplay(); }
    static void TearDownTestSuite() {
        delete display;
        display = nullptr;
    }
    void SetUp() override {
        if (!display->available()) GTEST_SKIP() << "no display and no Xvfb";
    }

    static test::XvfbDisplay* display;
};

test::XvfbDisplay* WindowTest::display = nullptr;

struct Pixel {
    int r, g, b;
};

Pixel pixel_at(const std::vector<uint8_t>& px, int width, int x, int y) {
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
    return {px[i], px[i + 1], px[i + 2]};
}

TEST_F(WindowTest, SceneWithInstancedDecorLabelsAndTurkishPanelRenders) {
    Window window;
    std::string error;
    WindowOptions options;
    options.title = "Talvor";
    options.vsync = false;
    ASSERT_FALSE(window.open(options, &error)) << error;
    EXPECT_EQ(window.title(), "Talvor");
    // The scene is made before the renderer's init, which must upload its meshes.
    Renderer renderer;
    test::TestScene scene;
    scene.build(renderer, 300, 40);
    ASSERT_TRUE(renderer.init(&error)) << error;
    Gui gui;
    ASSERT_FALSE(gui.init(window.native_window(), window.gl_context(), &error)) << error;
    EXPECT_TRUE(gui.has_glyphs("ğüşöçıİĞÜŞÖÇ ★ • · ✓"));

    ManualClock clock;
    FrameLoop loop(clock);
    ClientLoop client(loop, window, &renderer, &gui, nullptr);
    auto building = client.gui_frame.connect([] {
        gui::PanelStyle style;
        style.background = PANEL_BG;
        if (gui::begin_panel("Panel", PANEL, &style)) {
            gui::label(TURKISH);
            gui::label("Kalın yazı: İstanbul", nullptr, FontStyle::BOLD);
            gui::button("Giriş yap", {160, 44});
            gui::centered_label("Ali seni partiye davet etti.\nKabul edersen onun katmanına geçersin.", 300);
        }
        gui::end_panel();
        // The touch controls' kind of drawing: a filled disc and a ring.
        gui::draw_circle({1100, 560}, 40, Color::rgb(0xff2020));
        gui::draw_arc({1100, 560}, 60, 0.0f, 6.2832f, Color::rgb(0x20ff20), 4.0f);
    });
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    auto capture = client.frame_drawn.connect([&] {
        pixels = window.read_pixels(w, h);
        window.save_screenshot_png(artifact("client_scene.png"));
    });
    for (int i = 0; i < 3; ++i) client.frame(1.0 / 60.0);
    ASSERT_EQ(w, 1280);
    ASSERT_EQ(h, 720);
    ASSERT_EQ(pixels.size(), 1280u * 720u * 4u);
    EXPECT_TRUE(std::filesystem::exists(artifact("client_scene.png")));

    // Sky at the top right: blue above green above red.
    const Pixel sky = pixel_at(pixels, w, 1200, 15);
    EXPECT_GT(sky.b, sky.g);
    EXPECT_GT(sky.g, sky.r);
    EXPECT_GT(sky.b, 150);
    // Ground at the bottom centre: green.
    const Pixel ground = pixel_at(pixels, w, 640, 712);
    EXPECT_GT(ground.g, ground.r);
    EXPECT_GT(ground.g, ground.b);
    // The panel's own background in its lower right part, and its text in the upper part.
    const Pixel panel = pixel_at(pixels, w, static_cast<int>(PANEL.x + PANEL.w - 24), static_cast<int>(PANEL.y + PANEL.h - 20));
    EXPECT_NEAR(panel.r, 0x1c, 4);
    EXPECT_NEAR(panel.g, 0x22, 4);
    EXPECT_NEAR(panel.b, 0x30, 4);
    const Pixel disc = pixel_at(pixels, w, 1100, 560);
    EXPECT_GT(disc.r, 240);
    EXPECT_LT(disc.g, 40);
    const Pixel ring = pixel_at(pixels, w, 1160, 560);
    EXPECT_GT(ring.g, 200);
    EXPECT_LT(ring.r, 80);
    int bright = 0;
    for (int y = static_cast<int>(PANEL.y) + 8; y < static_cast<int>(PANEL.y) + 40; ++y)
        for (int x = static_cast<int>(PANEL.x) + 8; x < static_cast<int>(PANEL.x + PANEL.w) - 8; ++x)
            if (pixel_at(pixels, w, x, y).r > 180) ++bright;
    EXPECT_GT(bright, 150) << "no text drawn in the panel";

    // Hundreds of instances cost a handful of draw calls; the labels are in view.
    const RenderStats& stats = renderer.stats();
    // The ground, the plaza, trunks and crowns, rocks, and each avatar's body and horns.
    EXPECT_EQ(stats.instances, 2 + scene.decor_items + scene.trees + 40 * 3);
    EXPECT_LE(stats.draw_calls, 10);
    EXPECT_LE(client.last_draw_calls(), 20);
    EXPECT_GT(renderer.labels().project(renderer.view_projection(w, h), 1280, 720).size(), 10u);
    EXPECT_EQ(window.viewport(), (Viewport{1280, 720, 1280, 720}));
}

bool have_xdotool() {
    return run_pumping({"xdotool", "version"}, [] {});
}

TEST_F(WindowTest, KeysMouseAndTurkishTypingArriveThroughTheWindow) {
    if (!have_xdotool()) GTEST_SKIP() << "xdotool not installed";
    Window window;
    std::string error;
    WindowOptions options;
    options.title = "talvor-input-test";
    options.vsync = false;
    options.width = 800;
    options.height = 600;
    ASSERT_FALSE(window.open(options, &error)) << error;
    Gui gui;
    ASSERT_FALSE(gui.init(window.native_window(), window.gl_context(), &error)) << error;
    InputMap input;
    input.add_key("move_forward", SDL_SCANCODE_W);
    input.add_key("move_back", SDL_SCANCODE_S);
    input.add_key("move_left", SDL_SCANCODE_A);
    input.add_key("move_right", SDL_SCANCODE_D);

    ManualClock clock;
    FrameLoop loop(clock);
    ClientLoop client(loop, window, nullptr, &gui, &input);
    TextField field;
    field.placeholder = "Kullanıcı adı";
    field.max_length = 16;
    bool submitted = false;
    bool clicked = false;
    bool want_focus = false, drop_focus = false;
    auto building = client.gui_frame.connect([&] {
        if (drop_focus) gui::clear_focus();
        drop_focus = false;
        if (gui::begin_panel("Form", {20, 20, 400, 160})) {
            if (want_focus) gui::focus_next();
            want_focus = false;
            if (gui::text_field("##name", field, 300, 44) == FieldEvent::SUBMITTED) submitted = true;
            if (gui::button("Tamam", {120, 44})) clicked = true;
        }
        gui::end_panel();
    });
    int mouse_buttons = 0;
    bool last_click_captured = false;
    float wheel = 0;
    std::string typed;
    auto events = window.input_event.connect([&](const InputEvent& e) {
        if (e.type == InputEvent::Type::MOUSE_BUTTON && e.down) {
            ++mouse_buttons;
            last_click_captured = e.gui_captured;
        }
        if (e.type == InputEvent::Type::MOUSE_WHEEL) wheel += e.wheel;
        if (e.type == InputEvent::Type::TEXT) typed += e.text;
    });
    auto pump = [&] {
        clock.advance_ms(16);
        client.frame(1.0 / 60.0);
    };
    auto xdo = [&](std::vector<std::string> args) {
        std::vector<std::string> full = {"xdotool", "search", "--sync", "--name", "^talvor-input-test$",
                                         "windowfocus", "--sync"};
        full.insert(full.end(), args.begin(), args.end());
        EXPECT_TRUE(run_pumping(full, pump));
        for (int i = 0; i < 10; ++i) pump();
    };
    // A window below the screens' reference size: the GUI's points are where the window
    // system has them only once scaled back.
    auto at = [&](float x, float y, std::vector<std::string> then) {
        const Vec2f f = window.viewport().gui_per_window();
        std::vector<std::string> args = {"mousemove", "--window", "%1", std::to_string(std::lround(x / f.x)),
                                         std::to_string(std::lround(y / f.y))};
        args.insert(args.end(), then.begin(), then.end());
        return args;
    };
    auto vector = [&] { return input.vector("move_left", "move_right", "move_forward", "move_back"); };
    for (int i = 0; i < 5; ++i) pump();
    // No text field has the keyboard: no text input (no on-screen keyboard on a phone).
    EXPECT_FALSE(window.text_input());

    xdo({"keydown", "d"});
    EXPECT_EQ(vector(), (Vec2f{1, 0}));
    xdo({"keydown", "w"});
    EXPECT_NEAR(glm::length(vector()), 1.0f, 1e-5f);
    EXPECT_NEAR(vector().x, 0.7071f, 1e-3f);
    EXPECT_NEAR(vector().y, -0.7071f, 1e-3f);
    xdo({"keyup", "d", "keyup", "w"});
    EXPECT_EQ(vector(), (Vec2f{0, 0}));

    // A click into the field gives it the keyboard; the typed Turkish letters reach it.
    xdo(at(150, 54, {"click", "1"}));
    EXPECT_GE(mouse_buttons, 1);
    EXPECT_TRUE(gui.typing());
    EXPECT_TRUE(window.text_input());
    typed.clear();
    // One character at a time with a pause: xdotool maps each letter to a spare key code
    // and back, and the window must read the key before the mapping changes again.
    for (const char* ch : {"ğ", "ü", "ş", "İ"}) xdo({"type", "--delay", "150", ch});
    EXPECT_EQ(typed, "ğüşİ");
    EXPECT_EQ(field.text, "ğüşİ");
    // While the field has the keyboard, movement keys do not press actions.
    xdo({"keydown", "d"});
    EXPECT_EQ(vector(), (Vec2f{0, 0}));
    xdo({"keyup", "d", "key", "Return"});
    EXPECT_TRUE(submitted);
    EXPECT_EQ(field.text, "ğüşİd");
    // The length limit counts characters, not bytes.
    field.max_length = 6;
    xdo(at(150, 54, {"click", "1", "key", "End", "type", "xyz"}));
    EXPECT_EQ(field.text, "ğüşİdx");

    xdo(at(90, 110, {"click", "1"}));
    EXPECT_TRUE(clicked);
    EXPECT_TRUE(last_click_captured);  // over the panel: the GUI's
    // Outside every panel the click and the wheel belong to the game.
    xdo(at(600, 400, {"click", "3", "click", "4"}));
    EXPECT_FALSE(last_click_captured);
    EXPECT_GT(wheel, 0.0f);  // button 4: the wheel turned away from the user

    // Focus by code, and taken away again.
    want_focus = true;
    for (int i = 0; i < 3; ++i) pump();
    EXPECT_TRUE(gui.typing());
    drop_focus = true;
    for (int i = 0; i < 3; ++i) pump();
    EXPECT_FALSE(gui.typing());
    EXPECT_FALSE(window.text_input());

    // Captured, the mouse reports relative motion.
    window.set_mouse_captured(true);
    EXPECT_TRUE(window.mouse_captured());
    float moved = 0;
    auto motion = window.input_event.connect([&](const InputEvent& e) {
        if (e.type == InputEvent::Type::MOUSE_MOTION) moved += e.relative.x;
    });
    xdo({"mousemove_relative", "--", "40", "0"});
    EXPECT_GT(moved, 0.0f);
    window.set_mouse_captured(false);
    EXPECT_FALSE(window.mouse_captured());
}

// Key changes that come faster than frames (a quick typist on a slow machine) each count once:
// several taps between two frames, and a tap followed by a hold.
TEST_F(WindowTest, EveryTapBetweenTwoFramesCountsOnce) {
    Window window;
    std::string error;
    WindowOptions options;
    options.vsync = false;
    ASSERT_FALSE(window.open(options, &error)) << error;
    Gui gui;
    ASSERT_FALSE(gui.init(window.native_window(), window.gl_context(), &error)) << error;
    ManualClock clock;
    FrameLoop loop(clock);
    ClientLoop client(loop, window, nullptr, &gui, nullptr);
    TextField field;
    bool want_focus = true;
    auto building = client.gui_frame.connect([&] {
        if (gui::begin_panel("Form", {20, 20, 400, 160})) {
            if (want_focus) gui::focus_next();
            want_focus = false;
            gui::text_field("##text", field, 300, 44);
        }
        gui::end_panel();
    });
    auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) {
            clock.advance_ms(16);
            client.frame(1.0 / 60.0);
        }
    };
    auto backspace = [&window](bool down) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.scancode = SDL_SCANCODE_BACKSPACE;
        e.key.keysym.sym = SDLK_BACKSPACE;
        e.key.windowID = SDL_GetWindowID(static_cast<SDL_Window*>(window.native_window()));
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    };
    frames(3);
    ASSERT_TRUE(gui.typing());
    SDL_Event typed{};
    typed.type = SDL_TEXTINPUT;
    std::snprintf(typed.text.text, sizeof typed.text.text, "abcdef");
    ASSERT_EQ(SDL_PushEvent(&typed), 1);
    frames(3);
    ASSERT_EQ(field.text, "abcdef");

    // Two taps within one frame: two characters go.
    backspace(true), backspace(false), backspace(true), backspace(false);
    frames(6);
    EXPECT_EQ(field.text, "abcd");
    // A tap, then a press held: two more, and no more while it is held for less than the
    // repeat delay.
    backspace(true), backspace(false), backspace(true);
    frames(6);
    EXPECT_EQ(field.text, "ab");
    backspace(false);
    frames(3);
    EXPECT_EQ(field.text, "ab");
}

TEST_F(WindowTest, NotificationsAndTheDefaultCloseRequest) {
    Window window;
    std::string error;
    WindowOptions options;
    options.vsync = false;
    options.width = 320;
    options.height = 240;
    ASSERT_FALSE(window.open(options, &error)) << error;
    InputMap input;
    input.add_key("jump", SDL_SCANCODE_SPACE);
    ManualClock clock;
    FrameLoop loop(clock);
    ClientLoop client(loop, window, nullptr, nullptr, &input);
    int focus_lost = 0, paused = 0, resumed = 0;
    auto c1 = window.focus_lost.connect([&] { ++focus_lost; });
    auto c2 = window.paused.connect([&] { ++paused; });
    auto c3 = window.resumed.connect([&] { ++resumed; });

    auto push_window_event = [&](Uint8 what) {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.event = what;
        e.window.windowID = SDL_GetWindowID(static_cast<SDL_Window*>(window.native_window()));
        SDL_PushEvent(&e);
    };
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    key.key.keysym.scancode = SDL_SCANCODE_SPACE;
    SDL_PushEvent(&key);
    client.frame(1.0 / 60.0);
    EXPECT_TRUE(input.pressed("jump"));
    // Losing the focus or being minimised lets go of every action.
    push_window_event(SDL_WINDOWEVENT_FOCUS_LOST);
    client.frame(1.0 / 60.0);
    EXPECT_EQ(focus_lost, 1);
    EXPECT_FALSE(input.pressed("jump"));
    push_window_event(SDL_WINDOWEVENT_MINIMIZED);
    push_window_event(SDL_WINDOWEVENT_RESTORED);
    client.frame(1.0 / 60.0);
    EXPECT_EQ(paused, 1);
    EXPECT_EQ(resumed, 1);

    // A close request nobody handles ends run() with status 0.
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    EXPECT_EQ(client.run(), 0);
    // A game that listens decides itself.
    int asked = 0;
    FrameLoop loop2(clock);
    ClientLoop client2(loop2, window, nullptr, nullptr, nullptr);
    auto c4 = window.close_requested.connect([&] {
        ++asked;
        loop2.quit(3);
    });
    SDL_PushEvent(&quit);
    EXPECT_EQ(client2.run(), 3);
    EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace talvor
