#include "core/startup.h"

#include <cstdio>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"

namespace talvor {

struct Startup::Signals {
    explicit Signals(boost::asio::io_context& io) : set(io) {}
    boost::asio::signal_set set;
};

Startup::Startup(Config& config)
    : _config(config), _clock(std::make_unique<SystemClock>()), _loop(std::make_unique<FrameLoop>(*_clock)) {}

Startup::~Startup() = default;

int Startup::run() { return _config.is_server ? _run_server() : _run_client(); }

int Startup::_run_server() {
    // Signals first: the title shows from outside that the server is ready to be closed.
    _quit_on_signals();
    _set_title(SERVER_TITLE);
    return _loop->run();
}

int Startup::_run_client() {
    _set_title(CLIENT_TITLE);
    std::fprintf(stderr, "İstemci bu sürümde henüz yok; sunucu için --server kullanın.\n");
    return EXIT_NO_CLIENT;
}

void Startup::_set_title(const char* title) {
    _title = title;
#if defined(__linux__)
    // Without a window the process name is the title that tools such as top show.
    prctl(PR_SET_NAME, title, 0, 0, 0);
#endif
}

// A headless run closes on SIGINT and SIGTERM: the loop finishes its frame and exits with 0,
// so whatever listens for the end of the loop (the server's save) runs.
void Startup::_quit_on_signals() {
    _signals = std::make_unique<Signals>(_loop->io());
    _signals->set.add(SIGINT);
    _signals->set.add(SIGTERM);
    _signals->set.async_wait([this](const boost::system::error_code& error, int) {
        if (!error) _loop->quit(0);
    });
}

}  // namespace talvor
