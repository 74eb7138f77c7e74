/*
 * Checks how raw input becomes movement, touch events and handled events, without a window or a
 * real device. InputMap turns key events and presses made by code into action strengths, and
 * vector() joins four of them under the dead zone. Its just_pressed() answer changes with
 * begin_physics_step(), so the order of events and steps matters. TouchTracker turns finger and
 * mouse reports into events with small finger indices, and InputChain passes an event through its
 * stages until a handler consumes it.
 */
#include <SDL_scancode.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/input/input_chain.h"
#include "engine/input/input_map.h"
#include "engine/input/touch_tracker.h"

namespace talvor {
namespace {

// move_forward gets two keys on purpose, for the test that releases one while the other is held.
// No dead zone is set here, so the actions keep the default.
InputMap movement_map() {
    InputMap input;
    input.add_key("move_forward", SDL_SCANCODE_W);
    input.add_key("move_forward", SDL_SCANCODE_UP);
    input.add_key("move_back", SDL_SCANCODE_S);
    input.add_key("move_left", SDL_SCANCODE_A);
    input.add_key("move_right", SDL_SCANCODE_D);
    input.add_key("jump", SDL_SCANCODE_SPACE);
    return input;
}

// The arguments are negative x, positive x, negative y, positive y. Forward is therefore negative
// y: W alone gives (0, -1).
Vec2f move_vector(const InputMap& input) { return input.vector("move_left", "move_right", "move_forward", "move_back"); }

TEST(DeadZone, MapsLengthsAsTheTableSays) {
    struct Case {
        Vec2f in;
        float length;  // expected length of the result
    };
    // Lengths from 0.2 to 1 are stretched to 0 to 1: 0.6 gives (0.6 - 0.2) / 0.8 = 0.5, and 0.201
    // gives 0.001 / 0.8 = 0.00125. Starting from 0 at the edge avoids a jump there. A NaN input
    // must come out as zero.
    const Case cases[] = {
        {{0.0f, 0.0f}, 0.0f},   {{0.2f, 0.0f}, 0.0f},         {{0.12f, 0.16f}, 0.0f},  // exactly 0.2 long
        {{0.6f, 0.0f}, 0.5f},   {{0.0f, -1.0f}, 1.0f},        {{1.0f, 1.0f}, 1.0f},    // cut to 1
        {{-0.36f, 0.48f}, 0.5f}, {{0.201f, 0.0f}, 0.00125f}, {{NAN, 0.0f}, 0.0f},
    };
    for (const Case& c : cases) {
        const Vec2f out = apply_dead_zone(c.in, 0.2f);
        EXPECT_NEAR(glm::length(out), c.length, 1e-4f) << c.in.x << "," << c.in.y;
        // A zero result has no direction, and the divisions below would be 0 / 0.
        if (c.length > 0) {
            // The direction is kept.
            const float l = glm::length(c.in);
            EXPECT_NEAR(out.x / glm::length(out), c.in.x / l, 1e-5f);
            EXPECT_NEAR(out.y / glm::length(out), c.in.y / l, 1e-5f);
        }
    }
}

TEST(InputMap, KeysAndCodePressesMakeOneVector) {
    InputMap input = movement_map();
    EXPECT_FLOAT_EQ(input.dead_zone("move_left"), 0.2f);
    EXPECT_EQ(move_vector(input), (Vec2f{0, 0}));

    EXPECT_TRUE(input.key_event(SDL_SCANCODE_W, true));
    EXPECT_EQ(move_vector(input), (Vec2f{0, -1}));
    // Two keys on one action: releasing one keeps it pressed.
    input.key_event(SDL_SCANCODE_UP, true);
    input.key_event(SDL_SCANCODE_W, false);
    EXPECT_TRUE(input.pressed("move_forward"));
    input.key_event(SDL_SCANCODE_UP, false);
    EXPECT_FALSE(input.pressed("move_forward"));

    // Diagonal keys give length 1, not √2.
    input.key_event(SDL_SCANCODE_D, true);
    input.key_event(SDL_SCANCODE_S, true);
    // D and S together make (1, 1), about 1.41 long, which is cut to 1 so that walking diagonally
    // is no faster.
    EXPECT_NEAR(glm::length(move_vector(input)), 1.0f, 1e-5f);
    input.key_event(SDL_SCANCODE_D, false);
    input.key_event(SDL_SCANCODE_S, false);

    // Analogue strength from code, as the touch joystick presses it.
    input.press("move_right", 0.6f);
    EXPECT_FLOAT_EQ(input.strength("move_right"), 0.6f);
    // strength() keeps the raw 0.6, while vector() applies the dead zone: (0.6 - 0.2) / 0.8 = 0.5.
    EXPECT_NEAR(move_vector(input).x, 0.5f, 1e-5f);
    input.press("move_right", 0.15f);
    EXPECT_EQ(move_vector(input), (Vec2f{0, 0}));  // inside the dead zone
    // A strength above 1 is held at 1.
    input.press("move_right", 7.0f);
    EXPECT_FLOAT_EQ(input.strength("move_right"), 1.0f);
    input.release("move_right");
    EXPECT_FLOAT_EQ(input.strength("move_right"), 0.0f);
    // NaN must count as no press, or it would spread into the movement vector.
    input.press("move_right", NAN);
    EXPECT_FALSE(input.pressed("move_right"));

    // The return value tells whether the key is bound to an action; W gave true above.
    EXPECT_FALSE(input.key_event(SDL_SCANCODE_Q, true));  // bound to nothing
    EXPECT_FLOAT_EQ(input.strength("no_such_action"), 0.0f);
}

TEST(InputMap, JustPressedCountsOncePerPhysicsStep) {
    InputMap input = movement_map();
    input.begin_physics_step();
    EXPECT_FALSE(input.just_pressed("jump"));

    // A tap between two steps is seen by the next step, and only by it.
    input.key_event(SDL_SCANCODE_SPACE, true);
    input.key_event(SDL_SCANCODE_SPACE, false);
    // The press is remembered until a step begins, even though the key is already up again.
    // Without that, a tap shorter than a step would be lost.
    input.begin_physics_step();
    EXPECT_TRUE(input.just_pressed("jump"));
    input.begin_physics_step();
    EXPECT_FALSE(input.just_pressed("jump"));

    // Holding the key, with key repeat, is one press.
    input.key_event(SDL_SCANCODE_SPACE, true);
    input.begin_physics_step();
    EXPECT_TRUE(input.just_pressed("jump"));
    // A second key-down without a key-up between them is what key repeat looks like; it keeps the
    // action pressed but starts no new press.
    input.key_event(SDL_SCANCODE_SPACE, true);
    input.begin_physics_step();
    EXPECT_FALSE(input.just_pressed("jump"));
    EXPECT_TRUE(input.pressed("jump"));

    // Losing the focus lets go of everything; the late key-up does no harm.
    input.press("move_left", 0.8f);
    // Covers both sources at once: jump is held by a key, move_left by a press from code.
    input.release_all();
    EXPECT_FALSE(input.pressed("jump"));
    EXPECT_FALSE(input.pressed("move_left"));
    // This key-up belongs to a press that release_all has already ended. It must not upset the
    // count of held keys, so the next key-down works as usual.
    input.key_event(SDL_SCANCODE_SPACE, false);
    input.key_event(SDL_SCANCODE_SPACE, true);
    EXPECT_TRUE(input.pressed("jump"));
}

TEST(TouchTracker, GivesSmallFingerIndicesInWindowUnits) {
    TouchTracker touch;
    touch.set_size(1000, 500);
    auto a = touch.finger_down(9001, 0.1f, 0.5f);
    auto b = touch.finger_down(42, 0.9f, 0.2f);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->type, InputEvent::Type::TOUCH_PRESS);
    EXPECT_EQ(a->finger, 0);
    EXPECT_EQ(b->finger, 1);
    // Finger positions arrive as fractions of the window: 0.1 * 1000 = 100 and 0.5 * 500 = 250.
    EXPECT_EQ(a->position, (Vec2f{100, 250}));

