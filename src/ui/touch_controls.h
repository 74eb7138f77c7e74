// Touch controls: a floating joystick in the left part of the screen that presses the four
// movement actions with analogue strength, a jump button in the bottom right corner that
// presses "jump", and look fingers everywhere else (one finger turns the camera, two pinch to
// zoom). Touches inside a shown blocking area (a HUD panel) are left to the GUI.
//
// The state and the handlers are plain methods (tests drive them without a window); drawing is
// build_gui(), which draws what draw_items() lists.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/events/signal.h"
#include "engine/gui/gui_types.h"
#include "engine/input/input_event.h"
#include "engine/math/vec.h"

namespace talvor {

class InputChain;
class InputMap;

class TouchControls {
public:
    static constexpr float JOYSTICK_RADIUS = 80.0f;
    static constexpr float JOYSTICK_KNOB_RADIUS = 34.0f;
    static constexpr float JOYSTICK_ZONE = 0.4f;
    static inline const Vec2f JOYSTICK_IDLE_OFFSET{170.0f, -170.0f};  // from the bottom left corner
    static constexpr float JUMP_RADIUS = 62.0f;
    // The jump button takes presses a little outside its drawn circle.
    static constexpr float JUMP_HIT_SCALE = 1.25f;
    static inline const Vec2f JUMP_OFFSET{-120.0f, -130.0f};  // from the bottom right corner
    static constexpr float PINCH_SENSITIVITY = 0.03f;
    static constexpr int RING_SEGMENTS = 48;
    static constexpr float RING_WIDTH = 3.0f;
    static constexpr float JUMP_TEXT_SIZE = 20.0f;
    static constexpr float JUMP_TEXT_BASELINE = 7.0f;  // below the jump centre
    static constexpr const char* JUMP_TEXT = "ZIPLA";

    static constexpr const char* MOVE_LEFT = "move_left";
    static constexpr const char* MOVE_RIGHT = "move_right";
    static constexpr const char* MOVE_FORWARD = "move_forward";
    static constexpr const char* MOVE_BACK = "move_back";
    static constexpr const char* JUMP = "jump";

    // A place where touches belong to the GUI. It counts only while it and every parent are
    // visible, as a control in a tree would.
    struct ControlArea {
        Rect rect;
        bool visible = true;
        const ControlArea* parent = nullptr;

        bool shown() const {
            for (const ControlArea* a = this; a; a = a->parent)
                if (!a->visible) return false;
            return true;
        }
    };

    // One element of the drawing, in screen pixels, white at `opacity`.
    struct DrawItem {
        enum class Kind { DISC, RING, TEXT };
        Kind kind = Kind::DISC;
        Vec2f centre;  // TEXT: top left of the text
        float radius = 0;  // TEXT: font size
        float opacity = 0;
        std::string text;
    };

    // `shown`: the controls are in use (Config::use_touch_controls()).
    TouchControls(InputMap& input, bool shown);
    ~TouchControls();
    TouchControls(const TouchControls&) = delete;
    TouchControls& operator=(const TouchControls&) = delete;

    // Adds the controls' handler to the chain's touch stage.
    void attach(InputChain& chain);

    // The overlay's size: the whole screen.
    void set_size(Vec2f size) { _size = size; }
    Vec2f size() const { return _size; }
    bool visible() const { return _visible; }
    void set_visible(bool visible) { _visible = visible; }

    // Areas owned by the HUD; they must outlive the controls' use of them.
    std::vector<const ControlArea*> blocking_controls;

    // A single look finger moved by this many pixels.
    Signal<Vec2f> look;
    // A pinch changed the camera distance by this many metres (positive: farther).
    Signal<float> zoom;

    // --- handlers: true when the event is consumed ---------------------------------------
    bool handle_event(const InputEvent& event);
    bool press(int finger, Vec2f position);
    bool drag(int finger, Vec2f position, Vec2f relative);
    bool release(int finger);
    // Focus lost or paused: every finger forgotten, every action of the controls released.
    void reset();

    // --- state ----------------------------------------------------------------------------
    int joystick_finger() const { return _joy_index; }
    Vec2f joystick_center() const { return _joy_center; }
    Vec2f joystick_vector() const { return _joy_vector; }
    int jump_finger() const { return _jump_index; }
    std::vector<int> look_fingers() const;
    float pinch_distance() const { return _pinch_distance; }
    Vec2f jump_center() const { return _size + JUMP_OFFSET; }
    Vec2f idle_joystick_center() const { return Vec2f(0.0f, _size.y) + JOYSTICK_IDLE_OFFSET; }
    bool blocked_at(Vec2f position) const;

    // --- drawing --------------------------------------------------------------------------
    // Nothing while hidden. `text_width` measures "ZIPLA" at JUMP_TEXT_SIZE (0: not centred).
    std::vector<DrawItem> draw_items(float text_width = 0) const;
    void build_gui() const;

private:
    void _set_joystick(Vec2f v);
    void _press_axis(float value, const char* negative, const char* positive);
    std::vector<std::pair<int, Vec2f>>::iterator _find_look(int finger);
    float _first_look_distance() const;

    InputMap& _input;
    bool _visible;
    Vec2f _size{1280.0f, 720.0f};
    int _joy_index = -1;
    Vec2f _joy_center;
    Vec2f _joy_vector;
    int _jump_index = -1;
    // Look fingers in order of arrival, with their last positions.
    std::vector<std::pair<int, Vec2f>> _look_touches;
    float _pinch_distance = 0;
    Connection _chain_handler;
};

}  // namespace talvor
