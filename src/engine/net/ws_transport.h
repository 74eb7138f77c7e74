// WebSocket transports over Boost.Beast, plain (ws://) or with TLS (wss://). A WebSocket is
// one reliable, ordered stream: every frame arrives, in the order of sending, whatever its
// channel and delivery. Each frame is one binary message.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/io/log_sink.h"
#include "engine/net/tls_options.h"
#include "engine/net/transport.h"

namespace talvor {

class FrameLoop;

// Keep-alive, the same at both ends: after `ping_after` of silence (nothing received, not even
// a control frame) a ping goes out; after `close_after` of silence the link is closed with a
// close frame of code WS_IDLE_CLOSE_CODE. Any message or control frame from the peer, its pong
// included, ends the silence.
struct WsKeepAlive {
    std::chrono::milliseconds ping_after{15000};
    std::chrono::milliseconds close_after{30000};
};
// 1001, "going away": this end gives up on a peer that has fallen silent. Nothing the peer
// sent broke a rule (1008) and nothing failed here (1011); the link is simply abandoned.
constexpr uint16_t WS_IDLE_CLOSE_CODE = 1001;
constexpr const char* WS_IDLE_CLOSE_REASON = "zaman aşımı";
// How long a close frame may wait for the peer's answer before the socket is shut anyway.
constexpr std::chrono::milliseconds WS_CLOSE_GRACE{2000};
// The close of a kick: the server ends the link on purpose, after its last call.
constexpr uint16_t WS_KICK_CLOSE_CODE = 1000;
// What the server names itself in the HTTP answers of its handshake, with no version.
constexpr const char* WS_SERVER_NAME = "Talvor";

// A peer that does not read: past this many bytes waiting to be sent to it, its queued state
// frames are dropped, and when its reliable frames alone pass it, it is closed.
constexpr size_t WS_UNSENT_LIMIT = 1 << 20;

struct WsServerOptions {
    int port = 8080;           // 0: any free port (see ws_local_port)
    std::string bind_address;  // empty: every interface, IPv4 and IPv6
    std::optional<TlsServerOptions> tls;
    WsKeepAlive keep_alive;
    // 0: the sockets are served by the caller's loop. N: by N network threads of their own,
    // links shared out among them as they are accepted (threaded_server.h).
    int network_threads = 0;
    // The server's own lines ("[Ağ] …"), always written on the caller's loop: a network
    // thread's lines are posted there.
    LogSink log = LogSink::standard();
    // The page origins ("https://oyun.example.org") whose WebSocket upgrades are accepted;
    // empty: any. An upgrade without an Origin header (not from a browser) is always accepted.
    std::vector<std::string> allowed_origins{};
};

// Listens at once; null with `error` set when the port cannot be bound or the TLS key and
// certificate do not load.
std::unique_ptr<Transport> make_ws_server(FrameLoop& loop, const WsServerOptions& options, std::error_code& error);

struct WsUrl {
    bool secure = false;
    std::string host;  // without the brackets of an IPv6 literal
    int port = 0;
    std::string target = "/";
};
// Whether `origin` is one of `allowed` (empty: any), ignoring the case of ASCII letters.
bool ws_origin_allowed(const std::vector<std::string>& allowed, std::string_view origin);
// A comma-separated list of origins as an operator writes it: blanks round each are dropped,
// and so are empty entries and a trailing slash.
std::vector<std::string> parse_ws_origins(std::string_view text);

// Parses "ws://host[:port][/path]" or "wss://…"; nullopt when malformed.
std::optional<WsUrl> parse_ws_url(const std::string& url);

struct WsClientOptions {
    std::string url;
    double handshake_timeout = 30.0;  // connect, TLS and WebSocket handshakes together
    TlsClientOptions tls;             // used for wss:// only
    WsKeepAlive keep_alive;
};

// Starts connecting; null with `error` set when the URL is malformed.
std::unique_ptr<Transport> make_ws_client(FrameLoop& loop, const WsClientOptions& options, std::error_code& error);

int ws_local_port(const Transport& transport);

}  // namespace talvor
