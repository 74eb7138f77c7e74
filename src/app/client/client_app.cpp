/*
 * Joins window, renderer, GUI, input and HTTP into one client and builds the screens that run on
 * them. The constructor only takes options and key bindings; open() brings up the devices, creates
 * the client loop and connects it to the current screen. From then on physics steps, frames and
 * GUI frames go to that screen, while window events enter the input chain. run() depends on the
 * loop that open() leaves behind.
 */
#include "app/client/client_app.h"

#include "core/config.h"
#include "core/client_session.h"
#include "engine/loop/frame_loop.h"
#include "ui/character_select_screen.h"
#include "ui/handoff_screen.h"
#include "world/world_scene.h"

namespace talvor {

ClientApp::ClientApp(FrameLoop& loop, ClientSession& session, Config& config) : ClientApp(loop, session, config, Options{}) {}

ClientApp::ClientApp(FrameLoop& loop, ClientSession& session, Config& config, Options options)
    : _loop(loop),
      _config(config),
      _options(std::move(options)),
      _http(loop),
      _context{session, config, loop, _window, _gui, _renderer, _input, _chain, _http, config.use_touch_controls()} {
    // Either source can switch this on; a false in the config does not undo a true in the options.
    _options.window.mouse_as_touch = _options.window.mouse_as_touch || config.mouse_as_touch();
    for (const Config::KeyBinding& b : config.input_bindings()) {
        // Several bindings may name one action: two keys for the same action add it once, with its
        // dead zone, and then attach both scancodes.
        if (!_input.has_action(std::string(b.action))) _input.add_action(std::string(b.action), Config::INPUT_DEAD_ZONE);
        _input.add_key(std::string(b.action), b.scancode);
    }
}

// The handlers capture this, and one hangs on a signal of the client loop, so they are
// disconnected before that loop and the other members go.
ClientApp::~ClientApp() {
    _connections.clear();
    _client_loop.reset();
}

// Stops at the first failure and returns false, with the reason in error unless that is null. The
// window comes first because the GUI needs its native handle and GL context.
bool ClientApp::open(std::string* error) {
    std::string why;
    if (const std::error_code failed = _window.open(_options.window, &why)) {
        if (error) *error = why.empty() ? failed.message() : failed.message() + " (" + why + ")";
        return false;
    }
    // Only the open window knows whether the display has a touch screen; screens made from
    // now on see the answer.
    _config.platform.touch_screen = _window.has_touch_screen();
    // The constructor worked this out before the window existed, so it is asked again once the
    // touch screen flag is set.
    _context.touch_controls = _config.use_touch_controls();
    if (!_renderer.init(&why)) {
        if (error) *error = why;
        return false;
    }
    if (const std::error_code failed = _gui.init(_window.native_window(), _window.gl_context(), &why)) {
        if (error) *error = why.empty() ? failed.message() : failed.message() + " (" + why + ")";
        return false;
    }
    _client_loop = std::make_unique<ClientLoop>(_loop, _window, &_renderer, &_gui, &_input);
    _client_loop->set_max_fps(MAX_FPS);
    // The GUI saw every event first; what it captured stops here, but for fingers pressed elsewhere.
    _connections += _chain.add(InputStage::GUI, [this](const InputEvent& e) { return _gui_filter.consumes(e); });
    // A release that happens while another window has the focus may never arrive here, so the
    // filter starts afresh.
    _connections += _window.focus_lost.connect([this] { _gui_filter.reset(); });
    _connections += _window.input_event.connect([this](const InputEvent& e) { _chain.dispatch(e); });
    _connections += _loop.on_physics([this](double delta) {
        if (_current) _current->physics_step(delta);
    });
    _connections += _loop.on_frame([this](double delta) {
        if (_current) _current->frame(delta);
    });
    // This signal belongs to the client loop, so the connection can only be made after that is
    // created above.
    _connections += _client_loop->gui_frame.connect([this] {
        if (_current) _current->build_gui();
    });
    return true;
}

// The argument is ignored: the client loop already holds the frame loop given to the constructor.
// Returns 1 if open() never got as far as creating it.
int ClientApp::run(FrameLoop&) {
    if (!_client_loop) return 1;
    return _client_loop->run();
}

// The caller owns the returned screen; _track() is given only a raw pointer, taken before
// ownership passes on.
std::unique_ptr<Screen> ClientApp::make_login() {
    auto screen = std::make_unique<LoginScreen>(_context, _options.login);
    _track(screen.get());
    return screen;
}

std::unique_ptr<Screen> ClientApp::make_character_select() {
    auto screen = std::make_unique<CharacterSelectScreen>(_context);
    _track(screen.get());
    return screen;
}

// A factory in the options replaces WorldScene and receives the same shared context; its screen is
// tracked like the others.
std::unique_ptr<Screen> ClientApp::make_world() {
    std::unique_ptr<Screen> screen =
        _options.make_world ? _options.make_world(_context) : std::make_unique<WorldScene>(_context);
    _track(screen.get());
    return screen;
}

std::unique_ptr<Screen> ClientApp::make_handoff() {
    auto screen = std::make_unique<HandoffScreen>(_context);
    _track(screen.get());
    return screen;
}

void ClientApp::free_pointer() { _window.set_mouse_captured(false); }

}  // namespace talvor
