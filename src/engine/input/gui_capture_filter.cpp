/*
 * Follows each event's gui_captured flag, unless the finger is in the set that uncaptured presses
 * fill.
 */
#include "engine/input/gui_capture_filter.h"

namespace talvor {

bool GuiCaptureFilter::consumes(const InputEvent& e) {
    using Type = InputEvent::Type;
    switch (e.type) {
    case Type::TOUCH_PRESS:
        if (e.gui_captured) {
            // Drops an entry left by a release that never arrived, since finger indices are
            // reused.
            _passed.erase(e.finger);
            return true;
        }
        _passed.insert(e.finger);
        return false;
    case Type::TOUCH_DRAG: return !_passed.count(e.finger) && e.gui_captured;
    case Type::TOUCH_RELEASE:
        if (_passed.erase(e.finger)) return false;
        return e.gui_captured;
    default: return e.gui_captured;
    }
}

}  // namespace talvor
