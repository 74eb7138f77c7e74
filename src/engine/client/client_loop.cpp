/*
 * Runs the client's frames, either from a blocking loop or from a callback the browser makes. The
 * constructor hangs event polling and key handling on the frame loop and window signals, so input
 * arrives inside the step that opens each frame. GUI building, scene drawing, GUI drawing and the
 * buffer swap follow in that order, and the loop ends once the frame loop reports a quit.
 */
#include "engine/client/client_loop.h"

#include <chrono>
#include <thread>

#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>
#endif

#include "engine/gui/gui.h"
#include "engine/input/input_map.h"
#include "engine/render/renderer.h"
#include "engine/window/window.h"

namespace talvor {

ClientLoop::ClientLoop(FrameLoop& loop, Window& window, Renderer* renderer, Gui* gui, InputMap* input)
    : _loop(loop), _window(window), _renderer(renderer), _gui(gui), _input(input) {
    // The hook is no Connection and keeps a raw Gui pointer, so the destructor has to clear it by
    // hand.
    if (_gui) _window.set_native_hook([gui = _gui](const void* e) { return gui->process_event(e); });
    _connections += _loop.on_poll([this] { _window.poll_events(); });
    if (_input) {
        // Connected before any game listener: every physics step sees the presses since the
        // previous one.
        _connections += _loop.on_physics([this](double) { _input->begin_physics_step(); });
        _connections += _window.input_event.connect([this](const InputEvent& e) {
            // Key releases pass even when the GUI has captured them; otherwise a key pressed
            // before the capture would stay held in the input map.
            if (e.type == InputEvent::Type::KEY && !e.repeat && !(e.gui_captured && e.down)) {
                _input->key_event(e.scancode, e.down);
            }
        });
        _connections += _window.focus_lost.connect([this] { _input->release_all(); });
        _connections += _window.paused.connect([this] { _input->release_all(); });
    }
}

ClientLoop::~ClientLoop() {
    if (_gui) _window.set_native_hook(nullptr);
}

void ClientLoop::frame(double delta) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    _loop.step(delta);
    // Read after the step, because the events polled there may have resized the window.
    const Viewport view = _window.viewport();
    if (_gui) {
        _gui->new_frame(view);
        gui_frame.emit();
        _window.set_text_input(_gui->wants_text_input());
    }
    double gl_ms = 0.0;
    int calls = 0;
    if (_renderer) {
        if (_gui) {
            // Labels are drawn through the GUI, so they must be queued before its render call
            // below.
            for (const ScreenLabel& l : _renderer->screen_labels(view)) _gui->draw_label(l.text, {l.x, l.y}, l.color);
        }
        const auto gl_start = clock::now();
        _renderer->render(view.drawable_width, view.drawable_height);
        gl_ms += std::chrono::duration<double, std::milli>(clock::now() - gl_start).count();
        calls += _renderer->stats().draw_calls;
    }
    scene_drawn.emit();
    if (_gui) {
        const auto gl_start = clock::now();
        _gui->render();
        gl_ms += std::chrono::duration<double, std::milli>(clock::now() - gl_start).count();
        calls += _gui->draw_calls();
    }
    _last_draw_calls = calls;
    frame_drawn.emit();
    // Elapsed time minus both render calls: 6 ms in total with 1.5 and 0.5 ms of rendering gives
    // 4. It is taken before the swap, so waiting for vsync is not counted.
    _last_cpu_ms = std::chrono::duration<double, std::milli>(clock::now() - start).count() - gl_ms;
    _window.swap();
}

int ClientLoop::run() {
    using clock = std::chrono::steady_clock;
    // The window's close ends the program unless the game listens itself.
    const bool default_close = _window.close_requested.listener_count() == 0;
    if (default_close) _close_default = _window.close_requested.connect([this] { _loop.quit(0); });
#ifdef __EMSCRIPTEN__
    // A page may not block: the browser calls for each frame (at the display's rate) and
    // run() returns at once; the frames go on until the loop quits.
    _last_browser_frame = clock::now();
    emscripten_set_main_loop_arg(
        [](void* self) {
            auto* me = static_cast<ClientLoop*>(self);
            const auto now = std::chrono::steady_clock::now();
            const double delta = std::chrono::duration<double>(now - me->_last_browser_frame).count();
            me->_last_browser_frame = now;
            me->frame(delta);
            if (me->_loop.quit_requested()) {
                me->_close_default.disconnect();
                emscripten_cancel_main_loop();
            }
        },
        this, 0, 0);
    return _loop.exit_status();
#else
    // Starting from now makes the first delta close to zero.
    auto last = clock::now();
    while (!_loop.quit_requested()) {
        const auto now = clock::now();
        const double delta = std::chrono::duration<double>(now - last).count();
        last = now;
        frame(delta);
        if (_max_fps > 0.0) {
            // The deadline counts from the frame's start: at 50 fps a frame that took 12 ms sleeps
            // about 8. A late frame skips the sleep, and the next deadline starts afresh.
            const auto next = now + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / _max_fps));
            if (clock::now() < next) std::this_thread::sleep_until(next);
        }
    }
    // Dropped so that a later run() counts only the game's own close listeners.
    _close_default.disconnect();
    return _loop.exit_status();
#endif
}

}  // namespace talvor
