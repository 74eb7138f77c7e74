// The seam between the start-up object and the client's screens. The screen flow (app/) shows
// one screen at a time and swaps it on the session's events; the client build plugs its login,
// character selection and world screens (ui/screen.h) in through a ScreenFactory (ClientApp in
// app/client/), and tests plug in plain fakes. It lies here, below both, because the dedicated
// build's start-up object knows the seam but links no client library.
#pragma once

#include <memory>

#include "engine/loop/frame_loop.h"
#include "ui/screen.h"

namespace talvor {

class ScreenFactory {
public:
    virtual ~ScreenFactory() = default;
    // Each call makes a fresh screen.
    virtual std::unique_ptr<Screen> make_login() = 0;
    virtual std::unique_ptr<Screen> make_character_select() = 0;
    virtual std::unique_ptr<Screen> make_world() = 0;
    // The short status shown while a handoff takes the player to its party's process; null
    // shows nothing until the world (or the login screen) comes.
    virtual std::unique_ptr<Screen> make_handoff() { return nullptr; }
    // Makes the mouse pointer visible and releases any capture of it.
    virtual void free_pointer() {}
    // Runs the client's frames until the program quits (a window's loop draws and swaps
    // around the frame loop's step); the exit status.
    virtual int run(FrameLoop& loop) { return loop.run(); }
};

}  // namespace talvor
