/*
 * Checks how SDL events become the engine's input events and window notes, and that every kind of
 * position ends up in one coordinate space. Small helpers build the events by hand, and tables
 * pair each event with the expected translation, or with nothing where it must be dropped. A
 * TouchTracker carries held fingers from one call to the next, so the order of rows matters in the
 * mouse and finger tables. The Viewport tests then send taps, clicks, labels and ImGui panels
 * through the same view and compare where they land.
 */
#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/gui/gui.h"
#include "engine/gui/widgets.h"
#include "engine/render/renderer.h"
#include "engine/window/sdl_events.h"

namespace talvor {
namespace {

// SDL_Event values are plain data: they can be made without SDL_Init.
SDL_Event key(Uint32 type, SDL_Scancode code, Uint8 repeat = 0) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.scancode = code;
    e.key.repeat = repeat;
    return e;
}

// The copy stops one byte short of SDL's fixed array, leaving room for the terminator. A longer
// string is cut, possibly inside a UTF-8 character, so keep test strings short.
SDL_Event text(const char* utf8) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::strncpy(e.text.text, utf8, sizeof e.text.text - 1);
    return e;
}

// mouse is the device id; SDL_TOUCH_MOUSEID marks mouse events that SDL itself makes from a touch.
SDL_Event button(Uint32 type, Uint8 which_button, int x, int y, Uint32 mouse = 0) {
    SDL_Event e{};
    e.type = type;
    e.button.button = which_button;
    e.button.x = x;
    e.button.y = y;
    e.button.which = mouse;
    return e;
}

SDL_Event motion(int x, int y, int dx, int dy, Uint32 mouse = 0) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    e.motion.xrel = dx;
    e.motion.yrel = dy;
    e.motion.which = mouse;
    return e;
}

// direction tells whether the platform reports scrolling flipped; the table below expects the sign
// of y to be reversed in that case.
SDL_Event wheel(int y, Uint32 direction, Uint32 mouse = 0) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = y;
    e.wheel.direction = direction;
    e.wheel.which = mouse;
    return e;
}

// x and y are fractions of the window from 0 to 1, as SDL reports fingers, not window units.
SDL_Event finger(Uint32 type, SDL_FingerID id, float x, float y) {
    SDL_Event e{};
    e.type = type;
    e.tfinger.fingerId = id;
    e.tfinger.x = x;
    e.tfinger.y = y;
    return e;
}

SDL_Event window_event(Uint8 what) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = what;
    return e;
}

using Type = InputEvent::Type;

