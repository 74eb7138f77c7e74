// One input event as the game sees it, free of SDL types. Positions are window units (the
// GUI's coordinates, see Viewport) with x to the right and y downward.
#pragma once

#include <cstdint>
#include <string>

#include "engine/math/vec.h"

namespace talvor {

struct InputEvent {
    enum class Type : uint8_t {
        KEY,           // scancode, down, repeat
        TEXT,          // text: UTF-8 typed by the keyboard path
        MOUSE_BUTTON,  // button (1 left, 2 middle, 3 right), down, position
        MOUSE_MOTION,  // position, relative
        MOUSE_WHEEL,   // wheel: positive is away from the user ("up")
        TOUCH_PRESS,   // finger, position
        TOUCH_DRAG,    // finger, position, relative
        TOUCH_RELEASE, // finger, position
    };

    Type type = Type::KEY;
    int scancode = 0;
    bool down = false;
    bool repeat = false;
    int button = 0;
    int finger = 0;
    float wheel = 0.0f;
    Vec2f position;
    Vec2f relative;
    std::string text;
    bool gui_captured = false;  // the GUI wanted this event (pointer over it, or typing)

    bool is_touch() const { return type == Type::TOUCH_PRESS || type == Type::TOUCH_DRAG || type == Type::TOUCH_RELEASE; }
};

}  // namespace talvor
