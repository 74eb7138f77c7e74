// Internal to the window: SDL's events turned into the game's, one pure function per event
// family, so that each is tested with hand-made SDL_Event values and no window. Only the
// touch tracker's finger table carries state from one event to the next.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <optional>

#include "engine/input/input_event.h"
#include "engine/input/touch_tracker.h"

namespace talvor {

enum class WindowNote : uint8_t { NONE, CLOSE_REQUESTED, FOCUS_LOST, FOCUS_GAINED, PAUSED, RESUMED, RESIZED };

// Keys by scancode, and typed text.
std::optional<InputEvent> translate_key_event(const SDL_Event& e);
// Buttons, motion and wheel, turned from window units into GUI units by `gui_per_window`
// (Viewport::gui_per_window). The mouse events SDL makes from touches are dropped (the
// fingers arrive themselves); with mouse_as_touch the left button is one more finger of `touch`.
std::optional<InputEvent> translate_mouse_event(const SDL_Event& e, TouchTracker& touch, bool mouse_as_touch,
                                                Vec2f gui_per_window = {1.0f, 1.0f});
// Fingers, scaled to the tracker's size (GUI units).
std::optional<InputEvent> translate_touch_event(const SDL_Event& e, TouchTracker& touch);
// The application's and the window's own events.
WindowNote translate_window_event(const SDL_Event& e);

}  // namespace talvor
