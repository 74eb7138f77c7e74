// The GUI stage of the input chain: it consumes what the GUI captured, except the drags and the
// release of a finger whose press went past the GUI. Such a finger (the touch joystick, a look
// finger) keeps reaching the later stages while it crosses a panel; presses on a panel stay
// the panel's.
#pragma once

#include <set>

#include "engine/input/input_event.h"

namespace talvor {

class GuiCaptureFilter {
public:
    // True when the GUI stage consumes the event.
    bool consumes(const InputEvent& event);
    // Fingers whose press went past the GUI and that have not lifted yet.
    const std::set<int>& passed_fingers() const { return _passed; }
    void reset() { _passed.clear(); }

private:
    std::set<int> _passed;
};

}  // namespace talvor
