// The player's client as one object: the window (title "Talvor"), GUI, renderer, input map,
// input chain, HTTP requester and the client loop, and the screens made from them. It is the
// ScreenFactory of the screen flow: each screen is handed a ScreenContext, never this object.
//
// Every frame the current screen (the one made last) gets frame(), each 60 Hz step
// physics_step(), and each GUI pass build_gui(). Window input events pass along the input
// chain, whose first handler, in the GUI stage, consumes what the GUI captured.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/screen_factory.h"
#include "engine/events/signal.h"
#include "engine/gui/gui.h"
#include "engine/http/http_requester.h"
#include "engine/input/gui_capture_filter.h"
#include "engine/input/input_chain.h"
#include "engine/input/input_map.h"
#include "engine/render/renderer.h"
#include "engine/client/client_loop.h"
#include "engine/window/window.h"
#include "ui/login_screen.h"
#include "ui/screen.h"

namespace talvor {

class Config;
class FrameLoop;
class ClientSession;

class ClientApp : public ScreenFactory {
public:
    static constexpr double MAX_FPS = 60.0;

    struct Options {
        WindowOptions window;
        // The world scene; a placeholder until the world lands.
        std::function<std::unique_ptr<Screen>(ScreenContext&)> make_world;
        LoginScreen::Options login;
    };

    ClientApp(FrameLoop& loop, ClientSession& session, Config& config);
    ClientApp(FrameLoop& loop, ClientSession& session, Config& config, Options options);
    ~ClientApp() override;
    ClientApp(const ClientApp&) = delete;
    ClientApp& operator=(const ClientApp&) = delete;

    // Opens the window and readies GL, the GUI and the renderer; false with the reason.
    bool open(std::string* error = nullptr);
    // Runs the window's frames until the loop quits (closing the window quits with 0).
    int run(FrameLoop& loop) override;

    std::unique_ptr<Screen> make_login() override;
    std::unique_ptr<Screen> make_character_select() override;
    std::unique_ptr<Screen> make_world() override;
    std::unique_ptr<Screen> make_handoff() override;
    void free_pointer() override;

    ScreenContext& context() { return _context; }
    Screen* current() { return _current; }
    Window& window() { return _window; }
    ClientLoop& client_loop() { return *_client_loop; }
    InputChain& input_chain() { return _chain; }
    Renderer& renderer() { return _renderer; }

private:
    void _track(Screen* screen) { _current = screen; }

    FrameLoop& _loop;
    Config& _config;
    Options _options;
    Window _window;
    Gui _gui;
    Renderer _renderer;
    InputMap _input;
    InputChain _chain;
    GuiCaptureFilter _gui_filter;
    HttpRequester _http;
    std::unique_ptr<ClientLoop> _client_loop;
    ScreenContext _context;
    Screen* _current = nullptr;
    ConnectionSet _connections;
};

}  // namespace talvor