TEST(WindowEvents, KeysAndText) {
    // The defaults let a row that expects no event stop after nullopt.
    struct Case {
        SDL_Event in;
        std::optional<Type> type;
        int scancode = 0;
        bool down = false, repeat = false;
        std::string text = {};
    };
    const Case cases[] = {
        {key(SDL_KEYDOWN, SDL_SCANCODE_W), Type::KEY, SDL_SCANCODE_W, true, false, ""},
        {key(SDL_KEYUP, SDL_SCANCODE_W), Type::KEY, SDL_SCANCODE_W, false, false, ""},
        {key(SDL_KEYDOWN, SDL_SCANCODE_BACKSPACE, 1), Type::KEY, SDL_SCANCODE_BACKSPACE, true, true, ""},
        {text("ğİ"), Type::TEXT, 0, false, false, "ğİ"},
        {motion(1, 2, 0, 0), std::nullopt},
        {window_event(SDL_WINDOWEVENT_FOCUS_LOST), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto out = translate_key_event(c.in);
        // Both sides must agree before anything is dereferenced: after this check, a present out
        // means that c.type is present too.
        ASSERT_EQ(out.has_value(), c.type.has_value()) << c.in.type;
        if (!out) continue;
        EXPECT_EQ(out->type, *c.type);
        EXPECT_EQ(out->scancode, c.scancode);
        EXPECT_EQ(out->down, c.down);
        EXPECT_EQ(out->repeat, c.repeat);
        EXPECT_EQ(out->text, c.text);
    }
}

TEST(WindowEvents, MouseAndTheMouseAsOneMoreFinger) {
    struct Case {
        SDL_Event in;
        // Selects whether the left button acts as a finger. The other buttons stay mouse buttons,
        // and motion becomes a drag only while the left one is held.
        bool as_touch;
        std::optional<Type> type;
        Vec2f position{};
        Vec2f relative{};
        int button = 0;
        float wheel = 0;
        int finger = 0;
    };
    // One tracker through the whole table: the mouse-as-finger is held between rows.
    const Case cases[] = {
        {button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 10, 20), false, Type::MOUSE_BUTTON, {10, 20}, {}, 3},
        {motion(30, 40, 5, -2), false, Type::MOUSE_MOTION, {30, 40}, {5, -2}},
        {wheel(2, SDL_MOUSEWHEEL_NORMAL), false, Type::MOUSE_WHEEL, {}, {}, 0, 2.0f},
        {wheel(2, SDL_MOUSEWHEEL_FLIPPED), false, Type::MOUSE_WHEEL, {}, {}, 0, -2.0f},
        // What SDL makes from a touch is dropped: the finger comes itself.
        {button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 1, 1, SDL_TOUCH_MOUSEID), false, std::nullopt},
        {motion(1, 1, 1, 1, SDL_TOUCH_MOUSEID), true, std::nullopt},
        {wheel(1, SDL_MOUSEWHEEL_NORMAL, SDL_TOUCH_MOUSEID), false, std::nullopt},
        // As touch: the left button presses, motion drags while it is held, then releases.
        {motion(50, 50, 1, 0), true, Type::MOUSE_MOTION, {50, 50}, {1, 0}},
        {button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 60, 70), true, Type::TOUCH_PRESS, {60, 70}},
        {button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 60, 70), true, std::nullopt},  // held already
        {button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 60, 70), true, Type::MOUSE_BUTTON, {60, 70}, {}, 3},
        {motion(64, 73, 4, 3), true, Type::TOUCH_DRAG, {64, 73}, {4, 3}},
        {button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 64, 73), true, Type::TOUCH_RELEASE, {64, 73}},
        {button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 64, 73), true, std::nullopt},
        {motion(65, 73, 1, 0), true, Type::MOUSE_MOTION, {65, 73}, {1, 0}},
        {key(SDL_KEYDOWN, SDL_SCANCODE_A), true, std::nullopt},
    };
    TouchTracker touch;
    // Mouse positions do not depend on this size: the rows expect (60, 70) to come out as (60,
    // 70), since SDL already gives them in window units.
    touch.set_size(640, 360);
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(row++);
        const auto out = translate_mouse_event(c.in, touch, c.as_touch);
        ASSERT_EQ(out.has_value(), c.type.has_value());
        if (!out) continue;
        EXPECT_EQ(out->type, *c.type);
        EXPECT_EQ(out->position, c.position);
        EXPECT_EQ(out->relative, c.relative);
        EXPECT_EQ(out->button, c.button);
        EXPECT_EQ(out->wheel, c.wheel);
        EXPECT_EQ(out->finger, c.finger);
    }
    // The last release must free the finger; one left held would turn later mouse motion into
    // drags.
    EXPECT_EQ(touch.active(), 0u);
}

