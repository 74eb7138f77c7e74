// The one screen space of the client. GUI, mouse, touch and 3D labels are in window units
// (what the window system calls the window's size, and ImGui its display size); only the 3D
// scene is drawn in drawable pixels, which differ on high-DPI screens and phones.
#pragma once

#include "engine/math/vec.h"

namespace talvor {

struct Viewport {
    int width = 0, height = 0;                    // window units
    int drawable_width = 0, drawable_height = 0;  // pixels

    // Drawable pixels per window unit on each axis (1 when either size is unknown).
    Vec2f scale() const {
        if (width <= 0 || height <= 0 || drawable_width <= 0 || drawable_height <= 0) return {1.0f, 1.0f};
        return {static_cast<float>(drawable_width) / static_cast<float>(width),
                static_cast<float>(drawable_height) / static_cast<float>(height)};
    }
    Vec2f size() const { return {static_cast<float>(width), static_cast<float>(height)}; }
    // A pixel position of the drawable in window units.
    Vec2f to_window(Vec2f pixels) const { return pixels / scale(); }

    friend bool operator==(const Viewport&, const Viewport&) = default;
};

}  // namespace talvor
