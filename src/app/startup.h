// The start-up object: picks the role that Config names and runs the program until it is
// asked to close.
//
//   server    title "Talvor Sunucu", ServerEndpoint.start_server() (exit status 1 when it fails), then run
//             until SIGINT/SIGTERM, which save and exit with 0 (with the cloud store once the
//             last upload succeeded, or after STOP_SAVE_WAIT seconds and the time the newest
//             document's upload needs at the slowest rate allowed for; a second signal at once);
//   load test (client with --loadtest=N>0) title "Talvor", the driver made as the "LoadTest"
//             part and nothing else: no screen, no client session;
//   player    title "Talvor", the screen flow (startup_screen_flow.h) on the ClientSession;
//   transfer  (--import=PATH or --export=PATH) moves a realm into or out of the database of
//             TLV_DATABASE_URL, prints the counts and exits (0 when done).
//
// What the lower layers cannot provide themselves (the client's screens, the load-test driver)
// comes in through Parts; default_parts() (startup_parts.cpp) names what this build has.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/config.h"
#include "engine/io/log_sink.h"

namespace talvor {

class Clock;
class ClientSession;
class FrameLoop;
class GameServer;
class MultiplayerLayer;
class ScreenFactory;
class ScreenFlow;
class ServerEndpoint;

class Startup {
public:
    static constexpr const char* SERVER_TITLE = "Talvor Sunucu";
    static constexpr const char* CLIENT_TITLE = "Talvor";
    static constexpr const char* LOAD_TEST_NAME = "LoadTest";
    // Exit status of a client run in a build that has no screens (the dedicated build).
    static constexpr int EXIT_NO_CLIENT = 3;
    // start() result: keep running the loop.
    static constexpr int RUNNING = -1;
    // How long a stopping server waits for its last save to reach the remote record store.
    static constexpr double STOP_SAVE_WAIT = 15.0;

    struct Parts {
        // The client's screens; none in a build without them.
        std::function<std::unique_ptr<ScreenFactory>(Startup&)> screens;
        // The load-test driver: any object that, once made, runs by itself on the loop with
        // network objects of its own. None until the tools layer provides it.
        std::function<std::shared_ptr<void>(FrameLoop&, Config&)> load_test;
        // Where the start-up object and the server endpoint write their lines.
        LogSink log = LogSink::standard();
    };
    static Parts default_parts();

    explicit Startup(Config& config);
    Startup(Config& config, Parts parts, std::unique_ptr<Clock> clock = nullptr);
    ~Startup();
    Startup(const Startup&) = delete;
    Startup& operator=(const Startup&) = delete;

    // Runs the chosen role to its end and returns the process exit status.
    int run();
    // Sets the chosen role up without running the loop: RUNNING, or the exit status when the
    // program ends at once (a failed server start, a build without the asked-for client).
    int start();

    FrameLoop& loop() { return *_loop; }
    // The server role's endpoint, made by start(); null in the client role.
    ServerEndpoint* endpoint() { return _endpoint.get(); }
    // The GameServer once the server role has started; null otherwise.
    GameServer* game_server();
    // The player's session, made by start() for the screens; null in the other roles.
    ClientSession* session() { return _session.get(); }
    MultiplayerLayer& layer() { return *_layer; }
    Config& config() { return _config; }
    const std::string& title() const { return _title; }
    ScreenFlow* screen_flow() { return _flow.get(); }
    bool has_load_test() const { return _load_test != nullptr; }

private:
    int _start_server();
    int _start_client();
    // startup_database.cpp: --import and --export (an exit status), and the checks of a
    // server on TLV_DATABASE_URL before it starts (0: go on).
    int _transfer_realm();
    int _check_database();
    void _set_title(const char* title);
    void _quit_on_signals();
    void _stop();
    void _finish_stop();

    Config& _config;
    Parts _parts;
    std::unique_ptr<Clock> _clock;
    std::unique_ptr<FrameLoop> _loop;
    std::unique_ptr<MultiplayerLayer> _layer;
    std::unique_ptr<ServerEndpoint> _endpoint;
    std::unique_ptr<ClientSession> _session;
    std::unique_ptr<ScreenFactory> _screens;
    std::unique_ptr<ScreenFlow> _flow;
    std::shared_ptr<void> _load_test;
    std::string _title;
    struct Signals;
    std::unique_ptr<Signals> _signals;
};

}  // namespace talvor
