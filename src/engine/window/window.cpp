#include "engine/window/window.h"

#include <SDL.h>
#include <epoxy/gl.h>
#include <stb/stb_image_write.h>

#include <cstring>

#include "engine/input/touch_tracker.h"

namespace talvor {

struct Window::Impl {
    SDL_Window* window = nullptr;
    SDL_GLContext context = nullptr;
    bool sdl_started = false;
    bool captured = false;
    bool mouse_as_touch = false;
    TouchTracker touch;
    std::function<bool(const void*)> hook;

    void update_touch_size() {
        int w = 1, h = 1;
        SDL_GetWindowSize(window, &w, &h);
        touch.set_size(w, h);
    }
};

Window::Window() : _impl(std::make_unique<Impl>()) {}

Window::~Window() { close(); }

bool Window::open(const WindowOptions& options, std::string* error) {
    close();
    auto fail = [&](const std::string& what) {
        if (error) *error = what + ": " + SDL_GetError();
        close();
        return false;
    };
    // Mouse clicks are not turned into touches by SDL; that is our own choice (mouse_as_touch).
    SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return fail("SDL");
    _impl->sdl_started = true;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI;
    if (options.resizable) flags |= SDL_WINDOW_RESIZABLE;
    flags |= options.hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN;
    _impl->window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                     options.width, options.height, flags);
    if (!_impl->window) return fail("window");
    _impl->context = SDL_GL_CreateContext(_impl->window);
    if (!_impl->context) return fail("GL 3.3 core context");
    SDL_GL_MakeCurrent(_impl->window, _impl->context);
    if (epoxy_gl_version() < 33) {
        if (error) *error = "GL 3.3 not available";
        close();
        return false;
    }
    SDL_GL_SetSwapInterval(options.vsync ? 1 : 0);
    SDL_StartTextInput();
    _impl->mouse_as_touch = options.mouse_as_touch;
    _impl->update_touch_size();
    return true;
}

