/*
 * Turns finger events into move and jump actions on the InputMap and into look and zoom signals. A
 * press gives the finger one role (jump, joystick or look), which it keeps until its release,
 * wherever it slides. Drags are routed by that role, and release() or reset() lets go of the
 * actions it held. Drawing reads the same state and changes nothing.
 */
#include "ui/touch_controls.h"

#include <glm/geometric.hpp>

#include <algorithm>

#include "engine/gui/widgets.h"
#include "engine/input/input_chain.h"
#include "engine/input/input_map.h"

namespace talvor {

TouchControls::TouchControls(InputMap& input, bool shown) : _input(input), _visible(shown) {}

TouchControls::~TouchControls() = default;

void TouchControls::attach(InputChain& chain) {
    _chain_handler = chain.add(InputStage::TOUCH, [this](const InputEvent& e) { return handle_event(e); });
}

bool TouchControls::handle_event(const InputEvent& e) {
    if (!_visible) return false;
    switch (e.type) {
    case InputEvent::Type::TOUCH_PRESS: return press(e.finger, e.position);
    case InputEvent::Type::TOUCH_DRAG: return drag(e.finger, e.position, e.relative);
    case InputEvent::Type::TOUCH_RELEASE: return release(e.finger);
    default: return false;
    }
}

// Null entries and panels not shown let the touch through. Only press() asks this, so a drag begun
// in the open goes on when it crosses a panel.
bool TouchControls::blocked_at(Vec2f position) const {
    for (const ControlArea* area : blocking_controls)
        if (area && area->shown() && area->rect.contains(position)) return true;
    return false;
}

bool TouchControls::press(int finger, Vec2f position) {
    if (blocked_at(position)) return false;
    // A finger pressed twice without a release (a lost release) starts over.
    if (finger == _jump_index || finger == _joy_index || _find_look(finger) != _look_touches.end()) release(finger);
    // The order decides the role: jump first, then the joystick in the left zone, then look. A
    // role already held is skipped, so a second finger in the joystick zone turns the camera
    // instead.
    if (_jump_index < 0 && glm::distance(position, jump_center()) <= JUMP_RADIUS * JUMP_HIT_SCALE) {
        _jump_index = finger;
        _input.press(JUMP);
    } else if (_joy_index < 0 && position.x < JOYSTICK_ZONE * _size.x) {
        _joy_index = finger;
        // The joystick is centred where the finger lands, so it starts at zero and nothing moves
        // until a drag.
        _joy_center = position;
        _set_joystick({});
    } else {
        _look_touches.emplace_back(finger, position);
        // The second look finger sets the starting distance for the pinch. A third leaves it
        // alone, as only the first two are measured.
        if (_look_touches.size() == 2) _pinch_distance = _first_look_distance();
    }
    return true;
}

bool TouchControls::drag(int finger, Vec2f position, Vec2f relative) {
    if (finger == _joy_index) {
        Vec2f offset = position - _joy_center;
        const float length = glm::length(offset);
        // Shortened to the rim with its direction kept, so the vector's length stays within 0 to
        // 1: a drag of half the radius gives 0.5, one of twice the radius gives 1.
        if (length > JOYSTICK_RADIUS) offset *= JOYSTICK_RADIUS / length;
        _set_joystick(offset / JOYSTICK_RADIUS);
        return true;
    }
    auto it = _find_look(finger);
    // The jump finger ends here too: its drags are not consumed, and jump stays pressed when it
    // slides off the button.
    if (it == _look_touches.end()) return false;
    it->second = position;
    if (_look_touches.size() == 1) {
        look.emit(relative);
    } else {
        const float d = _first_look_distance();
        // Spreading the fingers gives a negative value: from 100 px to 140 px emits -40 times the
        // sensitivity. The distance is then stored, so each drag sends just its own change.
        zoom.emit((_pinch_distance - d) * PINCH_SENSITIVITY);
        _pinch_distance = d;
    }
    return true;
}

bool TouchControls::release(int finger) {
    if (finger == _jump_index) {
        _jump_index = -1;
        _input.release(JUMP);
    } else if (finger == _joy_index) {
        _joy_index = -1;
        _set_joystick({});
    } else {
        auto it = _find_look(finger);
        if (it == _look_touches.end()) return false;
        // Must be worked out before erase(), which invalidates the iterator.
        const bool first_two = it - _look_touches.begin() < 2;
        _look_touches.erase(it);
        // The pinch goes on between the fingers that are now the first two; measuring from
        // the old pair would make the camera jump.
        if (first_two && _look_touches.size() >= 2) _pinch_distance = _first_look_distance();
    }
    // A release is not consumed even when the finger was ours, so later handlers in the chain see
    // it as well.
    return false;
}

// Drops every finger as if released. Later drags of those fingers are ignored until they press
// again. The pinch distance may stay old, since the next second finger measures it anew.
void TouchControls::reset() {
    _joy_index = -1;
    _set_joystick({});
    if (_jump_index >= 0) _input.release(JUMP);
    _jump_index = -1;
    _look_touches.clear();
}

std::vector<int> TouchControls::look_fingers() const {
    std::vector<int> out;
    for (const auto& [finger, position] : _look_touches) out.push_back(finger);
    return out;
}

void TouchControls::_set_joystick(Vec2f v) {
    _joy_vector = v;
    _press_axis(v.x, MOVE_LEFT, MOVE_RIGHT);
    _press_axis(v.y, MOVE_FORWARD, MOVE_BACK);
}

// The opposite action is released each time; otherwise a stick pulled across the centre would
// leave both directions pressed. Zero releases both.
void TouchControls::_press_axis(float value, const char* negative, const char* positive) {
    if (value < 0) {
        _input.press(negative, -value);
        _input.release(positive);
    } else if (value > 0) {
        _input.press(positive, value);
        _input.release(negative);
    } else {
        _input.release(negative);
        _input.release(positive);
    }
}

std::vector<std::pair<int, Vec2f>>::iterator TouchControls::_find_look(int finger) {
    return std::find_if(_look_touches.begin(), _look_touches.end(), [&](const auto& t) { return t.first == finger; });
}

float TouchControls::_first_look_distance() const {
    return _look_touches.size() < 2 ? 0.0f : glm::distance(_look_touches[0].second, _look_touches[1].second);
}

// Lists the shapes in painting order, so the knob lies over its base. It takes the text width as a
// parameter and so needs no GUI.
std::vector<TouchControls::DrawItem> TouchControls::draw_items(float text_width) const {
    using Kind = DrawItem::Kind;
    std::vector<DrawItem> items;
    if (!_visible) return items;
    const bool joy_down = _joy_index >= 0;
    const Vec2f base = joy_down ? _joy_center : idle_joystick_center();
    items.push_back({Kind::DISC, base, JOYSTICK_RADIUS, 0.12f, {}});
    items.push_back({Kind::RING, base, JOYSTICK_RADIUS, 0.35f, {}});
    items.push_back({Kind::DISC, base + _joy_vector * JOYSTICK_RADIUS, JOYSTICK_KNOB_RADIUS, joy_down ? 0.5f : 0.25f, {}});
    const Vec2f jump = jump_center();
    items.push_back({Kind::DISC, jump, JUMP_RADIUS, _jump_index >= 0 ? 0.35f : 0.15f, {}});
    items.push_back({Kind::RING, jump, JUMP_RADIUS, 0.5f, {}});
    // Centred in the box from 62 px left of the centre to 62 px right of it, baseline 7 px
    // below the centre. The text is placed by its top: DejaVu Sans rises 1901/2048 of its size
    // above the baseline.
    const float box_left = jump.x - JUMP_RADIUS;
    // A text 80 px wide in the 124 px box starts 22 px in; one wider than the box starts at its
    // left edge.
    const float left = box_left + std::max(0.0f, (2.0f * JUMP_RADIUS - text_width) * 0.5f);
    const float top = jump.y + JUMP_TEXT_BASELINE - JUMP_TEXT_SIZE * (1901.0f / 2048.0f);
    // For a text item the centre field holds the top left corner and the radius field the font
    // size; build_gui() reads them that way.
    items.push_back({Kind::TEXT, {left, top}, JUMP_TEXT_SIZE, 0.9f, JUMP_TEXT});
    return items;
}

void TouchControls::build_gui() const {
    if (!_visible) return;
    const float text_w = gui::text_width(JUMP_TEXT, JUMP_TEXT_SIZE);
    // Drawn behind the GUI's windows, so that a panel over a corner stays readable.
    for (const DrawItem& item : draw_items(text_w)) {
        const Color white{1.0f, 1.0f, 1.0f, item.opacity};
        switch (item.kind) {
        case DrawItem::Kind::DISC: gui::draw_circle(item.centre, item.radius, white, RING_SEGMENTS, 0, true); break;
        case DrawItem::Kind::RING:
            // From 0 to 2π, a full circle: the ring is an arc that closes.
            gui::draw_arc(item.centre, item.radius, 0.0f, 6.2831853f, white, RING_WIDTH, RING_SEGMENTS, true);
            break;
        case DrawItem::Kind::TEXT: gui::draw_text(item.centre, item.text, item.radius, white, FontStyle::REGULAR, true); break;
        }
    }
}

}  // namespace talvor