    auto drag = touch.finger_motion(9001, 0.2f, 0.5f);
    ASSERT_TRUE(drag);
    EXPECT_EQ(drag->finger, 0);
    // The movement is measured from the finger's last position: (0.2 - 0.1) * 1000 = 100.
    EXPECT_EQ(drag->relative, (Vec2f{100, 0}));

    auto up = touch.finger_up(9001, 0.2f, 0.5f);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->type, InputEvent::Type::TOUCH_RELEASE);
    EXPECT_EQ(up->finger, 0);
    // The freed index is reused; unknown fingers are ignored.
    EXPECT_EQ(touch.finger_down(7, 0.5f, 0.5f)->finger, 0);
    EXPECT_FALSE(touch.finger_motion(12345, 0.1f, 0.1f));
    EXPECT_FALSE(touch.finger_up(12345, 0.1f, 0.1f));
    EXPECT_FALSE(touch.finger_down(42, 0.1f, 0.1f));  // already down

    // The mouse as one more finger: left button only, drags only while held.
    EXPECT_FALSE(touch.mouse_motion({5, 5}, {1, 1}));
    EXPECT_FALSE(touch.mouse_button(3, true, {5, 5}));
    auto m = touch.mouse_button(1, true, {300, 200});
    ASSERT_TRUE(m);
    // Finger 7 has taken index 0 and finger 42 still holds 1, so the mouse gets 2, the lowest free
    // index.
    EXPECT_EQ(m->finger, 2);
    EXPECT_EQ(touch.mouse_motion({310, 200}, {10, 0})->type, InputEvent::Type::TOUCH_DRAG);
    EXPECT_EQ(touch.mouse_button(1, false, {310, 200})->type, InputEvent::Type::TOUCH_RELEASE);
    EXPECT_FALSE(touch.mouse_motion({320, 200}, {10, 0}));

