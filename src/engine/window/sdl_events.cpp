/*
 * Each function switches on the event type and answers nullopt or NONE for what it does not
 * handle, so a caller can offer one event to them in turn. Mouse positions are scaled here, finger
 * positions by the tracker. The tracker remembers fingers between calls, so events must be passed
 * in the order they arrived.
 */
#include "engine/window/sdl_events.h"

namespace talvor {

std::optional<InputEvent> translate_key_event(const SDL_Event& e) {
    InputEvent ev;
    switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        ev.type = InputEvent::Type::KEY;
        // Scancodes name the physical key, so bindings keep their place on any keyboard layout;
        // typed characters come from SDL_TEXTINPUT instead.
        ev.scancode = static_cast<int>(e.key.keysym.scancode);
        ev.down = e.type == SDL_KEYDOWN;
        // A held key sends further downs with repeat set, so `down` alone does not mean a new
        // press.
        ev.repeat = e.key.repeat != 0;
        return ev;
    case SDL_TEXTINPUT:
        ev.type = InputEvent::Type::TEXT;
        ev.text = e.text.text;  // SDL ends it within its buffer
        return ev;
    default:
        return std::nullopt;
    }
}

std::optional<InputEvent> translate_mouse_event(const SDL_Event& e, TouchTracker& touch, bool mouse_as_touch,
                                                Vec2f gui_per_window) {
    InputEvent ev;
    switch (e.type) {
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        if (e.button.which == SDL_TOUCH_MOUSEID) return std::nullopt;
        const bool down = e.type == SDL_MOUSEBUTTONDOWN;
        // With gui_per_window at 0.5 on both axes, a click at (800, 600) becomes (400, 300).
        const Vec2f p = Vec2f{static_cast<float>(e.button.x), static_cast<float>(e.button.y)} * gui_per_window;
        // Only the left button goes to the tracker, and its answer is final; the other buttons
        // stay mouse buttons in this mode too.
        if (mouse_as_touch && e.button.button == SDL_BUTTON_LEFT) return touch.mouse_button(1, down, p);
        ev.type = InputEvent::Type::MOUSE_BUTTON;
        ev.button = e.button.button;
        ev.down = down;
        ev.position = p;
        return ev;
    }
    case SDL_MOUSEMOTION: {
        if (e.motion.which == SDL_TOUCH_MOUSEID) return std::nullopt;
        const Vec2f p = Vec2f{static_cast<float>(e.motion.x), static_cast<float>(e.motion.y)} * gui_per_window;
        const Vec2f rel = Vec2f{static_cast<float>(e.motion.xrel), static_cast<float>(e.motion.yrel)} * gui_per_window;
        if (mouse_as_touch) {
            // The tracker's event replaces the motion; when it has none, the plain motion below is
            // still reported.
            if (auto drag = touch.mouse_motion(p, rel)) return drag;
        }
        ev.type = InputEvent::Type::MOUSE_MOTION;
        ev.position = p;
        ev.relative = rel;
        return ev;
    }
    case SDL_MOUSEWHEEL: {
        if (e.wheel.which == SDL_TOUCH_MOUSEID) return std::nullopt;
        float y = static_cast<float>(e.wheel.y);
        // A flipped wheel reports the opposite sign, so -1 becomes 1 and listeners see one
        // convention.
        if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) y = -y;
        ev.type = InputEvent::Type::MOUSE_WHEEL;
        ev.wheel = y;
        return ev;
    }
    default:
        return std::nullopt;
    }
}

std::optional<InputEvent> translate_touch_event(const SDL_Event& e, TouchTracker& touch) {
    const auto id = static_cast<int64_t>(e.tfinger.fingerId);
    switch (e.type) {
    case SDL_FINGERDOWN: return touch.finger_down(id, e.tfinger.x, e.tfinger.y);
    case SDL_FINGERMOTION: return touch.finger_motion(id, e.tfinger.x, e.tfinger.y);
    case SDL_FINGERUP: return touch.finger_up(id, e.tfinger.x, e.tfinger.y);
    default: return std::nullopt;
    }
}

WindowNote translate_window_event(const SDL_Event& e) {
    // Only SDL_WINDOWEVENT goes on to the second switch, because e.window.event has meaning for
    // that type alone.
    switch (e.type) {
    case SDL_QUIT: return WindowNote::CLOSE_REQUESTED;
    case SDL_APP_WILLENTERBACKGROUND: return WindowNote::PAUSED;
    case SDL_APP_DIDENTERFOREGROUND: return WindowNote::RESUMED;
    case SDL_WINDOWEVENT: break;
    default: return WindowNote::NONE;
    }
    switch (e.window.event) {
    case SDL_WINDOWEVENT_FOCUS_LOST: return WindowNote::FOCUS_LOST;
    case SDL_WINDOWEVENT_FOCUS_GAINED: return WindowNote::FOCUS_GAINED;
    case SDL_WINDOWEVENT_MINIMIZED: return WindowNote::PAUSED;
    case SDL_WINDOWEVENT_RESTORED: return WindowNote::RESUMED;
    // SDL sends SIZE_CHANGED for sizes set by the program as well as by the user, and RESIZED only
    // beside it, so handling both would report one change twice.
    case SDL_WINDOWEVENT_SIZE_CHANGED: return WindowNote::RESIZED;
    case SDL_WINDOWEVENT_CLOSE: return WindowNote::CLOSE_REQUESTED;
    default: return WindowNote::NONE;
    }
}

}  // namespace talvor