// SDL's finger ids are arbitrary, so the tracker hands out small indices in order of arrival: 77
// becomes 0 and 5 becomes 1. Index 0 stays with 77 through its drag and release. Positions are
// fractions times the size, so 0.75 of 640 is 480, and the drag's relative part is 480 − 320 =
// 160.
TEST(WindowEvents, FingersInWindowUnits) {
    TouchTracker touch;
    touch.set_size(640, 360);
    struct Case {
        SDL_Event in;
        std::optional<Type> type;
        int finger = 0;
        Vec2f position{};
        Vec2f relative{};
    };
    const Case cases[] = {
        {finger(SDL_FINGERDOWN, 77, 0.5f, 0.5f), Type::TOUCH_PRESS, 0, {320, 180}},
        {finger(SDL_FINGERDOWN, 5, 0.25f, 0.0f), Type::TOUCH_PRESS, 1, {160, 0}},
        {finger(SDL_FINGERMOTION, 77, 0.75f, 0.5f), Type::TOUCH_DRAG, 0, {480, 180}, {160, 0}},
        {finger(SDL_FINGERUP, 77, 0.75f, 0.5f), Type::TOUCH_RELEASE, 0, {480, 180}},
        {finger(SDL_FINGERUP, 77, 0.75f, 0.5f), std::nullopt},  // already up
        {finger(SDL_FINGERMOTION, 999, 0.1f, 0.1f), std::nullopt},
        {motion(1, 1, 0, 0), std::nullopt},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(row++);
        const auto out = translate_touch_event(c.in, touch);
        ASSERT_EQ(out.has_value(), c.type.has_value());
        if (!out) continue;
        EXPECT_EQ(out->type, *c.type);
        EXPECT_EQ(out->finger, c.finger);
        EXPECT_EQ(out->position, c.position);
        EXPECT_EQ(out->relative, c.relative);
    }
}

// Mobile lifecycle events and desktop window events meet in the same notes: going to the
// background and being minimised both pause. Events without a meaning for the application give
// NONE.
TEST(WindowEvents, ApplicationAndWindowNotifications) {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_Event background{};
    background.type = SDL_APP_WILLENTERBACKGROUND;
    SDL_Event foreground{};
    foreground.type = SDL_APP_DIDENTERFOREGROUND;
    const std::pair<SDL_Event, WindowNote> cases[] = {
        {quit, WindowNote::CLOSE_REQUESTED},
        {window_event(SDL_WINDOWEVENT_CLOSE), WindowNote::CLOSE_REQUESTED},
        {background, WindowNote::PAUSED},
        {window_event(SDL_WINDOWEVENT_MINIMIZED), WindowNote::PAUSED},
        {foreground, WindowNote::RESUMED},
        {window_event(SDL_WINDOWEVENT_RESTORED), WindowNote::RESUMED},
        {window_event(SDL_WINDOWEVENT_FOCUS_LOST), WindowNote::FOCUS_LOST},
        {window_event(SDL_WINDOWEVENT_FOCUS_GAINED), WindowNote::FOCUS_GAINED},
        {window_event(SDL_WINDOWEVENT_SIZE_CHANGED), WindowNote::RESIZED},
        {window_event(SDL_WINDOWEVENT_MOVED), WindowNote::NONE},
        {key(SDL_KEYDOWN, SDL_SCANCODE_A), WindowNote::NONE},
    };
    for (const auto& [in, note] : cases) EXPECT_EQ(translate_window_event(in), note) << in.type;
}

