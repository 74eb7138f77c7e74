// The GUI layer on Dear ImGui with its SDL2 and OpenGL3 backends: one context per Gui, the
// DejaVu Sans faces (regular and bold, normal and large) with the glyphs the game shows,
// and a calm game style. Widgets are the free functions of widgets.h, called between
// new_frame() and render(). Coordinates are window units; ImGui draws them at the
// viewport's drawable scale.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "engine/math/color.h"
#include "engine/math/viewport.h"

namespace talvor {

enum class GuiError {
    NO_WINDOW = 1,
    FONT_NOT_FOUND,     // fontconfig knows no DejaVu Sans
    FONT_LOAD_FAILED,
    BACKEND_FAILED,     // ImGui's SDL2 or OpenGL3 backend
};
const std::error_category& gui_category();
inline std::error_code make_error_code(GuiError e) { return {static_cast<int>(e), gui_category()}; }

class Gui {
public:
    static constexpr float FONT_SIZE = 18.0f;
    static constexpr float LARGE_FONT_SIZE = 28.0f;

    Gui();
    ~Gui();
    Gui(const Gui&) = delete;
    Gui& operator=(const Gui&) = delete;

    // Sets ImGui up for an SDL window (SDL_Window*) and its current GL context. Events reach
    // the GUI only through process_event, which whoever owns the window calls first for each
    // SDL event (ClientLoop does). detail, when given, names the font or backend that failed.
    std::error_code init(void* sdl_window, void* gl_context, std::string* detail = nullptr);
    void shutdown();
    bool ready() const;

    // Starts a frame for the window's current viewport.
    void new_frame(const Viewport& viewport);
    // An SDL_Event (as const void*); returns whether the GUI captures it.
    bool process_event(const void* sdl_event);
    // Draws the frame's GUI into the current framebuffer.
    void render();
    int draw_calls() const;

    bool wants_mouse() const;
    bool wants_keyboard() const;
    // A text field had the keyboard focus when this frame began.
    bool typing() const;
    // A text field has it after the widgets built so far in this frame: whether the text
    // input (and a touch device's on-screen keyboard) should be on.
    bool wants_text_input() const;

    // Whether the loaded faces (regular and bold) have a glyph for every character of the
    // UTF-8 text, without falling back to a replacement.
    bool has_glyphs(const std::string& utf8) const;

    // A text over a 3D point, drawn behind every GUI window with its lines centred above
    // the anchor (window units).
    void draw_label(std::string_view text, Vec2f anchor, Color tint);
    // The box draw_label fills with this text, in window units; zero before init (no font yet).
    Vec2f label_size(std::string_view text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// Internal to the GUI and its tests: the viewport given to the current ImGui context.
void apply_viewport(const Viewport& viewport);

}  // namespace talvor

template <>
struct std::is_error_code_enum<talvor::GuiError> : std::true_type {};
