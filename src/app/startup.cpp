#include "app/startup.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "core/client_session.h"
#include "core/server_endpoint.h"
#include "app/startup_screen_flow.h"
#include "ui/screen_factory.h"
#include "engine/events/signal.h"
#include "engine/loop/clock.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/descriptor_limit.h"
#include "engine/net/multiplayer_layer.h"
#include "server/game_server.h"

namespace talvor {

struct Startup::Signals {
    explicit Signals(boost::asio::io_context& io) : set(io) {}
    boost::asio::signal_set set;
    // While a stopping server waits for its last save: checks it every frame.
    Connection save_wait;
    int64_t wait_start_ms = 0;
};

namespace {

ServerEndpoint::Settings endpoint_settings(const Config& config, const LogSink& log) {
    ServerEndpoint::Settings s;
    s.log = log;
    s.port = config.port;
    s.use_websocket = config.use_websocket;
    s.tls_key_path = config.tls_key_path;
    s.max_players = Config::MAX_PLAYERS;
    s.admin_port = config.admin_port;
    s.admin_address = config.admin_address;
    s.refuse_plain_logins = config.refuse_plain_logins;
    s.env = config.environment();
    return s;
}

ClientSession::Settings session_settings(const Config& config) {
    ClientSession::Settings s;
    s.env = config.environment();
    return s;
}

}  // namespace

Startup::Startup(Config& config) : Startup(config, default_parts()) {}

Startup::Startup(Config& config, Parts parts, std::unique_ptr<Clock> clock)
    : _config(config), _parts(std::move(parts)), _clock(clock ? std::move(clock) : std::make_unique<SystemClock>()) {
    _loop = std::make_unique<FrameLoop>(*_clock);
    _layer = std::make_unique<MultiplayerLayer>(*_loop);
}

Startup::~Startup() {
    // Screens and the driver refer to the session; the endpoint's server saves on the way out.
    _flow.reset();
    _screens.reset();
    _load_test.reset();
    _session.reset();
    _endpoint.reset();
    _layer.reset();
}

GameServer* Startup::game_server() { return _endpoint ? _endpoint->server() : nullptr; }

int Startup::run() {
    const int status = start();
    if (status != RUNNING) return status;
    if (_screens) return _screens->run(*_loop);
    return _loop->run();
}

int Startup::start() {
    // A server holds a descriptor per connection, the load test one per bot.
    if (_config.is_server || _config.loadtest_count > 0) {
        if (const auto files = raise_descriptor_limit(); files.after != files.before)
            _parts.log.write_info(fmt::format("[Sunucu] Açık dosya sınırı {} → {}", files.before, files.after));
    }
    if (!_config.import_path.empty() || !_config.export_path.empty()) return _transfer_realm();
    return _config.is_server ? _start_server() : _start_client();
}

int Startup::_start_server() {
    // Signals first: the title shows from outside that the server is ready to be closed.
    _quit_on_signals();
    _set_title(SERVER_TITLE);
    if (const int refused = _check_database()) return refused;
    _endpoint = std::make_unique<ServerEndpoint>(*_loop, *_layer, endpoint_settings(_config, _parts.log));
    if (_endpoint->start_server()) return 1;  // the endpoint has written the reason
    return RUNNING;
}

int Startup::_start_client() {
    _set_title(CLIENT_TITLE);
    if (_config.loadtest_count > 0) {
        // The driver works with network objects of its own: no screen, no session here.
        if (!_parts.load_test) {
            _parts.log.write_error("Yük testi bu sürümde henüz yok.");
            return EXIT_NO_CLIENT;
        }
        _quit_on_signals();
        _load_test = _parts.load_test(*_loop, _config);
        return RUNNING;
    }
    if (!_parts.screens) {
        _parts.log.write_error("İstemci bu sürümde henüz yok; sunucu için --server kullanın.");
        return EXIT_NO_CLIENT;
    }
    _session = std::make_unique<ClientSession>(*_loop, *_layer, session_settings(_config));
    _screens = _parts.screens(*this);
    if (!_screens) return 1;  // the factory has written why (no window, no GL)
    _flow = std::make_unique<ScreenFlow>(*_loop, *_session, *_screens, _config.autologin_name);
    _flow->start();
    return RUNNING;
}

void Startup::_set_title(const char* title) {
    _title = title;
#if defined(__linux__)
    // Without a window the process name is the title that tools such as top show.
    prctl(PR_SET_NAME, title, 0, 0, 0);
#endif
}

// A headless run closes on SIGINT and SIGTERM: the server saves, then the loop finishes its
// frame and the program exits with 0. A remote record store stores the last document only
// when its upload (with retries) succeeds, so the loop keeps running until then, for at most
// STOP_SAVE_WAIT seconds plus the time an upload of the newest document's size needs at the
// slowest rate allowed for; a second signal ends the wait at once. The log says either way.
void Startup::_quit_on_signals() {
    if (_signals) return;
    _signals = std::make_unique<Signals>(_loop->io());
    _signals->set.add(SIGINT);
    _signals->set.add(SIGTERM);
    _signals->set.async_wait([this](const boost::system::error_code& error, int) {
        if (error) return;
        _stop();
    });
}

void Startup::_stop() {
    GameServer* server = game_server();
    if (!server) {
        _loop->quit(0);
        return;
    }
    // Logins close first, so that nothing new arrives while everyone is saved.
    server->begin_drain();
    server->save_for_stop();
    // The cloud store's lines keep their tag; the database's writes are the database's.
    const std::string tag = server->store ? "[Bulut]" : "[DB]";
    if (server->all_saved()) {
        if (server->store) _parts.log.write_info("[Bulut] Son kayıt saklandı");
        _loop->quit(0);
        return;
    }
    _parts.log.write_info(tag + " Kapanmadan önce son kayıt bekleniyor");
    _signals->wait_start_ms = _clock->now_ms();
    _signals->set.async_wait([this, tag](const boost::system::error_code& error, int) {
        if (error) return;
        _parts.log.write_error(tag + " Son kayıt saklanmadan kapatıldı; son değişiklikler kaybolmuş olabilir");
        _finish_stop();
    });
    _signals->save_wait = _loop->on_frame([this, tag](double) {
        GameServer* s = game_server();
        if (!s || s->all_saved()) {
            if (s) _parts.log.write_info(tag + " Son kayıt saklandı");
            _finish_stop();
            return;
        }
        // The newest document's size is known once it is assembled, so the limit is read anew.
        const double limit = STOP_SAVE_WAIT + std::floor(s->final_upload_time());
        if (_clock->now_ms() - _signals->wait_start_ms >= static_cast<int64_t>(limit * 1000.0)) {
            _parts.log.write_error(fmt::format(
                "{} Son kayıt {:g} saniyede saklanamadı; son değişiklikler kaybolmuş olabilir", tag, limit));
            _finish_stop();
        }
    });
}

void Startup::_finish_stop() {
    _signals->save_wait.disconnect();
    _loop->quit(0);
}

}  // namespace talvor
