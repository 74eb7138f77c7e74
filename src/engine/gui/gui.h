// The GUI layer on Dear ImGui with its SDL2 and OpenGL3 backends: one context per Gui, the
// DejaVu Sans faces (regular and bold, normal and large) with the glyphs the game shows,
// and a calm game style. Widgets are the free functions of widgets.h, called between
// new_frame() and render().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/render/label_set.h"

namespace talvor {

class Window;

class Gui {
public:
    static constexpr float FONT_SIZE = 18.0f;
    static constexpr float LARGE_FONT_SIZE = 28.0f;

    Gui();
    ~Gui();
    Gui(const Gui&) = delete;
    Gui& operator=(const Gui&) = delete;

    // Hooks into the window's events; false with the reason when the fonts or GL fail.
    bool init(Window& window, std::string* error = nullptr);
    void shutdown();
    bool ready() const;

    void new_frame();
    // Draws the frame's GUI into the current framebuffer.
    void render();
    int draw_calls() const;

    bool wants_mouse() const;
    bool wants_keyboard() const;
    // A text field has the keyboard focus.
    bool typing() const;

    // Whether the loaded faces (regular and bold) have a glyph for every character of the
    // UTF-8 text, without falling back to a replacement.
    bool has_glyphs(const std::string& utf8) const;

    // Texts over 3D points: drawn behind every GUI window, centred above their anchors.
    void draw_labels(const std::vector<ScreenLabel>& labels);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace talvor
