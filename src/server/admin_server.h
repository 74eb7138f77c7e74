// AdminServer: the operators' HTTP endpoint on a port of its own (Beast, HTTP/1.1).
//
//   GET /metrics    the Prometheus text format (metrics_text.h)
//   GET /healthz    200 while the game thread has run a frame within the last second, else 503
//   GET /readyz     200 while the store is loaded and logins are open; 503 while draining
//   GET /           the live view (live_view.h), which reads GET /view.json once a second
//
// Thread: its own, "talvor-yonetim", with its own io_context. It reads only the FiguresBoard
// (the figures the game thread publishes once a second and the per-frame atomics), so no
// request touches game state and the game thread never waits for one; a frozen game thread
// still gets its failing /healthz answered.
//
// Access: by default it listens on 127.0.0.1 only. Another address needs a token
// (TLV_ADMIN_TOKEN): every request from outside loopback must then carry
// "Authorization: Bearer <token>", compared in constant time; without it the answer is 401.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "engine/io/log_sink.h"

namespace boost::asio {
class io_context;
}

namespace talvor {

class FiguresBoard;

class AdminServer {
public:
    static constexpr const char* THREAD_NAME = "talvor-yonetim";
    static constexpr const char* DEFAULT_ADDRESS = "127.0.0.1";
    static constexpr const char* TOKEN_ENV = "TLV_ADMIN_TOKEN";
    // Connections served at once; more are closed at once.
    static constexpr int MAX_CONNECTIONS = 64;

    struct Options {
        std::string address = DEFAULT_ADDRESS;
        int port = 0;  // 0: any free port (see port())
        std::string token;
        LogSink log = LogSink::standard();
    };

    AdminServer(std::shared_ptr<FiguresBoard> board, Options options);
    ~AdminServer();
    AdminServer(const AdminServer&) = delete;
    AdminServer& operator=(const AdminServer&) = delete;

    // Binds and starts the thread; on failure the reason has been logged. A non-loopback
    // address without a token is refused before anything is bound.
    std::error_code start();
    int port() const { return _port; }

    // Whether a request from `peer` (its address) with this Authorization header may be served.
    static bool request_allowed(std::string_view peer, std::string_view authorization, std::string_view token);

    struct State;

private:
    std::shared_ptr<FiguresBoard> _board;
    Options _options;
    std::unique_ptr<boost::asio::io_context> _io;
    std::shared_ptr<State> _state;
    std::thread _thread;
    int _port = 0;
};

}  // namespace talvor
