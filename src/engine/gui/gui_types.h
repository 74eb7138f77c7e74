// Plain types shared by the GUI's functions; no ImGui here.
#pragma once

#include <cstdint>
#include <string>

#include "engine/math/color.h"
#include "engine/math/vec.h"

namespace talvor {

struct Rect {
    float x = 0, y = 0, w = 0, h = 0;

    bool contains(Vec2f p) const { return p.x >= x && p.y >= y && p.x < x + w && p.y < y + h; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// Text colour of a button in each state; a toggle button is "pressed" while it is on.
struct ButtonColors {
    Color normal, pressed, hover, hover_pressed, focus;

    static ButtonColors all(Color c) { return {c, c, c, c, c}; }
};

enum class ButtonState : uint8_t { NORMAL, PRESSED, HOVER, HOVER_PRESSED, FOCUS };

// Which state's colour a button shows; keyboard focus wins, then the press.
inline ButtonState button_state(bool down, bool hovered, bool focused) {
    if (focused) return ButtonState::FOCUS;
    if (down) return hovered ? ButtonState::HOVER_PRESSED : ButtonState::PRESSED;
    return hovered ? ButtonState::HOVER : ButtonState::NORMAL;
}

inline const Color& state_color(const ButtonColors& c, ButtonState s) {
    switch (s) {
    case ButtonState::PRESSED: return c.pressed;
    case ButtonState::HOVER: return c.hover;
    case ButtonState::HOVER_PRESSED: return c.hover_pressed;
    case ButtonState::FOCUS: return c.focus;
    case ButtonState::NORMAL: break;
    }
    return c.normal;
}

enum class FontStyle : uint8_t { REGULAR, BOLD };

// A single-line text field's state, kept by the screen that shows it.
struct TextField {
    std::string text;
    std::string placeholder;
    bool secret = false;  // shown masked
    int max_length = 0;   // in characters (code points); 0: no limit
};

enum class FieldEvent : uint8_t { NONE, CHANGED, SUBMITTED };

// Cuts a UTF-8 text to at most max_chars code points (0: unchanged); never splits a
// character.
std::string limit_chars(const std::string& text, int max_chars);

}  // namespace talvor
