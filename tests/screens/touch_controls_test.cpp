// Touch controls driven by finger events, without a window: which role each finger takes,
// which actions it presses with which strength, which events it raises and what is consumed.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "core/config.h"
#include "engine/input/input_chain.h"
#include "engine/input/input_map.h"
#include "ui/touch_controls.h"

namespace talvor {
namespace {

using TC = TouchControls;
// The literal positions in the cases below assume this size. 40 % of 1280 puts the edge of the
// left zone at x = 512, and the resting joystick is expected at (170, 550), 170 px from the left
// and bottom edges.
const Vec2f SCREEN{1280.0f, 720.0f};
const Vec2f JUMP{1160.0f, 590.0f};  // (width, height) + (−120, −130)

// Fills the map from the client's own binding table, so the tests look up the same action names as
// the client uses.
void add_actions(InputMap& input) {
    for (const Config::KeyBinding& b : Config::INPUT_BINDINGS) input.add_key(std::string(b.action), b.scancode);
}

// One step of a scripted sequence. PRESS, DRAG and RELEASE become input events, while the other
// operations act directly on the controls, the panel or its parent. Nothing derives `relative`
// from the positions, so a drag has to state both consistently.
struct Step {
    enum Op { PRESS, DRAG, RELEASE, RESET, HIDE_PANEL, SHOW_PANEL, HIDE_PARENT } op;
    int finger = 0;
    Vec2f position{};
    Vec2f relative{};
    std::optional<bool> consumed{};  // checked when given
};

// A sequence and the state expected after its last step. The looks and zooms are the full lists of
// what was raised, in order, so leaving them empty asserts that nothing was raised.
struct Case {
    const char* name;
    std::vector<Step> steps;
    std::map<std::string, float> strengths;  // every action not named must be 0
    std::vector<Vec2f> looks{};
    std::vector<float> zooms{};
    // -1 means that no finger holds this role.
    int jump_finger = -1;
    int joystick_finger = -1;
    // Compared in order: the fingers stand in the order in which they were pressed.
    std::vector<int> look_fingers{};
    // Checked only when given; a case without it says nothing about the joystick's vector.
    std::optional<Vec2f> deflection{};
};

// These helpers keep the case table short. Leaving out `consumed` means the step's result is not
// checked.
Step press(int f, Vec2f p, std::optional<bool> consumed = {}) { return {Step::PRESS, f, p, {}, consumed}; }
Step drag(int f, Vec2f p, Vec2f rel, std::optional<bool> consumed = {}) { return {Step::DRAG, f, p, rel, consumed}; }
Step release(int f, std::optional<bool> consumed = {}) { return {Step::RELEASE, f, {}, {}, consumed}; }
Step op(Step::Op o) { return {o}; }

// Covers x from 20 to 320 and y from 300 to 500. A press at (100, 350) is therefore blocked while
// the panel shows and takes the joystick once it is hidden.
const Rect PANEL{20, 300, 300, 200};  // over the left zone

// The joystick's deflection is the finger's offset from its press point divided by 80 px, cut to
// length 1. An offset of (-40, -40) gives (-0.5, -0.5), while (300, 400) is 500 px long and gives
// (0.6, 0.8). Each component appears as the strength of the action for its direction.
const std::vector<Case>& cases() {
    // A zoom amount is the old distance between the first two look fingers minus the new one,
    // times 0.03. Going from 200 to 300 px gives -3, then from 300 to 250 px gives 1.5. When a
    // finger of the pair lifts, the distance must be taken afresh from the new pair: measured
    // against the old 200 px, the last case would give about -5.07 instead of -0.25.
    static const std::vector<Case> all = {
        {"jump button takes a press 77.5 px from its centre, outside the drawn circle",
         {press(0, JUMP + Vec2f(77.5f, 0.0f), true)},
         {{"jump", 1.0f}},
         {}, {}, 0},
        {"just beyond 77.5 px the press is a look finger",
         {press(0, JUMP + Vec2f(0.0f, -77.6f), true)},
         {}, {}, {}, -1, -1, {0}},
        {"a second finger on the jump button while jump is down becomes a look finger",
         {press(0, JUMP, true), press(1, JUMP + Vec2f(5.0f, 5.0f), true)},
         {{"jump", 1.0f}}, {}, {}, 0, -1, {1}},
        {"a second finger in the left zone while the joystick is down becomes a look finger",
         {press(0, {200, 400}, true), press(1, {300, 420}, true), drag(1, {310, 425}, {10, 5}, true)},
         {}, {{10, 5}}, {}, -1, 0, {1}, Vec2f(0, 0)},
        {"the left zone ends at 40 % of the width",
         {press(0, {511.9f, 300}, true), press(1, {512.0f, 300}, true)},
         {}, {}, {}, -1, 0, {1}},
        {"a drag beyond 80 px gives a deflection of length 1 in its direction",
         {press(0, {200, 300}, true), drag(0, {500, 700}, {300, 400}, true)},
         {{"move_right", 0.6f}, {"move_back", 0.8f}}, {}, {}, -1, 0, {}, Vec2f(0.6f, 0.8f)},
        {"a drag up and left presses forward and left with analogue strength",
         {press(0, {200, 300}, true), drag(0, {160, 260}, {-40, -40}, true)},
         {{"move_left", 0.5f}, {"move_forward", 0.5f}}, {}, {}, -1, 0, {}, Vec2f(-0.5f, -0.5f)},
        {"lifting the joystick finger releases all four actions, not consumed",
         {press(0, {200, 300}), drag(0, {150, 250}, {-50, -50}), release(0, false)},
         {}, {}, {}, -1, -1, {}, Vec2f(0, 0)},
        {"lifting the jump finger releases jump, not consumed",
         {press(0, JUMP), release(0, false)},
         {}, {}, {}, -1, -1},
        {"a press in a visible panel is left to it and the finger is not tracked",
         {op(Step::SHOW_PANEL), press(0, {100, 350}, false), drag(0, {200, 350}, {100, 0}, false),
          release(0, false)},
         {}, {}, {}, -1, -1},
        {"the same place counts for the controls once the panel is hidden",
         {op(Step::SHOW_PANEL), op(Step::HIDE_PANEL), press(0, {100, 350}, true), drag(0, {100, 270}, {0, -80}, true)},
         {{"move_forward", 1.0f}}, {}, {}, -1, 0, {}, Vec2f(0, -1)},
        {"a panel whose parent is hidden does not block",
         {op(Step::SHOW_PANEL), op(Step::HIDE_PARENT), press(0, {100, 350}, true)},
         {}, {}, {}, -1, 0},
        {"losing the focus mid-jump releases jump and the movement actions",
         {press(0, JUMP), press(1, {200, 300}), drag(1, {280, 300}, {80, 0}), press(2, {900, 200}), op(Step::RESET)},
         {}, {}, {}, -1, -1, {}, Vec2f(0, 0)},
        {"drags of the jump finger are ignored and not consumed",
         {press(0, JUMP), drag(0, JUMP + Vec2f(30, 0), {30, 0}, false)},
         {{"jump", 1.0f}}, {}, {}, 0},
        {"spreading two look fingers zooms in, pinching them zooms out",
         {press(0, {700, 300}), press(1, {900, 300}), drag(1, {1000, 300}, {100, 0}, true),
          drag(0, {750, 300}, {50, 0}, true)},
         {}, {}, {-3.0f, 1.5f}, -1, -1, {0, 1}},
        {"a third look finger does not change the pinch of the first two",
         {press(0, {700, 300}), press(1, {900, 300}), press(2, {800, 100}), drag(2, {800, 120}, {0, 20}, true)},
         {}, {}, {0.0f}, -1, -1, {0, 1, 2}},
        {"when one of the first two lifts, the pinch goes on from the new pair without a jump",
         {press(0, {700, 300}), press(1, {900, 300}), press(2, {700, 600}), release(0),
          drag(2, {700, 610}, {0, 10}, true)},
         {}, {}, {(360.5551f - 368.9173f) * 0.03f}, -1, -1, {1, 2}},
    };
    return all;
}

// Replays each case on a new input map and new controls, so that no finger or pressed action
// carries over to the next one.
TEST(TouchControlsTest, FingerSequences) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        InputMap input;
        add_actions(input);
        TouchControls controls(input, true);
        controls.set_size(SCREEN);
        TC::ControlArea parent;
        // Starts hidden, so cases that don't mention the panel are not blocked by it. The controls
        // hold a pointer to it, which is how later changes to its visibility, or its parent's,
        // reach them.
        TC::ControlArea panel{PANEL, false, &parent};
        controls.blocking_controls.push_back(&panel);
        std::vector<Vec2f> looks;
        std::vector<float> zooms;
        // The handlers write to the two vectors by reference, so the vectors are declared before
        // the connections and outlive them.
        Connection l = controls.look.connect([&](Vec2f v) { looks.push_back(v); });
        Connection z = controls.zoom.connect([&](float a) { zooms.push_back(a); });
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            InputEvent e;
            e.finger = s.finger;
            e.position = s.position;
            e.relative = s.relative;
            // Stays empty for steps that send no event, so giving an expected value on such a step
            // makes the case fail.
            std::optional<bool> consumed;
            switch (s.op) {
            case Step::PRESS: e.type = InputEvent::Type::TOUCH_PRESS; consumed = controls.handle_event(e); break;
            case Step::DRAG: e.type = InputEvent::Type::TOUCH_DRAG; consumed = controls.handle_event(e); break;
            case Step::RELEASE: e.type = InputEvent::Type::TOUCH_RELEASE; consumed = controls.handle_event(e); break;
            case Step::RESET: controls.reset(); break;
            case Step::HIDE_PANEL: panel.visible = false; break;
            case Step::SHOW_PANEL: panel.visible = true; break;
            case Step::HIDE_PARENT: parent.visible = false; break;
            }
            if (s.consumed) { EXPECT_EQ(consumed, s.consumed) << "step " << i; }
        }
        // Checks all five actions, also those a case leaves out. A strength under any other name
        // is never looked up, so a new action has to be added here too.
        for (const char* action : {"move_left", "move_right", "move_forward", "move_back", "jump"}) {
            const auto it = c.strengths.find(action);
            EXPECT_NEAR(input.strength(action), it == c.strengths.end() ? 0.0f : it->second, 1e-5f) << action;
        }
        // The sizes must match before the elements are indexed. A mismatch here ends the whole
        // test, and the remaining cases do not run.
        ASSERT_EQ(looks.size(), c.looks.size());
        for (size_t i = 0; i < looks.size(); ++i) EXPECT_EQ(looks[i], c.looks[i]);
        ASSERT_EQ(zooms.size(), c.zooms.size());
        for (size_t i = 0; i < zooms.size(); ++i) EXPECT_NEAR(zooms[i], c.zooms[i], 1e-4f);
        EXPECT_EQ(controls.jump_finger(), c.jump_finger);
        EXPECT_EQ(controls.joystick_finger(), c.joystick_finger);
        EXPECT_EQ(controls.look_fingers(), c.look_fingers);
        if (c.deflection) {
            EXPECT_NEAR(controls.joystick_vector().x, c.deflection->x, 1e-5f);
            EXPECT_NEAR(controls.joystick_vector().y, c.deflection->y, 1e-5f);
            // The tolerance leaves room for rounding when a long drag is cut to length 1.
            EXPECT_LE(glm::length(controls.joystick_vector()), 1.0f + 1e-6f);
        }
    }
}

