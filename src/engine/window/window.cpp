/*
 * Owns the SDL window, its GL context and the touch tracker, and turns SDL's event queue into
 * signals. open() brings things up in order, video, window, then context, and close() takes them
 * down in reverse; close() also serves failed opens and the destructor, so it copes with a
 * half-built state. poll_events() shows each event to the native hook, then to the translators,
 * and emits the result. A null window pointer means closed, and most methods then do nothing.
 */
#include "engine/window/window.h"

#include <SDL.h>
#ifdef __EMSCRIPTEN__
// In a browser: WebGL2 through emscripten's GLES3, and the page's hooks (web/shell.js).
#include <GLES3/gl3.h>
#include <emscripten/emscripten.h>
#else
#include <epoxy/gl.h>
#endif
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cstring>

#include "engine/input/touch_tracker.h"
#include "engine/window/sdl_events.h"

namespace talvor {

const std::error_category& window_category() {
    struct Category : std::error_category {
        const char* name() const noexcept override { return "window"; }
        std::string message(int code) const override {
            switch (static_cast<WindowError>(code)) {
            case WindowError::VIDEO_UNAVAILABLE: return "video unavailable";
            case WindowError::WINDOW_FAILED: return "window could not be created";
            case WindowError::GL_CONTEXT_FAILED: return "no OpenGL 3.3 core context";
            case WindowError::GL_TOO_OLD: return "OpenGL 3.3 not available";
            }
            return "unknown window error";
        }
    };
    // Error codes compare their categories by address, so there must be just this one object.
    static const Category category;
    return category;
}

struct Window::Impl {
    SDL_Window* window = nullptr;
    SDL_GLContext context = nullptr;
    // SDL counts subsystem starts, so close() may quit only what open() really started.
    bool sdl_started = false;
    bool captured = false;
    bool mouse_as_touch = false;
    bool touch_screen = false;
    // Mirrors SDL's text input state, so that set_text_input() can skip a call that changes
    // nothing.
    bool text_input = false;
    TouchTracker touch;
    // Receives a pointer to the SDL_Event. close() does not reset it, so it stays in place when
    // the window is opened again.
    std::function<bool(const void*)> hook;

    // Combines two sizes that differ on high-density screens: an 800x600 window may have a
    // 1600x1200 drawable. Without a window the result is a default Viewport.
    Viewport viewport() const {
        if (!window) return {};
        int w = 0, h = 0, dw = 0, dh = 0;
        SDL_GetWindowSize(window, &w, &h);
        SDL_GL_GetDrawableSize(window, &dw, &dh);
        return Viewport::fit(w, h, dw, dh);
    }

    // Fingers arrive as fractions of the window: scaled to the GUI's size, they are in GUI units.
    void update_touch_size() {
        const Viewport v = viewport();
        // Clamped to at least 1, so the tracker is never given an empty area to scale by.
        touch.set_size(std::max(v.width, 1), std::max(v.height, 1));
    }
};

Window::Window() : _impl(std::make_unique<Impl>()) {}

Window::~Window() { close(); }

// Closes an earlier window first, so it can be called again. After any failure everything is
// closed, and `detail`, when given, holds the reason.
std::error_code Window::open(const WindowOptions& options, std::string* detail) {
    close();
    auto fail = [&](WindowError why) -> std::error_code {
        // Read before close(), whose own SDL calls could replace the message.
        if (detail) *detail = SDL_GetError();
        close();
        return why;
    };
    // Mouse clicks are not turned into touches by SDL; that is our own choice (mouse_as_touch).
    SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return fail(WindowError::VIDEO_UNAVAILABLE);
    _impl->sdl_started = true;
#ifdef __EMSCRIPTEN__
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);  // WebGL2
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
#else
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
#endif
    // The GL attributes have to be set before SDL_CreateWindow, which picks the pixel format from
    // them; later changes would not reach this window.
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI;
    if (options.resizable) flags |= SDL_WINDOW_RESIZABLE;
    flags |= options.hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN;
    _impl->window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                     options.width, options.height, flags);
    if (!_impl->window) return fail(WindowError::WINDOW_FAILED);
    _impl->context = SDL_GL_CreateContext(_impl->window);
    if (!_impl->context) return fail(WindowError::GL_CONTEXT_FAILED);
    SDL_GL_MakeCurrent(_impl->window, _impl->context);
