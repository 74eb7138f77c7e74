// The game window: SDL2 with an OpenGL 3.3 core context (entry points through libepoxy),
// vsync, resizable. poll_events() turns SDL's events into InputEvents and notifications;
// the GUI sees each native event first through the native hook and may capture it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/events/signal.h"
#include "engine/input/input_event.h"

namespace talvor {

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

    // Opens the window and makes its GL context current; false with the reason on failure
    // (no display, no GL 3.3).
    bool open(const WindowOptions& options, std::string* error = nullptr);
    void close();
    bool is_open() const;

    // Delivers every pending SDL event; returns how many there were.
    int poll_events();
    void swap();

    // Drawable size in pixels.
    int width() const;
    int height() const;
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
    Signal<int, int> resized;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace talvor
