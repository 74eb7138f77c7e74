// The one screen space of the client. GUI, mouse, touch and 3D labels are in GUI units: the
// window's own units (what the window system calls its size) while the window is at least
// the screens' reference size, and a larger logical space drawn scaled down when it is
// smaller (a phone, a small window), so that the layouts always have the room they were
// made for. Only the 3D scene is drawn in drawable pixels, which differ on high-DPI screens
// and phones. Every input position is turned into GUI units by from_window(), in the window.
#pragma once

#include <algorithm>
#include <cmath>

#include "engine/math/vec.h"

namespace talvor {

struct Viewport {
    // The smallest GUI space the screens' layouts fit in without scrolling, on its long and
    // its short side: the reference screen's short side (the character selection's creation
    // form down to its "Oluştur" button, or in portrait the list above the form), and on the
    // long side the list beside the form.
    static constexpr int MIN_GUI_LONG_SIDE = 880;
    static constexpr int MIN_GUI_SHORT_SIDE = 720;

    int width = 0, height = 0;                    // GUI units
    int drawable_width = 0, drawable_height = 0;  // pixels
    int window_width = 0, window_height = 0;      // window units (0: the same as GUI units)

    // The viewport of a window of this size: GUI units grown, keeping the window's shape, until
    // both minimums are met; nothing changes for a window of the reference size or larger.
    static Viewport fit(int window_w, int window_h, int drawable_w, int drawable_h) {
        Viewport v{window_w, window_h, drawable_w, drawable_h};
        if (window_w <= 0 || window_h <= 0) return v;
        const bool portrait = window_h > window_w;
        const int min_w = portrait ? MIN_GUI_SHORT_SIDE : MIN_GUI_LONG_SIDE;
        const int min_h = portrait ? MIN_GUI_LONG_SIDE : MIN_GUI_SHORT_SIDE;
        const float grow = std::max({1.0f, static_cast<float>(min_w) / static_cast<float>(window_w),
                                     static_cast<float>(min_h) / static_cast<float>(window_h)});
        if (grow > 1.0f) {
            v.window_width = window_w;
            v.window_height = window_h;
            v.width = std::max(min_w, static_cast<int>(std::lround(static_cast<float>(window_w) * grow)));
            v.height = std::max(min_h, static_cast<int>(std::lround(static_cast<float>(window_h) * grow)));
        }
        return v;
    }

    // Drawable pixels per GUI unit on each axis (1 when either size is unknown).
    Vec2f scale() const {
        if (width <= 0 || height <= 0 || drawable_width <= 0 || drawable_height <= 0) return {1.0f, 1.0f};
        return {static_cast<float>(drawable_width) / static_cast<float>(width),
                static_cast<float>(drawable_height) / static_cast<float>(height)};
    }
    // GUI units per window unit on each axis (1 at the reference size and above).
    Vec2f gui_per_window() const {
        if (width <= 0 || height <= 0 || window_width <= 0 || window_height <= 0) return {1.0f, 1.0f};
        return {static_cast<float>(width) / static_cast<float>(window_width),
                static_cast<float>(height) / static_cast<float>(window_height)};
    }
    Vec2f size() const { return {static_cast<float>(width), static_cast<float>(height)}; }
    // A pixel position of the drawable in GUI units.
    Vec2f to_window(Vec2f pixels) const { return pixels / scale(); }
    // A position the window system gave (mouse, window units) in GUI units.
    Vec2f from_window(Vec2f window_units) const { return window_units * gui_per_window(); }

    friend bool operator==(const Viewport&, const Viewport&) = default;
};

}  // namespace talvor