TEST(Viewport, GuiTouchMouseAndLabelsAgreeWhenTheDrawableHasMorePixels) {
    // A phone-like window: 640×360 window units over 1280×720 pixels.
    const Viewport view{640, 360, 1280, 720};
    // scale is pixels per window unit, 1280 / 640 = 2, and to_window goes the other way, from
    // pixels to units.
    EXPECT_EQ(view.scale(), (Vec2f{2, 2}));
    EXPECT_EQ(view.to_window({1280, 720}), (Vec2f{640, 360}));
    EXPECT_EQ((Viewport{}).scale(), (Vec2f{1, 1}));
    const Vec2f centre{320, 180};

    // A label straight ahead of the camera, where the client loop draws it.
    Renderer renderer;  // plain data until init
    // Eye, target and label share x = 0 and y = 2, so the label projects to the exact centre
    // whatever the field of view.
    renderer.camera().eye = {0, 2, 0};
    renderer.camera().target = {0, 2, -1};
    renderer.labels().add("Ayşe", {0, 2, -10});
    const auto labels = renderer.screen_labels(view);
    ASSERT_EQ(labels.size(), 1u);
    // The label comes back in window units, 320 rather than pixel 640, so it can be compared
    // directly with touches and clicks.
    EXPECT_NEAR(labels[0].x, centre.x, 0.01f);
    EXPECT_NEAR(labels[0].y, centre.y, 0.01f);

    // A finger and a click at the centre of the screen.
    TouchTracker touch;
    touch.set_size(view.width, view.height);
    const auto tap = translate_touch_event(finger(SDL_FINGERDOWN, 1, 0.5f, 0.5f), touch);
    ASSERT_TRUE(tap);
    EXPECT_EQ(tap->position, centre);
    const auto click = translate_mouse_event(button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 320, 180), touch, false);
    ASSERT_TRUE(click);
    EXPECT_EQ(click->position, centre);

    // A GUI panel laid out around the centre of the GUI's screen holds both, and ImGui
    // draws it at twice the density.
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Keeps ImGui from reading or writing its settings file, so a saved layout cannot affect the
    // test.
    io.IniFilename = nullptr;
    io.Fonts->AddFontDefault();
    // NewFrame needs a built font atlas, and no rendering backend is there to build it.
    io.Fonts->Build();
    // Has to come before NewFrame, which takes the display size from the io fields for the whole
    // frame.
    apply_viewport(view);
    ImGui::NewFrame();
    const Vec2f screen = gui::screen_size();
    EXPECT_EQ(screen, view.size());
    EXPECT_EQ(io.DisplayFramebufferScale.x, 2.0f);
    ASSERT_TRUE(gui::begin_panel("centre", {screen.x / 2 - 50, screen.y / 2 - 30, 100, 60}));
    // Read while the panel is still open and kept by value, so it outlives the ImGui context
    // destroyed below.
    const Rect panel = gui::current_rect();
    gui::end_panel();
    // EndFrame without Render is enough: only the layout is checked, nothing is drawn.
    ImGui::EndFrame();
    ImGui::DestroyContext(context);
    EXPECT_TRUE(panel.contains(tap->position));
    EXPECT_TRUE(panel.contains({labels[0].x, labels[0].y}));
    EXPECT_NEAR(panel.x + panel.w / 2, centre.x, 0.5f);
    EXPECT_NEAR(panel.y + panel.h / 2, centre.y, 0.5f);
}

// The shorter side decides. Below 720 it is raised to 720 and the other side grows by the same
// factor: 844×390 gives 720 / 390 ≈ 1.846, and 844 times that rounds to 1558. 880×720 stays as it
// is although it is narrower than 1280.
TEST(Viewport, SmallWindowsGiveTheGuiItsReferenceRoomAndLargeOnesAreLeftAlone) {
    struct Case {
        int w, h;
        int gui_w, gui_h;
    };
    const Case cases[] = {
        {1280, 720, 1280, 720},  // the reference size and above: window units as they are
        {1920, 1080, 1920, 1080},
        {880, 720, 880, 720},
        {720, 880, 720, 880},
        {844, 390, 1558, 720},   // a phone in landscape: the height is short
        {390, 844, 720, 1558},   // in portrait: the width is
        {800, 480, 1200, 720},
        {0, 0, 0, 0},            // closed
    };
    for (const Case& c : cases) {
        const Viewport v = Viewport::fit(c.w, c.h, c.w * 3, c.h * 3);
        EXPECT_EQ(v.width, c.gui_w) << c.w << "x" << c.h;
        EXPECT_EQ(v.height, c.gui_h) << c.w << "x" << c.h;
        // Unscaled rows must equal a plain viewport in every field. Leaving here also keeps the
        // closed 0×0 window out of the ratio checks below.
        if (c.gui_w == c.w) {
            EXPECT_EQ(v, (Viewport{c.w, c.h, c.w * 3, c.h * 3})) << c.w << "x" << c.h;
            continue;
        }
        // The window's shape is kept, and a window corner is the GUI's corner.
        EXPECT_NEAR(v.gui_per_window().x, v.gui_per_window().y, 0.005f) << c.w << "x" << c.h;
        const Vec2f corner = v.from_window({static_cast<float>(c.w), static_cast<float>(c.h)});
        EXPECT_NEAR(corner.x, static_cast<float>(c.gui_w), 0.01f);
        EXPECT_NEAR(corner.y, static_cast<float>(c.gui_h), 0.01f);
        // Takes pixels, here three per window unit, and returns GUI units: 2532 across becomes
        // 1558, not 844.
        EXPECT_NEAR(v.to_window({static_cast<float>(c.w * 3), static_cast<float>(c.h * 3)}).x, static_cast<float>(c.gui_w), 0.01f);
    }
}

