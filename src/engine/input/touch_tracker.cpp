/*
 * Keeps a map of the fingers now down and builds touch events from it. A press takes an index and
 * stores a position, motion updates that position, and a release erases the entry, which frees the
 * index. The left mouse button uses the same map under a reserved id, so it shares the indices
 * with real fingers.
 */
#include "engine/input/touch_tracker.h"

#include <set>

namespace talvor {

int TouchTracker::_take_index() const {
    std::set<int> used;
    for (const auto& [id, f] : _fingers) used.insert(f.index);
    // With indices 0 and 2 taken the loop stops at 1, so a lifted finger's number is reused before
    // higher ones appear.
    int index = 0;
    while (used.count(index) != 0) ++index;
    return index;
}

InputEvent TouchTracker::_event(InputEvent::Type type, int index, Vec2f position, Vec2f relative) const {
    InputEvent e;
    e.type = type;
    e.finger = index;
    e.position = position;
    e.relative = relative;
    return e;
}

std::optional<InputEvent> TouchTracker::finger_down(int64_t finger_id, float x, float y) {
    if (_fingers.count(finger_id) != 0) return std::nullopt;  // duplicate press
    const int index = _take_index();
    const Vec2f p = _to_window(x, y);
    _fingers.emplace(finger_id, Finger{index, p});
    return _event(InputEvent::Type::TOUCH_PRESS, index, p, {});
}

std::optional<InputEvent> TouchTracker::finger_motion(int64_t finger_id, float x, float y) {
    auto it = _fingers.find(finger_id);
    if (it == _fingers.end()) return std::nullopt;  // a finger we never saw go down
    const Vec2f p = _to_window(x, y);
    // The step is in window units: at width 800, a move in x from 0.25 to 0.5 gives 200.
    const Vec2f rel = p - it->second.position;
    it->second.position = p;
    return _event(InputEvent::Type::TOUCH_DRAG, it->second.index, p, rel);
}

std::optional<InputEvent> TouchTracker::finger_up(int64_t finger_id, float x, float y) {
    auto it = _fingers.find(finger_id);
    if (it == _fingers.end()) return std::nullopt;
    // Read before the erase, which invalidates the iterator.
    const int index = it->second.index;
    _fingers.erase(it);
    return _event(InputEvent::Type::TOUCH_RELEASE, index, _to_window(x, y), {});
}

std::optional<InputEvent> TouchTracker::mouse_button(int button, bool down, Vec2f position) {
    if (button != 1) return std::nullopt;
    if (down) {
        if (_fingers.count(MOUSE_FINGER) != 0) return std::nullopt;
        const int index = _take_index();
        _fingers.emplace(MOUSE_FINGER, Finger{index, position});
        return _event(InputEvent::Type::TOUCH_PRESS, index, position, {});
    }
    auto it = _fingers.find(MOUSE_FINGER);
    if (it == _fingers.end()) return std::nullopt;
    const int index = it->second.index;
    _fingers.erase(it);
    return _event(InputEvent::Type::TOUCH_RELEASE, index, position, {});
}

std::optional<InputEvent> TouchTracker::mouse_motion(Vec2f position, Vec2f relative) {
    auto it = _fingers.find(MOUSE_FINGER);
    if (it == _fingers.end()) return std::nullopt;
    it->second.position = position;
    // The caller's relative motion is passed on as given, while finger_motion() derives its own.
    return _event(InputEvent::Type::TOUCH_DRAG, it->second.index, position, relative);
}

// Emits no release events; a forgotten finger's later motion and lift yield nothing until it
// presses again.
size_t TouchTracker::clear() {
    const size_t n = _fingers.size();
    _fingers.clear();
    return n;
}

}  // namespace talvor
