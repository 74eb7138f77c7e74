// The seam between the start-up object and the client's screens. The screen flow shows one
// screen at a time and swaps it on the session's events; the client build plugs its login, character
// selection and world screens in through a ScreenFactory, and tests plug in plain fakes.
#pragma once

#include <memory>
#include <string>

namespace talvor {

class Screen {
public:
    virtual ~Screen() = default;
    // Called once, as the screen becomes the current one (it may read the session's fields here).
    virtual void start() {}
    // Login screen only: puts a text in its status line.
    virtual void show_message(const std::string& message) {}
};

class ScreenFactory {
public:
    virtual ~ScreenFactory() = default;
    // Each call makes a fresh screen.
    virtual std::unique_ptr<Screen> make_login() = 0;
    virtual std::unique_ptr<Screen> make_character_select() = 0;
    virtual std::unique_ptr<Screen> make_world() = 0;
    // Makes the mouse pointer visible and releases any capture of it.
    virtual void free_pointer() {}
};

}  // namespace talvor