#ifndef __EMSCRIPTEN__
    // epoxy reports ten times the major version plus the minor, so 3.3 is 33, and it needs the
    // context made current above. This path skips fail() because the useful detail is the version
    // found, not SDL's last error.
    if (epoxy_gl_version() < 33) {
        if (detail) *detail = "GL " + std::to_string(epoxy_gl_version());
        close();
        return WindowError::GL_TOO_OLD;
    }
#endif
    SDL_GL_SetSwapInterval(options.vsync ? 1 : 0);
    // SDL starts text input with the video; it stays off (no on-screen keyboard) until a
    // text field asks for it.
    SDL_StopTextInput();
    _impl->text_input = false;
    _impl->touch_screen = SDL_GetNumTouchDevices() > 0;
#ifdef __EMSCRIPTEN__
    // SDL learns of a browser's touch screen only at its first touch; the page knows at once.
    _impl->touch_screen = _impl->touch_screen || EM_ASM_INT({ return navigator.maxTouchPoints > 0 ? 1 : 0; }) != 0;
#endif
    _impl->mouse_as_touch = options.mouse_as_touch;
    // Needs the window to exist, since the size comes from its viewport.
    _impl->update_touch_size();
    return {};
}

void Window::close() {
    // Must come before the window is destroyed: set_mouse_captured() returns early without one,
    // and the cursor would stay hidden.
    if (_impl->captured) set_mouse_captured(false);
    if (_impl->context) SDL_GL_DeleteContext(_impl->context);
    if (_impl->window) SDL_DestroyWindow(_impl->window);
    // Clearing the pointers makes a second close() harmless, as when the destructor follows an
    // explicit one.
    _impl->context = nullptr;
    _impl->window = nullptr;
    _impl->touch_screen = false;
    _impl->text_input = false;
    _impl->touch.clear();
    if (_impl->sdl_started) SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    _impl->sdl_started = false;
}

bool Window::is_open() const { return _impl->window != nullptr; }

void Window::set_native_hook(std::function<bool(const void*)> hook) { _impl->hook = std::move(hook); }
void Window::set_mouse_as_touch(bool on) { _impl->mouse_as_touch = on; }

int Window::poll_events() {
    if (!_impl->window) return 0;
    int count = 0;
    bool close_sent = false;
    SDL_Event e;
    // Read once for the whole batch and refreshed on a resize, so mouse events queued after the
    // resize use the new scale.
    Viewport view = _impl->viewport();
    while (SDL_PollEvent(&e)) {
        ++count;
        // The hook sees every event, including those that nothing below translates. Its answer
        // only marks the input event as captured; the event is still emitted, and listeners decide
        // what to do with it.
        const bool captured = _impl->hook ? _impl->hook(&e) : false;
        std::optional<InputEvent> ev = translate_key_event(e);
        // Each translator runs only if the one before gave nothing. An event dropped on purpose,
        // such as a mouse event made from a touch, falls through them all and ends as
        // WindowNote::NONE.
        if (!ev) ev = translate_mouse_event(e, _impl->touch, _impl->mouse_as_touch, view.gui_per_window());
        if (!ev) ev = translate_touch_event(e, _impl->touch);
        if (ev) {
            ev->gui_captured = captured;
            input_event.emit(*ev);
            continue;
        }
        switch (translate_window_event(e)) {
        case WindowNote::CLOSE_REQUESTED:
            // SDL sends both a window close and a quit for one click on the close button.
            if (!close_sent) close_requested.emit();
            close_sent = true;
            break;
        case WindowNote::FOCUS_LOST:
            // The finger-up events may go elsewhere once focus is lost, so held fingers are
            // forgotten before the listeners run.
            _impl->touch.clear();
            focus_lost.emit();
            break;
        case WindowNote::FOCUS_GAINED:
            focus_gained.emit();
            break;
        case WindowNote::PAUSED:
            _impl->touch.clear();
            paused.emit();
            break;
        case WindowNote::RESUMED:
            resumed.emit();
            break;
        case WindowNote::RESIZED:
            // The view and the touch area are updated before the signal, so listeners already find
            // the new size in both.
            view = _impl->viewport();
            _impl->update_touch_size();
            resized.emit(view);
            break;
        case WindowNote::NONE:
            break;
        }
    }
    // Counts every event taken from the queue, including those that led to no signal.
    return count;
}