    // Fingers 7 and 42 are still down, while the mouse has been released, so two are dropped.
    EXPECT_EQ(touch.clear(), 2u);
    EXPECT_EQ(touch.active(), 0u);
}

TEST(InputChain, StagesInOrderAndAConsumedEventGoesNoFurther) {
    InputChain chain;
    std::vector<std::string> seen;
    bool hud_consumes = false;
    // Handlers are added with the last stage first, so the expected order can come only from the
    // stages and not from the order of adding.
    Connection avatar = chain.add(InputStage::AVATAR, [&](const InputEvent&) { seen.push_back("avatar"); return false; });
    Connection hud = chain.add(InputStage::HUD, [&](const InputEvent&) { seen.push_back("hud"); return hud_consumes; });
    Connection gui = chain.add(InputStage::GUI, [&](const InputEvent& e) { seen.push_back("gui"); return e.gui_captured; });
    Connection touch = chain.add(InputStage::TOUCH, [&](const InputEvent&) { seen.push_back("touch"); return false; });

    InputEvent e;
    EXPECT_FALSE(chain.dispatch(e));
    EXPECT_EQ(seen, (std::vector<std::string>{"gui", "touch", "hud", "avatar"}));

    seen.clear();
    hud_consumes = true;
    EXPECT_TRUE(chain.dispatch(e));
    EXPECT_EQ(seen, (std::vector<std::string>{"gui", "touch", "hud"}));

    seen.clear();
    e.gui_captured = true;
    EXPECT_TRUE(chain.dispatch(e));
    EXPECT_EQ(seen, (std::vector<std::string>{"gui"}));

    // A handler that drops a later one during an event keeps it from running.
    seen.clear();
    e.gui_captured = false;
    hud_consumes = false;
    // Shares the TOUCH stage with the handler above and disconnects hud while the event is still
    // on its way. The chain must therefore check that a handler is still connected when its turn
    // comes, not just when the dispatch begins.
    Connection dropper = chain.add(InputStage::TOUCH, [&](const InputEvent&) { hud.disconnect(); return false; });
    EXPECT_FALSE(chain.dispatch(e));
    EXPECT_EQ(seen, (std::vector<std::string>{"gui", "touch", "avatar"}));
    // Five handlers were added and hud was disconnected, which leaves four.
    EXPECT_EQ(chain.handler_count(), 4u);
}

}  // namespace
}  // namespace talvor