// The avatar reads the four actions as one vector with the actions' dead zone of 0.2.
TEST(TouchControlsTest, SmallDeflectionsMoveNothingAndLargerOnesMoveAtFullSpeed) {
    InputMap input;
    add_actions(input);
    TouchControls controls(input, true);
    controls.set_size(SCREEN);
    auto move = [&] { return input.vector("move_left", "move_right", "move_forward", "move_back"); };
    // The press point becomes the joystick's centre. The finger stays down for all rows, and each
    // drag gives an absolute position, so a row does not depend on the one before.
    ASSERT_TRUE(controls.press(0, {200, 300}));
    // The dead zone is cut off and the rest stretched to the full range. 16 px is 16 / 80 = 0.2,
    // just at the edge, and gives 0; (11, 11) is about 15.6 px long and also gives 0. 17 px is
    // 0.2125, which gives (0.2125 - 0.2) / 0.8 = 0.015625.
    struct Row {
        Vec2f offset;
        float length;  // of the avatar's input vector after the dead zone
    } rows[] = {{{16, 0}, 0.0f}, {{0, -16}, 0.0f}, {{11, 11}, 0.0f}, {{0, -17}, 0.015625f}, {{-80, 0}, 1.0f}, {{300, 0}, 1.0f}};
    for (const Row& r : rows) {
        controls.drag(0, Vec2f(200, 300) + r.offset, r.offset);
        EXPECT_NEAR(glm::length(move()), r.length, 1e-4f) << r.offset.x << "," << r.offset.y;
    }
}

