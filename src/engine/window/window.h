// The game window: SDL2 with an OpenGL 3.3 core context (entry points through libepoxy),
// vsync, resizable. poll_events() turns SDL's events into InputEvents and notifications;
// whoever draws the GUI sees each native event first through the native hook and may
// capture it. Positions are window units (see Viewport).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "engine/events/signal.h"
#include "engine/input/input_event.h"
#include "engine/math/viewport.h"

namespace talvor {

enum class WindowError {
    VIDEO_UNAVAILABLE = 1,  // no display, or SDL's video could not start
    WINDOW_FAILED,
    GL_CONTEXT_FAILED,      // no 3.3 core context
    GL_TOO_OLD,             // a context, but below GL 3.3
};
const std::error_category& window_category();
inline std::error_code make_error_code(WindowError e) { return {static_cast<int>(e), window_category()}; }

struct WindowOptions {
    std::string title = "Talvor";
    int width = 1280;
    int height = 720;
    bool vsync = true;
    bool resizable = true;
    bool hidden = false;
    // Mouse presses and drags of the left button arrive as touch events (finger index).
    bool mouse_as_touch = false;
};

class Window {
public:
    Window();
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Opens the window and makes its GL context current. On failure the window stays closed
    // and detail, when given, receives SDL's own message.
    std::error_code open(const WindowOptions& options, std::string* detail = nullptr);
    void close();
    bool is_open() const;

    // Delivers every pending SDL event; returns how many there were.
    int poll_events();
    void swap();

    // The window's size in window units (GUI, mouse, touch, labels) and its drawable's in
    // pixels (the 3D scene); zero while closed.
    Viewport viewport() const;
    // Whether SDL knew of a touch device when the window opened.
    bool has_touch_screen() const;
    // SDL's text input (on a touch device: its on-screen keyboard); off until asked for.
    void set_text_input(bool on);
    bool text_input() const;
    void set_title(const std::string& title);
    std::string title() const;
    void set_mouse_as_touch(bool on);

    // Captured: the cursor is hidden and motion arrives as relative movement.
    void set_mouse_captured(bool captured);
    bool mouse_captured() const;
    // Opens the address in the system's browser.
    bool open_url(const std::string& url);

    // The back buffer as RGBA rows from the top; call after drawing and before swap().
    std::vector<uint8_t> read_pixels(int& width, int& height) const;
    bool save_screenshot_png(const std::string& path) const;

    // Called with each SDL_Event (as const void*) before it is translated; returns whether
    // the GUI captures it (then InputEvent::gui_captured is set).
    void set_native_hook(std::function<bool(const void*)> hook);

    void* native_window() const;
    void* gl_context() const;

    Signal<const InputEvent&> input_event;
    Signal<> focus_lost;
    Signal<> focus_gained;
    Signal<> paused;   // minimised or sent to the background
    Signal<> resumed;
    Signal<> close_requested;
    Signal<const Viewport&> resized;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace talvor

template <>
struct std::is_error_code_enum<talvor::WindowError> : std::true_type {};
