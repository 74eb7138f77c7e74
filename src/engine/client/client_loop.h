// Drives the client and joins its parts: one frame = the frame loop's step (SDL events are
// its poll stage, then the fixed 60 Hz steps, the per-frame listeners, timers and deferred
// calls), then the GUI is built, and the 3D scene, the 3D labels and the GUI are drawn once,
// then the buffers swap (vsync paces the loop). It hands each window event to the GUI first,
// switches text input on only while a text field wants it, and keeps the scene in drawable
// pixels and everything else in window units.
#pragma once

#include <chrono>

#include "engine/events/signal.h"
#include "engine/loop/frame_loop.h"

namespace talvor {

class Gui;
class InputMap;
class Renderer;
class Window;

class ClientLoop {
public:
    // Any of renderer, gui and input may be null; all must outlive the ClientLoop.
    ClientLoop(FrameLoop& loop, Window& window, Renderer* renderer, Gui* gui, InputMap* input);
    ~ClientLoop();
    ClientLoop(const ClientLoop&) = delete;
    ClientLoop& operator=(const ClientLoop&) = delete;

    // Runs frames until the frame loop quits; returns its exit status. When nobody listens
    // to the window's close request, the request quits with status 0.
    int run();
    // One frame as if delta seconds had passed.
    void frame(double delta);
    // Frames faster than this are padded with sleep (0: vsync alone paces).
    void set_max_fps(double fps) { _max_fps = fps; }

    // Emitted in every frame between the GUI's new frame and its drawing: build widgets here.
    Signal<> gui_frame;
    // Emitted after the 3D scene and before the GUI is drawn, and after everything is drawn
    // but before the swap (screenshots).
    Signal<> scene_drawn;
    Signal<> frame_drawn;

    // CPU time of the last frame's work outside the GL calls, in milliseconds.
    double last_cpu_ms() const { return _last_cpu_ms; }
    int last_draw_calls() const { return _last_draw_calls; }

private:
    FrameLoop& _loop;
    Window& _window;
    Renderer* _renderer;
    Gui* _gui;
    InputMap* _input;
    ConnectionSet _connections;
    Connection _close_default;
    double _max_fps = 0.0;
    std::chrono::steady_clock::time_point _last_browser_frame;  // the browser's frames only
    double _last_cpu_ms = 0.0;
    int _last_draw_calls = 0;
};

}  // namespace talvor