TEST(Viewport, OnAPhoneTheMouseAFingerAndAPanelMeetInGuiUnits) {
    // 844×390 window units over 2532×1170 pixels; the GUI works in 1558×720.
    const Viewport view = Viewport::fit(844, 390, 2532, 1170);
    // (779, 360) in GUI units; the same point is (422, 195) in the window's own units.
    const Vec2f centre = view.size() * 0.5f;
    TouchTracker touch;
    // The tracker gets the GUI size, so a finger's fraction lands in GUI units directly and needs
    // no further factor.
    touch.set_size(view.width, view.height);
    const auto tap = translate_touch_event(finger(SDL_FINGERDOWN, 1, 0.5f, 0.5f), touch);
    ASSERT_TRUE(tap);
    EXPECT_EQ(tap->position, centre);
    // SDL reports the mouse in real window units, so this call needs the factor: 422 × 1.846 ≈
    // 779. Without it the click would stay at (422, 195), outside the panel below.
    const auto click =
        translate_mouse_event(button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 422, 195), touch, false, view.gui_per_window());
    ASSERT_TRUE(click);
    EXPECT_NEAR(click->position.x, centre.x, 0.5f);
    EXPECT_NEAR(click->position.y, centre.y, 0.5f);
    // The left button as a finger lands at the same place.
    TouchTracker as_touch;
    // A separate tracker, because the first one still holds the finger from the tap.
    as_touch.set_size(view.width, view.height);
    const auto pressed =
        translate_mouse_event(button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 422, 195), as_touch, true, view.gui_per_window());
    ASSERT_TRUE(pressed);
    EXPECT_NEAR(pressed->position.x, centre.x, 0.5f);

    // ImGui lays out in GUI units and draws them at the pixels' density.
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.Fonts->AddFontDefault();
    io.Fonts->Build();
    apply_viewport(view);
    ImGui::NewFrame();
    EXPECT_EQ(gui::screen_size(), (Vec2f{1558, 720}));
    // Each axis is checked by itself, since rounding the GUI width to 1558 makes the two ratios
    // differ slightly: about 1.6252 against 1.625.
    EXPECT_NEAR(io.DisplayFramebufferScale.x, 2532.0f / 1558.0f, 1e-4f);
    EXPECT_NEAR(io.DisplayFramebufferScale.y, 1170.0f / 720.0f, 1e-4f);
    ASSERT_TRUE(gui::begin_panel("centre", {centre.x - 50, centre.y - 30, 100, 60}));
    const Rect panel = gui::current_rect();
    gui::end_panel();
    ImGui::EndFrame();
    ImGui::DestroyContext(context);
    EXPECT_TRUE(panel.contains(tap->position));
    EXPECT_TRUE(panel.contains(click->position));
}

}  // namespace
}  // namespace talvor
