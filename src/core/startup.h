// The start-up object: picks the role that Config names and runs the program until it is
// asked to close. So far only the server role; the client flow and the load test join here.
#pragma once

#include <memory>
#include <string>

#include "core/config.h"

namespace talvor {

class FrameLoop;
class SystemClock;

class Startup {
public:
    static constexpr const char* SERVER_TITLE = "Talvor Sunucu";
    static constexpr const char* CLIENT_TITLE = "Talvor";
    // Exit status of a client run in a build that has no screens (scripts/run_local.sh reads it).
    static constexpr int EXIT_NO_CLIENT = 3;

    explicit Startup(Config& config);
    ~Startup();
    Startup(const Startup&) = delete;
    Startup& operator=(const Startup&) = delete;

    // Runs the chosen role to its end and returns the process exit status.
    int run();

    FrameLoop& loop() { return *_loop; }
    const std::string& title() const { return _title; }

private:
    int _run_server();
    int _run_client();
    void _set_title(const char* title);
    void _quit_on_signals();

    Config& _config;
    std::unique_ptr<SystemClock> _clock;
    std::unique_ptr<FrameLoop> _loop;
    std::string _title;
    struct Signals;
    std::unique_ptr<Signals> _signals;
};

}  // namespace talvor