void Window::close() {
    if (_impl->captured) set_mouse_captured(false);
    if (_impl->context) SDL_GL_DeleteContext(_impl->context);
    if (_impl->window) SDL_DestroyWindow(_impl->window);
    _impl->context = nullptr;
    _impl->window = nullptr;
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
    while (SDL_PollEvent(&e)) {
        ++count;
        const bool captured = _impl->hook ? _impl->hook(&e) : false;
        InputEvent ev;
        ev.gui_captured = captured;
        auto emit = [&](InputEvent& out) {
            out.gui_captured = captured;
            input_event.emit(out);
        };
        switch (e.type) {
        case SDL_QUIT:
            if (!close_sent) close_requested.emit();
            close_sent = true;
            break;
        case SDL_APP_WILLENTERBACKGROUND:
            _impl->touch.clear();
            paused.emit();
            break;
        case SDL_APP_DIDENTERFOREGROUND:
            resumed.emit();
            break;
        case SDL_WINDOWEVENT:
            switch (e.window.event) {
            case SDL_WINDOWEVENT_FOCUS_LOST:
                _impl->touch.clear();
                focus_lost.emit();
                break;
            case SDL_WINDOWEVENT_FOCUS_GAINED:
                focus_gained.emit();
                break;
            case SDL_WINDOWEVENT_MINIMIZED:
                _impl->touch.clear();
                paused.emit();
                break;
            case SDL_WINDOWEVENT_RESTORED:
                resumed.emit();
                break;
            case SDL_WINDOWEVENT_SIZE_CHANGED:
                _impl->update_touch_size();
                resized.emit(width(), height());
                break;
            case SDL_WINDOWEVENT_CLOSE:
                if (!close_sent) close_requested.emit();
                close_sent = true;
                break;
            default:
                break;
            }
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            ev.type = InputEvent::Type::KEY;
            ev.scancode = static_cast<int>(e.key.keysym.scancode);
            ev.down = e.type == SDL_KEYDOWN;
            ev.repeat = e.key.repeat != 0;
            emit(ev);
            break;
        case SDL_TEXTINPUT:
            ev.type = InputEvent::Type::TEXT;
            ev.text = e.text.text;
            emit(ev);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            if (e.button.which == SDL_TOUCH_MOUSEID) break;  // real touches arrive as fingers
            const bool down = e.type == SDL_MOUSEBUTTONDOWN;
            const Vec2f p{static_cast<float>(e.button.x), static_cast<float>(e.button.y)};
            if (_impl->mouse_as_touch && e.button.button == SDL_BUTTON_LEFT) {
                if (auto t = _impl->touch.mouse_button(1, down, p)) emit(*t);
                break;
            }
            ev.type = InputEvent::Type::MOUSE_BUTTON;
            ev.button = e.button.button;
            ev.down = down;
            ev.position = p;
            emit(ev);
            break;
        }
        case SDL_MOUSEMOTION: {
            if (e.motion.which == SDL_TOUCH_MOUSEID) break;
            const Vec2f p{static_cast<float>(e.motion.x), static_cast<float>(e.motion.y)};
            const Vec2f rel{static_cast<float>(e.motion.xrel), static_cast<float>(e.motion.yrel)};
            if (_impl->mouse_as_touch) {
                if (auto t = _impl->touch.mouse_motion(p, rel)) {
                    emit(*t);
                    break;
                }
            }
            ev.type = InputEvent::Type::MOUSE_MOTION;
            ev.position = p;
            ev.relative = rel;
            emit(ev);
            break;
        }
        case SDL_MOUSEWHEEL: {
            if (e.wheel.which == SDL_TOUCH_MOUSEID) break;
            float y = static_cast<float>(e.wheel.y);
            if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) y = -y;
            ev.type = InputEvent::Type::MOUSE_WHEEL;
            ev.wheel = y;
            emit(ev);
            break;
        }
        case SDL_FINGERDOWN:
            if (auto t = _impl->touch.finger_down(static_cast<int64_t>(e.tfinger.fingerId), e.tfinger.x, e.tfinger.y))
                emit(*t);
            break;
        case SDL_FINGERMOTION:
            if (auto t = _impl->touch.finger_motion(static_cast<int64_t>(e.tfinger.fingerId), e.tfinger.x, e.tfinger.y))
                emit(*t);
            break;
        case SDL_FINGERUP:
            if (auto t = _impl->touch.finger_up(static_cast<int64_t>(e.tfinger.fingerId), e.tfinger.x, e.tfinger.y))
                emit(*t);
            break;
        default:
            break;
        }
    }
    return count;
}

void Window::swap() {
    if (_impl->window) SDL_GL_SwapWindow(_impl->window);
}

int Window::width() const {
    int w = 0, h = 0;
    if (_impl->window) SDL_GL_GetDrawableSize(_impl->window, &w, &h);
    return w;
}

int Window::height() const {
    int w = 0, h = 0;
    if (_impl->window) SDL_GL_GetDrawableSize(_impl->window, &w, &h);
    return h;
}

void Window::set_title(const std::string& title) {
    if (_impl->window) SDL_SetWindowTitle(_impl->window, title.c_str());
}

std::string Window::title() const { return _impl->window ? SDL_GetWindowTitle(_impl->window) : ""; }

void Window::set_mouse_captured(bool captured) {
    if (!_impl->window) return;
    SDL_SetRelativeMouseMode(captured ? SDL_TRUE : SDL_FALSE);
    SDL_ShowCursor(captured ? SDL_DISABLE : SDL_ENABLE);
    _impl->captured = captured;
}

bool Window::mouse_captured() const { return _impl->captured; }

bool Window::open_url(const std::string& url) {
    if (url.empty()) return false;
    return SDL_OpenURL(url.c_str()) == 0;
}

std::vector<uint8_t> Window::read_pixels(int& w, int& h) const {
    w = width();
    h = height();
    std::vector<uint8_t> pixels;
    if (!_impl->window || w <= 0 || h <= 0) return pixels;
    const size_t row = static_cast<size_t>(w) * 4;
    std::vector<uint8_t> raw(row * static_cast<size_t>(h));
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
    // GL's rows run from the bottom.
    pixels.resize(raw.size());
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

void* Window::native_window() const { return _impl->window; }
void* Window::gl_context() const { return _impl->context; }

}  // namespace talvor
