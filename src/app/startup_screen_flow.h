// The client's screen flow: the login screen first, character selection on auth_succeeded,
// the world on login_succeeded, and the login screen again (with the reason) on disconnected.
// A handoff to a party's process shows its status screen from handoff_started until the new
// world (login_succeeded) or the login screen (disconnected).
// Each event always shows its screen, whatever is shown now. A new screen is made and started
// inside the handling of its event, so it listens before the session handles the next call; the old
// one lives until the end of the frame.
#pragma once

#include <memory>
#include <string>

#include "ui/screen_factory.h"
#include "engine/events/signal.h"

namespace talvor {

class FrameLoop;
class ClientSession;

class ScreenFlow {
public:
    // `autologin_name` is emptied on a disconnect, so that no automatic login starts again.
    ScreenFlow(FrameLoop& loop, ClientSession& session, ScreenFactory& screens, std::string& autologin_name);
    ~ScreenFlow();
    ScreenFlow(const ScreenFlow&) = delete;
    ScreenFlow& operator=(const ScreenFlow&) = delete;

    // Connects the session's events (once) and shows the login screen.
    void start();
    Screen* current() { return _current.get(); }

private:
    void _show_login(const std::string& message);
    void _swap(std::unique_ptr<Screen> next);

    FrameLoop& _loop;
    ClientSession& _session;
    ScreenFactory& _screens;
    std::string& _autologin_name;
    std::unique_ptr<Screen> _current;
    ConnectionSet _events;
    bool _started = false;
};

}  // namespace talvor