void Window::swap() {
    if (_impl->window) SDL_GL_SwapWindow(_impl->window);
}

Viewport Window::viewport() const { return _impl->viewport(); }

bool Window::has_touch_screen() const { return _impl->touch_screen; }

void Window::set_text_input(bool on) {
    if (!_impl->window || on == _impl->text_input) return;
    if (on) SDL_StartTextInput();
    else SDL_StopTextInput();
    _impl->text_input = on;
#ifdef __EMSCRIPTEN__
    // A phone's keyboard and input methods type only into a text field of the page's own.
    EM_ASM({ if (Module.talvorTextInput) Module.talvorTextInput($0 != 0); }, on ? 1 : 0);
#endif
}

bool Window::text_input() const { return _impl->text_input; }

void Window::set_title(const std::string& title) {
    if (_impl->window) SDL_SetWindowTitle(_impl->window, title.c_str());
}

std::string Window::title() const { return _impl->window ? SDL_GetWindowTitle(_impl->window) : ""; }

void Window::set_mouse_captured(bool captured) {
    if (!_impl->window) return;
    // In relative mode the cursor stays put while motion events go on carrying their xrel and
    // yrel.
    SDL_SetRelativeMouseMode(captured ? SDL_TRUE : SDL_FALSE);
    SDL_ShowCursor(captured ? SDL_DISABLE : SDL_ENABLE);
    _impl->captured = captured;
}

bool Window::mouse_captured() const { return _impl->captured; }

bool Window::open_url(const std::string& url) {
    if (url.empty()) return false;
    // True means the system accepted the request, not that a page was shown.
    return SDL_OpenURL(url.c_str()) == 0;
}

// Returns RGBA bytes, top row first, or an empty vector when there is no window or no area; w and
// h are set in either case. Call it after drawing and before swap(), since the back buffer's
// content is undefined after a swap.
std::vector<uint8_t> Window::read_pixels(int& w, int& h) const {
    const Viewport v = viewport();
    w = v.drawable_width;
    h = v.drawable_height;
    std::vector<uint8_t> pixels;
    if (!_impl->window || w <= 0 || h <= 0) return pixels;
    const size_t row = static_cast<size_t>(w) * 4;
    std::vector<uint8_t> raw(row * static_cast<size_t>(h));
    glReadBuffer(GL_BACK);
    // An alignment of 8 would pad a 3-pixel row from 12 to 16 bytes and run past `raw`; 1 keeps
    // the rows tight.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
    // GL's rows run from the bottom.
    pixels.resize(raw.size());
    // With h = 3, output row 0 comes from raw row 2, row 1 from row 1 and row 2 from row 0.
    for (int y = 0; y < h; ++y)
        std::memcpy(&pixels[static_cast<size_t>(y) * row], &raw[static_cast<size_t>(h - 1 - y) * row], row);
    return pixels;
}

bool Window::save_screenshot_png(const std::string& path) const {
    int w = 0, h = 0;
    const std::vector<uint8_t> pixels = read_pixels(w, h);
    if (pixels.empty()) return false;
    return stbi_write_png(path.c_str(), w, h, 4, pixels.data(), w * 4) != 0;
}

// Both pointers stay owned by this object: they are null while closed, and close() invalidates
// copies held elsewhere.
void* Window::native_window() const { return _impl->window; }
void* Window::gl_context() const { return _impl->context; }

}  // namespace talvor
