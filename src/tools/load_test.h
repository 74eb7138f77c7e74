// LoadTest: the load-test driver. It starts `loadtest_count` bots at CONNECTS_PER_SECOND
// whatever the frame rate, runs them every frame and writes two "[Yük]" report lines every
// REPORT_INTERVAL seconds, for ever, and a third on the snapshots of walking players once any
// bot has watched one walk. It needs no window, so it runs in every build.
//
// Bots are grouped by start order in runs of the party size: the first of a run leads and
// invites the others, a run shares one race and runs alternate races; classes cycle bot by bot.
//
// With more than one thread the bots are dealt in turn to worker threads (BotWorker), each
// with its own loop and so its own connections; the driver keeps the start credit and the
// reports on its own loop and merges the workers' figures. Its FPS is then the slowest of all
// these loops, since the bots of that loop are the ones held back. With a transport factory
// (the in-memory network of the tests) everything stays on the driver's loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "engine/events/signal.h"
#include "engine/io/log_sink.h"
#include "tools/bot_group.h"
#include "tools/load_bot.h"

namespace talvor {

class FrameLoop;

class LoadTest {
public:
    static constexpr int CONNECTS_PER_SECOND = 10;
    static constexpr double REPORT_INTERVAL = 5.0;
    static constexpr const char* NAME = "LoadTest";
    static constexpr const char* PASSWORD_ENV = "TLV_BOT_PASSWORD";
    static constexpr const char* THREADS_ENV = "TLV_LOADTEST_THREADS";
    static constexpr const char* FIRST_BOT_ENV = "TLV_LOADTEST_FIRST_BOT";
    static constexpr int DEFAULT_THREADS = 4;
    static constexpr int MAX_THREADS = 64;

    struct Options {
        // The password of every bot account: the built-in one unless TLV_BOT_PASSWORD is set.
        std::string password = bot_password_from_environment();
        // Connections for the bots; empty: the sessions' own transport for the configured address.
        LoadBot::TransportFactory make_transport;
        // Connections of the bots' handoffs, by address; empty: by the address's scheme.
        std::function<std::unique_ptr<Transport>(const std::string& address, int port)> make_handoff_transport;
        // Where the lines go, one line each without the newline; empty drops them.
        LogSink::Line log = LogSink::standard().info;
        // Loops that run the bots: 1 runs them on the driver's loop.
        int threads = 1;
        // The number of the first bot, so that several processes against one server use
        // disjoint accounts ("Yuk%03d" and "Bot_%d" count on from it).
        int first_bot = 1;
    };

    // The built-in bot password, or TLV_BOT_PASSWORD when that is set.
    static std::string bot_password(const Config::EnvLookup& getenv);
    static std::string bot_password_from_environment();
    // TLV_LOADTEST_THREADS: 1 to MAX_THREADS, DEFAULT_THREADS when unset or not such a number.
    static int thread_setting(const Config::EnvLookup& getenv);
    // TLV_LOADTEST_FIRST_BOT: a positive number, 1 when unset or not such a number.
    static int first_bot_setting(const Config::EnvLookup& getenv);

    // Starts at once: writes the opening lines and begins starting bots on the next frame.
    LoadTest(FrameLoop& loop, const Config& config, Options options);
    ~LoadTest();
    LoadTest(const LoadTest&) = delete;
    LoadTest& operator=(const LoadTest&) = delete;

    // The bots on the driver's loop: all of them, unless they run on worker threads.
    const std::vector<std::unique_ptr<LoadBot>>& bots() const { return _inline.bots(); }
    int started() const { return _started; }
    int to_spawn() const { return _to_spawn; }
    int worker_count() const { return static_cast<int>(_workers.size()); }

private:
    void _frame(double delta);
    void _spawn_bot();
    void _report(double seconds);
    void _log(const std::string& line);

    FrameLoop& _loop;
    const Config& _config;
    Options _options;
    BotGroup _inline;
    std::vector<std::unique_ptr<BotWorker>> _workers;
    int _started = 0;
    int _to_spawn = 0;
    double _spawn_accum = 0.0;
    double _report_accum = 0.0;
    std::string _address;
    int _port = 0;
    Connection _on_frame;
};

}  // namespace talvor
