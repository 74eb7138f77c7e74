/*
 * Combines held keys and code-set strength into one strength per action, and turns a rise from
 * zero into a flag for one physics step. key_event() and press() change the inputs and record the
 * edge, which begin_physics_step() then publishes to just_pressed(). vector() reads four strengths
 * and shapes the result with apply_dead_zone().
 */
#include "engine/input/input_map.h"

#include <algorithm>

namespace talvor {

void InputMap::add_action(const std::string& name, float dead_zone) {
    if (_actions.count(name) != 0) return;
    Action action;
    // Staying below 1 keeps the divisor 1 - dead_zone in apply_dead_zone() above zero.
    action.dead_zone = std::clamp(dead_zone, 0.0f, 0.99f);
    _actions.emplace(name, action);
}

void InputMap::add_key(const std::string& action, int scancode) {
    add_action(action);
    Action& a = _actions[action];
    if (std::find(a.keys.begin(), a.keys.end(), scancode) != a.keys.end()) return;
    a.keys.push_back(scancode);
    // A key already held when it is bound counts at once, so its later release brings the count
    // back to 0; no press edge is recorded.
    if (_key_down[scancode]) ++a.keys_down;
}

float InputMap::dead_zone(const std::string& name) const {
    auto it = _actions.find(name);
    return it == _actions.end() ? DEFAULT_DEAD_ZONE : it->second.dead_zone;
}

float InputMap::_strength(const Action& action) {
    return action.keys_down > 0 ? 1.0f : action.code_strength;
}

void InputMap::_update_edge(Action& action, bool was_pressed) {
    // Only a rise from zero counts: a second key of an action already held, or a key while code
    // presses it, adds no edge.
    if (!was_pressed && _strength(action) > 0.0f) action.pressed_since_step = true;
}

bool InputMap::key_event(int scancode, bool down) {
    bool& state = _key_down[scancode];
    // Key repeat sends further downs; count each physical key once.
    const bool changed = state != down;
    state = down;
    bool bound = false;
    for (auto& [name, action] : _actions) {
        if (std::find(action.keys.begin(), action.keys.end(), scancode) == action.keys.end()) continue;
        bound = true;
        if (!changed) continue;
        const bool was = _strength(action) > 0.0f;
        action.keys_down = std::max(0, action.keys_down + (down ? 1 : -1));
        _update_edge(action, was);
    }
    return bound;
}

void InputMap::press(const std::string& name, float strength) {
    add_action(name);
    Action& action = _actions[name];
    const bool was = _strength(action) > 0.0f;
    action.code_strength = strength > 0.0f ? std::min(strength, 1.0f) : 0.0f;  // NaN counts as 0
    _update_edge(action, was);
}

void InputMap::release(const std::string& name) {
    auto it = _actions.find(name);
    if (it != _actions.end()) it->second.code_strength = 0.0f;
}

void InputMap::release_all() {
    for (auto& [name, action] : _actions) {
        action.code_strength = 0.0f;
        action.keys_down = 0;
    }
    // With the key states forgotten too, a late key-up is no change, while a key still held counts
    // again at its next down event, a repeat included.
    _key_down.clear();
}

float InputMap::strength(const std::string& name) const {
    auto it = _actions.find(name);
    return it == _actions.end() ? 0.0f : _strength(it->second);
}

bool InputMap::pressed(const std::string& name) const { return strength(name) > 0.0f; }

bool InputMap::just_pressed(const std::string& name) const {
    auto it = _actions.find(name);
    return it != _actions.end() && it->second.just_pressed;
}

void InputMap::begin_physics_step() {
    for (auto& [name, action] : _actions) {
        action.just_pressed = action.pressed_since_step;
        action.pressed_since_step = false;
    }
}

Vec2f InputMap::vector(const std::string& negative_x, const std::string& positive_x,
                       const std::string& negative_y, const std::string& positive_y) const {
    Vec2f v{strength(positive_x) - strength(negative_x), strength(positive_y) - strength(negative_y)};
    return apply_dead_zone(v, dead_zone(negative_x));
}

Vec2f apply_dead_zone(Vec2f v, float dead_zone) {
    const float length = glm::length(v);
    if (!(length > dead_zone)) return {};  // also catches NaN
    const float clipped = std::min(length, 1.0f);
    // With dead zone 0.2, length 0.6 gives (0.6 - 0.2) / 0.8 = 0.5, and length 1.4 is clipped to 1
    // and gives 1.
    const float scaled = (clipped - dead_zone) / (1.0f - dead_zone);
    return v * (scaled / length);
}

}  // namespace talvor
