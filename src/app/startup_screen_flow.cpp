#include "app/startup_screen_flow.h"

#include "core/client_session.h"
#include "engine/loop/frame_loop.h"

namespace talvor {

ScreenFlow::ScreenFlow(FrameLoop& loop, ClientSession& session, ScreenFactory& screens, std::string& autologin_name)
    : _loop(loop), _session(session), _screens(screens), _autologin_name(autologin_name) {}

ScreenFlow::~ScreenFlow() { _events.clear(); }

void ScreenFlow::start() {
    if (_started) return;
    _started = true;
    _events += _session.auth_succeeded.connect(
        [this](const std::string&, const std::vector<CharacterSummary>&) { _swap(_screens.make_character_select()); });
    _events += _session.login_succeeded.connect([this] { _swap(_screens.make_world()); });
    // The world goes with the old connection; the new process's world comes on login_succeeded.
    _events += _session.handoff_started.connect([this] {
        _screens.free_pointer();
        _swap(_screens.make_handoff());
    });
    _events += _session.disconnected.connect([this](const std::string& reason) {
        _autologin_name.clear();
        _show_login(reason);
    });
    _show_login("");
}

void ScreenFlow::_show_login(const std::string& message) {
    _screens.free_pointer();
    _swap(_screens.make_login());
    // After start, so the reason replaces whatever status the screen set for itself.
    if (!message.empty() && _current) _current->show_message(message);
}

void ScreenFlow::_swap(std::unique_ptr<Screen> next) {
    if (_current) _loop.release_later(std::move(_current));
    _current = std::move(next);
    if (_current) _current->start();
}

}  // namespace talvor
