// LoadTest: the load-test driver. It starts `loadtest_count` bots at CONNECTS_PER_SECOND
// whatever the frame rate, runs them every frame and writes two "[Yük]" report lines every
// REPORT_INTERVAL seconds, for ever. It needs no window, so it runs in every build.
//
// Bots are grouped by start order in runs of the party size: the first of a run leads and
// invites the others, a run shares one race and runs alternate races; classes cycle bot by bot.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "engine/events/signal.h"
#include "engine/io/log_sink.h"
#include "tools/load_bot.h"

namespace talvor {

class FrameLoop;

class LoadTest {
public:
    static constexpr int CONNECTS_PER_SECOND = 10;
    static constexpr double REPORT_INTERVAL = 5.0;
    static constexpr const char* NAME = "LoadTest";
    static constexpr const char* PASSWORD_ENV = "TLV_BOT_PASSWORD";

    struct Options {
        // The password of every bot account: the built-in one unless TLV_BOT_PASSWORD is set.
        std::string password = bot_password_from_environment();
        // Connections for the bots; empty: the sessions' own transport for the configured address.
        LoadBot::TransportFactory make_transport;
        // Where the lines go, one line each without the newline; empty drops them.
        LogSink::Line log = LogSink::standard().info;
    };

    // The built-in bot password, or TLV_BOT_PASSWORD when that is set.
    static std::string bot_password(const Config::EnvLookup& getenv);
    static std::string bot_password_from_environment();

    // Starts at once: writes the opening lines and begins starting bots on the next frame.
    LoadTest(FrameLoop& loop, const Config& config, Options options);
    ~LoadTest();
    LoadTest(const LoadTest&) = delete;
    LoadTest& operator=(const LoadTest&) = delete;

    const std::vector<std::unique_ptr<LoadBot>>& bots() const { return _bots; }
    int to_spawn() const { return _to_spawn; }

private:
    void _frame(double delta);
    void _spawn_bot();
    void _report(double seconds);
    void _log(const std::string& line);

    FrameLoop& _loop;
    const Config& _config;
    Options _options;
    std::vector<std::unique_ptr<LoadBot>> _bots;
    int _to_spawn = 0;
    double _spawn_accum = 0.0;
    double _report_accum = 0.0;
    std::string _address;
    int _port = 0;
    Connection _on_frame;
};

}  // namespace talvor
