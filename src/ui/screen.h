// What every client screen is: a per-frame step, a fixed 60 Hz step and its widgets, built once
// per frame in the GUI pass. A screen is handed the parts of the client it uses; it never sees
// the start-up object, and the screen flow (app/) decides which one is shown.
#pragma once

#include <string>

namespace talvor {

class ClientSession;
class Config;
class FrameLoop;
class Gui;
class HttpRequester;
class InputChain;
class InputMap;
class Renderer;
class Window;

// The client's parts, owned by the start-up object and valid for a screen's whole life.
struct ScreenContext {
    ClientSession& session;  // the client's connection: kept state, events, send operations
    Config& config;
    FrameLoop& loop;         // timers and end-of-frame calls, on the loop's clock
    Window& window;
    Gui& gui;
    Renderer& renderer;
    InputMap& input;         // named actions (keyboard and touch press the same ones)
    InputChain& input_chain; // GUI, touch controls, HUD, avatar; a handler may consume an event
    HttpRequester& http;
    bool touch_controls = false;  // Config's touch setting, for screens that size or focus by it
};

class Screen {
public:
    virtual ~Screen() = default;
    // Called once, as the screen becomes the current one.
    virtual void start() {}
    // Once per frame, before the GUI pass.
    virtual void frame(double delta) {}
    // Each fixed 60 Hz step.
    virtual void physics_step(double delta) {}
    // In the GUI pass: the screen's widgets.
    virtual void build_gui() {}
    // Login screen only: puts a text in its status line (the reason a connection ended).
    virtual void show_message(const std::string& message) {}
};

}  // namespace talvor
