// Turns SDL's finger ids (arbitrary 64-bit numbers, normalised positions) into small finger
// indices in window units: the first free index is taken at a press and given back at the release.
// With mouse-as-touch on, the left mouse button acts as one more finger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "engine/input/input_event.h"

namespace talvor {

class TouchTracker {
public:
    // The window's size in window units (Viewport::width/height).
    void set_size(int width, int height) {
        _width = width;
        _height = height;
    }

    // Finger events; x and y are SDL's normalised [0, 1] coordinates.
    std::optional<InputEvent> finger_down(int64_t finger_id, float x, float y);
    std::optional<InputEvent> finger_motion(int64_t finger_id, float x, float y);
    std::optional<InputEvent> finger_up(int64_t finger_id, float x, float y);

    // Mouse delivered as touch: only the left button presses; motion while it is held drags.
    std::optional<InputEvent> mouse_button(int button, bool down, Vec2f position);
    std::optional<InputEvent> mouse_motion(Vec2f position, Vec2f relative);

    // Forgets every finger (focus lost): returns how many were down.
    size_t clear();
    size_t active() const { return _fingers.size(); }

private:
    static constexpr int64_t MOUSE_FINGER = -1;

    int _take_index() const;
    InputEvent _event(InputEvent::Type type, int index, Vec2f position, Vec2f relative) const;
    Vec2f _to_window(float x, float y) const { return {x * static_cast<float>(_width), y * static_cast<float>(_height)}; }

    struct Finger {
        int index;
        Vec2f position;
    };
    std::map<int64_t, Finger> _fingers;
    int _width = 1;
    int _height = 1;
};

}  // namespace talvor
