// The GUI stage in front of the touch controls: a joystick finger that crosses a HUD panel
// keeps steering, while presses on the panel stay the panel's.
#include <gtest/gtest.h>

#include "core/config.h"
#include "engine/input/gui_capture_filter.h"
#include "engine/input/input_chain.h"
#include "engine/input/input_map.h"
#include "ui/touch_controls.h"

namespace talvor {
namespace {

InputEvent touch(InputEvent::Type type, int finger, Vec2f position, bool captured, Vec2f relative = {}) {
    InputEvent e;
    e.type = type;
    e.finger = finger;
    e.position = position;
    e.relative = relative;
    e.gui_captured = captured;
    return e;
}

struct Rig {
    InputMap input;
    InputChain chain;
    GuiCaptureFilter filter;
    TouchControls controls{input, true};
    Connection gui;

    Rig() {
        for (const Config::KeyBinding& b : Config::INPUT_BINDINGS) input.add_key(std::string(b.action), b.scancode);
        gui = chain.add(InputStage::GUI, [this](const InputEvent& e) { return filter.consumes(e); });
        controls.attach(chain);
    }
};

using T = InputEvent::Type;

TEST(GuiCaptureFilter, AJoystickDragAcrossAPanelKeepsSteering) {
    Rig rig;
    ASSERT_TRUE(rig.chain.dispatch(touch(T::TOUCH_PRESS, 0, {200, 600}, false)));
    EXPECT_EQ(rig.controls.joystick_finger(), 0);
    // The pointer is over the chat panel now: the GUI marks the events as its own.
    EXPECT_TRUE(rig.chain.dispatch(touch(T::TOUCH_DRAG, 0, {200, 520}, true, {0, -80})));
    EXPECT_NEAR(rig.controls.joystick_vector().y, -1.0f, 1e-5f);
    EXPECT_GT(rig.input.strength("move_forward"), 0.9f);
    rig.chain.dispatch(touch(T::TOUCH_RELEASE, 0, {200, 520}, true));
    EXPECT_EQ(rig.controls.joystick_finger(), -1);
    EXPECT_EQ(rig.input.strength("move_forward"), 0.0f);
    EXPECT_TRUE(rig.filter.passed_fingers().empty());
}

TEST(GuiCaptureFilter, APressOnAPanelStaysThePanels) {
    Rig rig;
    EXPECT_TRUE(rig.chain.dispatch(touch(T::TOUCH_PRESS, 1, {200, 520}, true)));
    EXPECT_EQ(rig.controls.joystick_finger(), -1);
    // Dragged off the panel it is still nobody's joystick.
    rig.chain.dispatch(touch(T::TOUCH_DRAG, 1, {200, 650}, false, {0, 130}));
    EXPECT_EQ(rig.controls.joystick_finger(), -1);
    EXPECT_EQ(rig.input.strength("move_back"), 0.0f);
    EXPECT_TRUE(rig.chain.dispatch(touch(T::TOUCH_RELEASE, 1, {200, 520}, true)));
}

TEST(GuiCaptureFilter, OtherEventsFollowTheGuisMark) {
    GuiCaptureFilter filter;
    InputEvent key;
    key.type = T::KEY;
    EXPECT_FALSE(filter.consumes(key));
    key.gui_captured = true;
    EXPECT_TRUE(filter.consumes(key));
    // A finger reused after its release went past the GUI is judged by its new press.
    EXPECT_FALSE(filter.consumes(touch(T::TOUCH_PRESS, 2, {}, false)));
    EXPECT_FALSE(filter.consumes(touch(T::TOUCH_RELEASE, 2, {}, true)));
    EXPECT_TRUE(filter.consumes(touch(T::TOUCH_PRESS, 2, {}, true)));
    EXPECT_TRUE(filter.consumes(touch(T::TOUCH_DRAG, 2, {}, true)));
}

}  // namespace
}  // namespace talvor