// Goes through the input chain, so that a refused event is seen as the chain would see it: not
// consumed and left for other handlers.
TEST(TouchControlsTest, HiddenControlsHandleNothingAndDrawNothingButStillReset) {
    InputMap input;
    add_actions(input);
    InputChain chain;
    TouchControls controls(input, false);
    controls.attach(chain);
    controls.set_size(SCREEN);
    InputEvent e;
    e.type = InputEvent::Type::TOUCH_PRESS;
    e.position = JUMP;
    EXPECT_FALSE(chain.dispatch(e));
    EXPECT_EQ(controls.jump_finger(), -1);
    EXPECT_TRUE(controls.draw_items().empty());
    // Pressed directly on the map, not by a finger: reset must release the movement actions even
    // when the controls track no finger and are hidden.
    input.press("move_left", 0.7f);
    controls.reset();
    EXPECT_EQ(input.strength("move_left"), 0.0f);

    // The same event now takes the jump button without attaching again.
    controls.set_visible(true);
    EXPECT_TRUE(chain.dispatch(e));
    EXPECT_EQ(input.strength("jump"), 1.0f);
}

TEST(TouchControlsTest, DrawingFollowsTheFingers) {
    using Kind = TC::DrawItem::Kind;
    InputMap input;
    add_actions(input);
    TouchControls controls(input, true);
    controls.set_size(SCREEN);
    // Compares the whole draw list in drawing order: joystick base, its ring, the knob, the jump
    // button, its ring and the label. The arguments are the parts that change with the fingers.
    auto check = [&](Vec2f base, Vec2f knob, float knob_opacity, float jump_fill) {
        // 54 is the label's width in pixels, passed in so that no font is needed; half of it is
        // the 27 px offset expected below.
        const auto items = controls.draw_items(54.0f);
        ASSERT_EQ(items.size(), 6u);
        const struct {
            Kind kind;
            Vec2f centre;
            float radius, opacity;
        } expected[] = {{Kind::DISC, base, 80, 0.12f}, {Kind::RING, base, 80, 0.35f}, {Kind::DISC, knob, 34, knob_opacity},
                        {Kind::DISC, JUMP, 62, jump_fill}, {Kind::RING, JUMP, 62, 0.5f}};
        for (size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(items[i].kind, expected[i].kind);
            EXPECT_NEAR(items[i].centre.x, expected[i].centre.x, 1e-4f);
            EXPECT_NEAR(items[i].centre.y, expected[i].centre.y, 1e-4f);
            EXPECT_EQ(items[i].radius, expected[i].radius);
            EXPECT_FLOAT_EQ(items[i].opacity, expected[i].opacity);
        }
        const TC::DrawItem& text = items[5];
        EXPECT_EQ(text.kind, Kind::TEXT);
        EXPECT_EQ(text.text, "ZIPLA");
        EXPECT_EQ(text.radius, 20.0f);
        EXPECT_FLOAT_EQ(text.opacity, 0.9f);
        EXPECT_NEAR(text.centre.x, JUMP.x - 27.0f, 1e-4f);  // centred in the 124 px box
        // Only an upper bound: the label's height is not pinned to an exact value.
        EXPECT_LT(text.centre.y, JUMP.y + 7.0f);
    };
    check({170, 550}, {170, 550}, 0.25f, 0.15f);
    // The base moves to where the finger lands. The 40 px drag is within the 80 px radius, so the
    // knob is expected exactly under the finger.
    controls.press(0, {300, 400});
    controls.drag(0, {340, 400}, {40, 0});
    controls.press(1, JUMP);
    check({300, 400}, {340, 400}, 0.5f, 0.35f);
    // Both fingers are still down here, so the reset alone must bring back the resting picture.
    controls.reset();
    check({170, 550}, {170, 550}, 0.25f, 0.15f);
}

}  // namespace
}  // namespace talvor
